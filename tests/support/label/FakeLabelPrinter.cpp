/*
 * Receive sorts each transfer under mLock. Transfers over 64 KiB, and anything unrecognised, are
 * job data. Transfers made only of queries are answered through Answer. Transfers ending in an
 * echo record the commands before it and answer any queries among them ahead of the echo. Answers
 * go through Reply into mOut behind any stale lines, and Send hands mOut out, in chunks when one
 * is set. Receive and Send both start with a TransferGuard, which counts overlapping calls and
 * applies the transfer delay.
 */
#include "FakeLabelPrinter.h"

#include <cstring>
#include <unistd.h>

namespace {
const char kSTX = 0x02;
const std::string kLineEnd = "\x03\r\n";
}  // namespace

FakeLabelPrinter::FakeLabelPrinter() = default;

FakeLabelPrinter::TransferGuard::TransferGuard(FakeLabelPrinter& p) : printer(p) {
  // fetch_add returns the earlier count, so any other Receive or Send still in progress counts as
  // one overlap.
  if (printer.mInFlight.fetch_add(1) > 0) printer.mOverlaps.fetch_add(1);
  int delay;
  {
    std::lock_guard<std::mutex> l(printer.mLock);
    delay = printer.mDelayUs;
  }
  // The delay is slept outside mLock, so two concurrent transfers really overlap instead of
  // queueing on the lock.
  if (delay > 0) usleep(delay);
}

FakeLabelPrinter::TransferGuard::~TransferGuard() { printer.mInFlight.fetch_sub(1); }

std::string FakeLabelPrinter::StatusLine(const std::string& code, const std::string& value) {
  // Example: token "~H(SPB,F" with no knobs set answers kSTX + "^S(SPB,F,F" + kLineEnd.
  return std::string(1, kSTX) + "^S(" + code + "," + value + kLineEnd;
}

// A whole transfer made only of queries: "~HS" and "~H(" + 3 letters with an
// optional ",X".
bool FakeLabelPrinter::ParseQueries(const std::string& s, std::vector<std::string>* tokens) const {
  // Example: "~HS~H(SDS,R~H(SPB,F" gives three tokens, "~H(SDS,R" taking 8 bytes because a comma
  // follows its letters. Any other byte rejects the whole transfer, and an empty one gives false.
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 3, "~HS") == 0) {
      tokens->push_back("~HS");
      i += 3;
      continue;
    }
    if (s.compare(i, 3, "~H(") != 0 || i + 6 > s.size()) return false;
    size_t len = 6;
    for (size_t k = 3; k < 6; ++k)
      if (s[i + k] < 'A' || s[i + k] > 'Z') return false;
    // Only the comma is checked; whatever byte follows it is taken into the token.
    if (i + 8 <= s.size() && s[i + 6] == ',') len = 8;
    tokens->push_back(s.substr(i, len));
    i += len;
  }
  return !tokens->empty();
}

// "^XA^H(E" + 17-character stamp + "L^XZ", or without format start and end.
bool FakeLabelPrinter::IsEcho(const std::string& s, size_t at, size_t* len, bool* shortForm) {
  auto body = [&](size_t p) {
    // 22 bytes: "^H(E", 17 unchecked stamp bytes and 'L' at offset 21; the full form adds three
    // bytes on each side, for 28.
    return p + 22 <= s.size() && s.compare(p, 4, "^H(E") == 0 && s[p + 21] == 'L';
  };
  if (at + 28 <= s.size() && s.compare(at, 3, "^XA") == 0 && body(at + 3) &&
      s.compare(at + 25, 3, "^XZ") == 0) {
    *len = 28;
    *shortForm = false;
    return true;
  }
  if (body(at)) {
    *len = 22;
    *shortForm = true;
    return true;
  }
  return false;
}

std::string FakeLabelPrinter::Answer(const std::string& token) {
  if (token == "~HS") {
    char count[16];
    // The count is capped at 999 and zero-padded: mFormats 5 answers "005", then 4, so repeated
    // "~HS" queries count down to "000" and stay there.
    snprintf(count, sizeof count, "%03d", mFormats > 999 ? 999 : mFormats);
    if (mFormats > 0) --mFormats;
    // Three lines; the formats waiting in the receive buffer are the fifth
    // field of the first.
    return std::string(1, kSTX) + "000,0,0,1234," + count + ",0,0,0,000,0,0,0" + kLineEnd +
           std::string(1, kSTX) + "001,0,0,0,1,2,6,0,00000000,1,000" + kLineEnd +
           std::string(1, kSTX) + "1234,0" + kLineEnd;
  }
  const std::string code = token.substr(3);   // "SPB,F", "QWN", ...
  if (code == "SPB,F") {
    std::string v = "F";
    // Full polls win over a set buffer value; only after they run out does that value replace "F".
    if (mFullPolls > 0) {
      --mFullPolls;
      v = "T";
    } else if (mBufferValueSet) {
      v = mBufferValue;
    }
    return StatusLine(code, v);
  }
  if (code == "SDS,R") return StatusLine(code, mFreeSpace);
  // Every other query code answers "1".
  return StatusLine(code, "1");
}

void FakeLabelPrinter::Reply(const std::string& bytes) {
  // Stale lines go out once, ahead of the first reply after they were added.
  while (!mStale.empty()) {
    mOut += mStale.front();
    mStale.pop_front();
  }
  mOut += bytes;
}

