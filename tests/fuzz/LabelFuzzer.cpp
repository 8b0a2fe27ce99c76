// libFuzzer target for the label layer: one parser, in print-job or command
// mode, driven by a script taken from the input. The client stream arrives
// in blocks cut at arbitrary points; the fake printer's answers to the status,
// buffer, storage, host-status and echo queries can be bent, delayed, lost,
// preceded by stale bytes or replaced by arbitrary ones; transfers fail part
// way; the job is cancelled. Nothing may crash, hang or read out of bounds,
// and no spool file may stay behind an input.
//
// Time is virtual: each of the layer's pauses moves a counter on by a quarter
// of a second, so its time-outs and pacing waits pass after a few polls. A
// watchdog cancels the job after a bounded number of transfers, as an
// operator would with a printer that never gets ready.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "DebugPrefix/OBRILog.h"
#include "FakeLabelLink.h"
#include "FakeLabelPrinter.h"
#include "VKSLabel/VKSLabelClock.h"
#include "VKSLabel/VKSLabelParser.h"
#include "VKSLabel/ZVBTFile.h"

namespace {

XGTimerTime gNow = 0;
XGTimerTime VirtualNow() { return gNow; }
void VirtualSleep(int) { gNow += 250; }
const VKSLabelClock kVirtualClock = {&VirtualNow, &VirtualSleep};

void DropLine(int, const char*) {}

const uint32_t kMaxTransfers = 1000;

// Reads the script: bytes, counts and strings, zero once it runs out.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool More() const { return mAt < mSize; }
  uint8_t Byte() { return mAt < mSize ? mData[mAt++] : 0; }
  uint32_t Count(uint32_t limit) {   // 0 .. limit, two bytes
    uint32_t v = Byte();
    v |= static_cast<uint32_t>(Byte()) << 8;
    return limit ? v % (limit + 1) : 0;
  }
  std::string Bytes(size_t n) {
    if (n > mSize - mAt) n = mSize - mAt;
    std::string s(reinterpret_cast<const char*>(mData + mAt), n);
    mAt += n;
    return s;
  }
  std::string Text() { return Bytes(Byte()); }   // up to 255 bytes
  size_t Left() const { return mSize - mAt; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mAt = 0;
};

// The parser's owner: the fake printer behind a FakeLabelLink, plus replies
// made by the script, transfer counting and the watchdog.
struct Rig {
  FakeLabelPrinter printer;
  FakeLabelLink link{printer};
  std::unique_ptr<VKSLabelParser> parser;
  std::deque<std::string> replaced;   // replies that stand in for the printer's
  uint32_t transfers = 0;
  uint32_t cancelAt = 0;              // transfer count that cancels; 0 none

  void Count() {
    ++transfers;
    if (transfers == kMaxTransfers || transfers == cancelAt) parser->Cancel();
  }

  static bool Write(void* owner, const unsigned char* data, uint32_t size, uint32_t* done,
                    int32_t timeoutMs) {
    Rig* rig = static_cast<Rig*>(owner);
    rig->Count();
    return FakeLabelLink::WriteCallback(&rig->link, data, size, done, timeoutMs);
  }

  static bool Read(void* owner, unsigned char* buffer, uint32_t size, uint32_t* done,
                   int32_t timeoutMs) {
    Rig* rig = static_cast<Rig*>(owner);
    rig->Count();
    if (rig->replaced.empty())
      return FakeLabelLink::ReadCallback(&rig->link, buffer, size, done, timeoutMs);
    unsigned char scratch[512];   // the printer's own answer is lost
    while (rig->printer.Send(scratch, sizeof scratch) > 0) {
    }
    std::string& r = rig->replaced.front();
    const size_t n = r.size() < size ? r.size() : size;
    memcpy(buffer, r.data(), n);
    r.erase(0, n);
    if (r.empty()) rig->replaced.pop_front();
    *done = static_cast<uint32_t>(n);
    return true;
  }
};

void CheckNoSpoolFile() {
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%06x", static_cast<unsigned>(getpid()) & 0xFFFFFFu);
  DIR* d = opendir(VKSL_SPOOL_DIR);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix, 6) == 0) {
      fprintf(stderr, "spool file left behind: %s\n", e->d_name);
      abort();
    }
  }
  closedir(d);
}