void FakeLabelPrinter::Receive(const unsigned char* data, size_t size) {
  TransferGuard guard(*this);
  std::lock_guard<std::mutex> l(mLock);
  // Above 64 KiB the transfer is not parsed at all, even when it holds queries or an echo.
  if (size > 65536) {   // large transfers are job data; no copy for the check
    StoreJob(data, size);
    return;
  }
  const std::string s(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> tokens;
  if (ParseQueries(s, &tokens)) {
    if (tokens.size() == 1 && tokens[0] == "~H(SPB,F") mEvents.push_back("SPB");
    else if (tokens.size() == 2 && tokens[0] == "~H(SDS,R" && tokens[1] == "~H(SPB,F")
      mEvents.push_back("SDS+SPB");
    else if (tokens.size() == 1 && tokens[0] == "~HS") mEvents.push_back("HS");
    else mEvents.push_back("status");
    // A withheld answer is still logged as an event; the counter drops once per transfer, not per
    // token.
    if (mUnanswered > 0) {
      --mUnanswered;
      return;
    }
    std::string answer;
    for (const std::string& t : tokens) answer += Answer(t);
    Reply(answer);
    return;
  }

  // Commands with an echo behind them (or the echo alone).
  for (size_t echoLen : {size_t(28), size_t(22)}) {
    if (size < echoLen) continue;
    size_t len = 0;
    bool shortForm = false;
    const size_t at = size - echoLen;
    if (!IsEcho(s, at, &len, &shortForm) || len != echoLen) continue;
    std::string answer;
    if (at > 0) {
      const std::string cmds = s.substr(0, at);
      mCommands += cmds;
      mEvents.push_back("cmd:" + std::to_string(at));
      // Queries among the commands are answered before the echo.
      for (size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i] != '~') continue;
        size_t end = cmds.find('~', i + 1);
        std::vector<std::string> one;
        if (ParseQueries(cmds.substr(i, end == std::string::npos ? std::string::npos : end - i),
                         &one))
          for (const std::string& t : one) answer += Answer(t);
      }
    } else {
      mEvents.push_back(shortForm ? "echo-short" : "echo");
    }
    if (mUnanswered > 0) {
      --mUnanswered;
      return;
    }
    // The echo is answered with its 22-byte body, without "^XA" and "^XZ", placed after the
    // answers to any queries among the commands.
    const size_t body = shortForm ? at : at + 3;
    Reply(answer + std::string(1, kSTX) + s.substr(body, 22) + kLineEnd);
    return;
  }

  // Small writes that are neither queries nor end in an echo are also job data.
  StoreJob(data, size);
}

void FakeLabelPrinter::StoreJob(const unsigned char* data, size_t size) {
  mJobBytes += size;
  // Byte counts and full polls grow even when the bytes are not kept. Example: with 2 drain polls,
  // three job writes make the next 6 buffer queries answer "T".
  mFullPolls += mDrainPerWrite;
  if (!mKeepJob) return;
  mJob.append(reinterpret_cast<const char*>(data), size);
  mEvents.push_back("data:" + std::to_string(size));
}

size_t FakeLabelPrinter::Send(unsigned char* buffer, size_t capacity) {
  TransferGuard guard(*this);
  std::lock_guard<std::mutex> l(mLock);
  size_t n = mOut.size() < capacity ? mOut.size() : capacity;
  // Example: with a chunk of 5 and 12 bytes pending, successive calls return 5, 5, 2, then 0.
  if (mChunk > 0 && n > mChunk) n = mChunk;
  memcpy(buffer, mOut.data(), n);
  mOut.erase(0, n);
  return n;
}

#define FAKE_SETTER(name, type, field)          \
  void FakeLabelPrinter::name(type value) {      \
    std::lock_guard<std::mutex> l(mLock);        \
    field = value;                               \
  }
// Each setter takes mLock, so knobs may change while transfers run.
FAKE_SETTER(SetBufferFullPolls, int, mFullPolls)
FAKE_SETTER(SetDrainPollsPerWrite, int, mDrainPerWrite)
FAKE_SETTER(SetFreeSpace, const std::string&, mFreeSpace)
FAKE_SETTER(SetFormatsInProgress, int, mFormats)
FAKE_SETTER(SetUnansweredQueries, int, mUnanswered)
FAKE_SETTER(SetReplyChunk, size_t, mChunk)
FAKE_SETTER(SetTransferDelayUs, int, mDelayUs)
FAKE_SETTER(SetKeepJobData, bool, mKeepJob)
#undef FAKE_SETTER

void FakeLabelPrinter::SetBufferValue(const std::string& value) {
  std::lock_guard<std::mutex> l(mLock);
  mBufferValue = value;
  // Once set, the value, even an empty one, replaces "F" until full polls are set again.
  mBufferValueSet = true;
}

void FakeLabelPrinter::AddStaleLine(const std::string& line) {
  std::lock_guard<std::mutex> l(mLock);
  mStale.push_back(line);
}

void FakeLabelPrinter::QueueUnsolicited(const std::string& bytes) {
  std::lock_guard<std::mutex> l(mLock);
  // Unlike AddStaleLine, the bytes are readable at once, without waiting for an answer.
  mOut += bytes;
}

std::string FakeLabelPrinter::JobData() const {
  std::lock_guard<std::mutex> l(mLock);
  return mJob;
}

size_t FakeLabelPrinter::JobBytes() const {
  std::lock_guard<std::mutex> l(mLock);
  return mJobBytes;
}

std::string FakeLabelPrinter::CommandData() const {
  std::lock_guard<std::mutex> l(mLock);
  return mCommands;
}

std::vector<std::string> FakeLabelPrinter::Events() const {
  std::lock_guard<std::mutex> l(mLock);
  return mEvents;
}

size_t FakeLabelPrinter::PendingReplyBytes() const {
  std::lock_guard<std::mutex> l(mLock);
  return mOut.size();
}