void Run(Script& in) {
  const uint8_t setup = in.Byte();
  // One input in sixteen formats every trace line too.
  s_log.mLevel = (setup & 0xF0) == 0xF0 ? 7 : 6;
  static const size_t kChunks[] = {0, 1, 2, 3, 7, 16, 64, 512};

  Rig rig;
  rig.parser.reset(new VKSLabelParser(&rig, &Rig::Write, &Rig::Read));
  rig.printer.SetReplyChunk(kChunks[(setup >> 1) & 7]);
  const VKSLParseInitParam mode = (setup & 1) ? kVKSLParse_Command : kVKSLParse_PrintJob;
  if (rig.parser->Init(mode) != kVKSLPars_Success) return;

  const int32_t t = 5000;
  while (in.More()) {
    switch (in.Byte() % 16) {
      case 0:
      case 1:
      case 2: {   // a block of the client stream, cut anywhere
        std::string block = in.Bytes(in.Count(static_cast<uint32_t>(in.Left())));
        uint32_t n = static_cast<uint32_t>(block.size());
        rig.parser->Write(reinterpret_cast<const unsigned char*>(block.data()), &n, t);
        break;
      }
      case 3: {   // the pending reply: its size, then a read of some size
        uint32_t n = 0;
        if (rig.parser->Read(nullptr, &n, t) != kVKSLPars_Success) break;
        uint32_t want = (in.Byte() & 1) ? n : in.Count(VKSLabelParser::kReplyBuffSize);
        std::string buf(want ? want : 1, '\0');
        rig.parser->Read(reinterpret_cast<unsigned char*>(&buf[0]), &want, t);
        break;
      }
      case 4: {
        std::string buf(in.Count(4096) + 1, '\0');
        uint32_t n = static_cast<uint32_t>(buf.size());
        rig.parser->GetStatus(reinterpret_cast<unsigned char*>(&buf[0]), &n, t);
        break;
      }
      case 5: {
        std::string cmd = in.Text(), first = in.Text(), last = in.Text();
        rig.parser->SetStatusCommand(
            reinterpret_cast<const unsigned char*>(cmd.data()), static_cast<uint32_t>(cmd.size()),
            reinterpret_cast<const unsigned char*>(first.data()),
            static_cast<uint32_t>(first.size()),
            reinterpret_cast<const unsigned char*>(last.data()),
            static_cast<uint32_t>(last.size()));
        break;
      }
      case 6:
        rig.printer.AddStaleLine(in.Text());
        break;
      case 7:
        rig.printer.QueueUnsolicited(in.Text());
        break;
      case 8:
        rig.printer.SetBufferValue(in.Text());
        break;
      case 9:
        rig.printer.SetFreeSpace(in.Text());
        break;
      case 10: {
        const uint8_t b = in.Byte();
        rig.printer.SetUnansweredQueries(b & 3);
        rig.printer.SetBufferFullPolls((b >> 2) & 7);
        rig.printer.SetFormatsInProgress(b >> 5);
        break;
      }
      case 11: {   // the n-th write from now passes some bytes and fails
        const uint32_t skip = in.Byte() % 8;
        const uint32_t pass = in.Count(65535);
        auto seen = std::make_shared<uint32_t>(0);
        rig.link.FailNextWrite([seen, skip](const unsigned char*, uint32_t) {
          return (*seen)++ == skip;
        }, pass);
        break;
      }
      case 12:
        rig.link.FailNextRead();
        break;
      case 13:
        rig.parser->Cancel();
        break;
      case 14:
        rig.cancelAt = rig.transfers + 1 + in.Byte();
        break;
      case 15:   // arbitrary bytes stand in for the printer's next answer
        rig.replaced.push_back(in.Text());
        break;
    }
  }
  rig.parser->Terminate();
  rig.parser.reset();
  CheckNoSpoolFile();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  VKSLabelSetClock(&kVirtualClock);
  OBRISetSyslogSink(&DropLine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script in(data, size);
  Run(in);
  return 0;
}
