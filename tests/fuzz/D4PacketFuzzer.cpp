// libFuzzer target: the bytes a printer sends on an IEEE 1284.4 link. The
// input takes the printer's place on bulk IN while channel operations wait
// for it, so transport replies, device commands and data packets all reach
// the engine's parser. No input may crash, hang or read out of bounds.
//
// One link stays up across inputs: a link with two channels open (data and
// extended control) is where each input starts. After each input the
// channels are closed and opened again, so the next one finds them as new;
// only a link the input broke is closed and opened again (at the end of
// that input). An input that opens a link of its own does so on a second
// engine, and closes it.
//
// Input: byte 0 picks the first operation (its value modulo 5), whether
// the input also opens a link (bit 6: its bytes answer the entry and Init
// transactions and the channel opens, and that link is closed at its end,
// so the Exit reply too) and whether the link is on the vendor interface
// (bit 7); byte 1 the transfer size (0: as large as the host asks; see
// DeviceBytes.h); the rest are the device's bytes. Once they are used up
// the device answers as a sound printer would: it first completes a packet
// the input left unfinished (with zeros; a header with the length of a bare
// header where the input left that open), then answers the command still
// waiting for its reply and every later one, and a channel read waiting for
// data with one message.
// What it cannot answer, it answers as a device that is gone.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceBytes.h"
#include "RNXPLX/PLX/XPLX.h"
#include "RNXPLX/PLX/XPLXLM.h"

namespace {

using Packet = std::vector<unsigned char>;

// The sound printer's reply to one host packet; empty for none (data
// packets, the host's answers to device commands).
FUZZ_DEVICE_CODE Packet ReplyTo(const unsigned char* p, long size) {
  if (size < 7 || p[0] != 0) return {};
  if (size == 27 && p[5] == 0x40) return {0, 0, 0, 8, 1, 0, 0xC5, 0};   // the entry sequence
  switch (p[6]) {
    case 0x00: return {0, 0, 0, 9, 1, 0, 0x80, 0, 0x10};
    case 0x01:
      if (size < 13) return {};
      return {0, 0, 0, 16, 1, 0, 0x81, 0, p[7], p[8], p[9], p[10], p[11], p[12], 0, 0};
    case 0x02: return size < 9 ? Packet{} : Packet{0, 0, 0, 10, 1, 0, 0x82, 0, p[7], p[8]};
    case 0x03: return size < 9 ? Packet{} : Packet{0, 0, 0, 10, 1, 0, 0x83, 0, p[7], p[8]};
    case 0x04: return size < 9 ? Packet{} : Packet{0, 0, 0, 12, 1, 0, 0x84, 0, p[7], p[8], 0, 8};
    case 0x08: return {0, 0, 0, 8, 1, 0, 0x88, 0};
    case 0x09: {
      const std::string name(reinterpret_cast<const char*>(p) + 7, static_cast<size_t>(size - 7));
      const unsigned char sid = name == "ZORVA-CTRL" ? 0x02 : name == "ZORVA-XCTRL" ? 0x21 : 0x40;
      Packet reply = {0, 0, 0, static_cast<unsigned char>(9 + name.size()), 1, 0, 0x89, 0, sid};
      reply.insert(reply.end(), name.begin(), name.end());
      return reply;
    }
    default: return {};
  }
}

// The link adapter: the input's bytes first, then the sound printer.
class FuzzD4Link : public XPLXLM {
 public:
  FuzzD4Link() : XPLXLM(nullptr) {}

  // The next open's drain finds the device empty; then `bytes` (null: none)
  // are what it sends.
  void Feed(DeviceBytes* bytes, bool drainFirst) {
    std::lock_guard<std::mutex> g(mLock);
    mBytes = bytes;
    mDrain = mDrain || drainFirst;   // due until the drain has happened
    mReplies.clear();
    mLastReply.clear();
    mReadSid = 0;
    // Packets are counted from the first byte on an open link only: before
    // the entry reply the engine looks for it wherever it ends.
    mFramed = bytes && !drainFirst;
    mHeaderHave = 0;
    mPayloadLeft = 0;
    mEnded = false;
    mRest.clear();
  }
  // A channel read waits for data on `sid` (0: none does).
  void ExpectRead(unsigned char sid) {
    std::lock_guard<std::mutex> g(mLock);
    mReadSid = sid;
  }

  FUZZ_DEVICE_CODE RNXPLXErr Write(const char* data, long* size) override {
    std::lock_guard<std::mutex> g(mLock);
    Packet reply = ReplyTo(reinterpret_cast<const unsigned char*>(data), *size);
    if (!reply.empty()) {
      if (InputLeft())
        mLastReply = std::move(reply);   // the input may still answer it
      else
        mReplies.push_back(std::move(reply));
    }
    return *size > 0 ? kRNXPLXErr_Success : kRNXPLXErr_Other;
  }

  FUZZ_DEVICE_CODE RNXPLXErr Read(char* buf, long* size) override {
    std::lock_guard<std::mutex> g(mLock);
    if (mDrain) {
      mDrain = false;
      *size = 0;
      return kRNXPLXErr_Success;
    }
    if (InputLeft()) {
      const RNXPLXErr err = mBytes->Read(buf, size);
      Count(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(*size));
      return err;
    }
    if (mBytes && !mEnded) {
      mEnded = true;
      if (mFramed && mHeaderHave > 0) mRest = RestOfPacket();
      if (!mLastReply.empty()) {
        // The input ended before this reply, or answered it already: a
        // reply twice is a late reply to the engine.
        mReplies.push_front(std::move(mLastReply));
        mLastReply.clear();
      }
    }
    Packet packet;
    if (!mRest.empty()) {
      const size_t n = std::min(mRest.size(), static_cast<size_t>(std::max(*size, 0L)));
      packet.assign(mRest.begin(), mRest.begin() + static_cast<long>(n));
      mRest.erase(mRest.begin(), mRest.begin() + static_cast<long>(n));
    } else if (!mReplies.empty()) {
      packet = std::move(mReplies.front());
      mReplies.pop_front();
    } else if (mReadSid != 0) {
      packet = {mReadSid, mReadSid, 0, 7, 0, 1, 'R'};   // one message, once
      mReadSid = 0;
    }
    if (packet.empty() || static_cast<long>(packet.size()) > *size) {
      *size = 0;
      return kRNXPLXErr_NoDevice;
    }
    std::memcpy(buf, packet.data(), packet.size());
    *size = static_cast<long>(packet.size());
    return kRNXPLXErr_Success;
  }

  FUZZ_DEVICE_CODE bool IsUSBVendorClass() override { return mVendor.load(); }
  FUZZ_DEVICE_CODE bool IsNeedD4ExitCommand() override { return mVendor.load(); }
  FUZZ_DEVICE_CODE int GetBulkInPacketSize() override { return 512; }

  std::atomic<bool> mVendor{false};

 private:
  FUZZ_DEVICE_CODE bool InputLeft() const { return mBytes && !mBytes->UsedUp(); }

  // Follows the packets of the input's bytes: the header bytes of the packet
  // under way, then how much of its payload is still to come.
  FUZZ_DEVICE_CODE void Count(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n && mFramed;) {
      if (mHeaderHave < 6) {
        mHeader[mHeaderHave++] = bytes[i++];
        if (mHeaderHave < 6) continue;
        const int length = (mHeader[2] << 8) | mHeader[3];
        mFramed = length >= 6;   // the engine has given up on this link
        mPayloadLeft = static_cast<size_t>(length - 6);
      } else {
        const size_t step = std::min(n - i, mPayloadLeft);
        mPayloadLeft -= step;
        i += step;
      }
      if (mHeaderHave == 6 && mPayloadLeft == 0) mHeaderHave = 0;
    }
  }
  // The bytes that complete the packet the input left unfinished; a length
  // still open is that of a bare header (or the least the high byte allows).
  FUZZ_DEVICE_CODE Packet RestOfPacket() const {
    if (mHeaderHave == 6) return Packet(mPayloadLeft, 0);
    unsigned char header[6] = {mHeader[0], mHeader[mHeaderHave >= 2 ? 1 : 0], mHeader[2], mHeader[3], 0, 0};
    if (mHeaderHave <= 2) {
      header[2] = 0;
      header[3] = 6;
    } else if (mHeaderHave == 3) {
      header[3] = header[2] == 0 ? 6 : 0;
    }
    const int length = (header[2] << 8) | header[3];
    Packet rest(header + mHeaderHave, header + 6);
    if (length > 6) rest.insert(rest.end(), static_cast<size_t>(length - 6), 0);
    return rest;
  }

  std::mutex mLock;
  DeviceBytes* mBytes = nullptr;
  bool mDrain = false;
  Packet mLastReply;              // the sound reply to the host's last command
  std::deque<Packet> mReplies;    // replies the printer sends next
  unsigned char mReadSid = 0;
  bool mFramed = false;           // the input's packets are being followed
  unsigned char mHeader[6] = {};
  int mHeaderHave = 0;
  size_t mPayloadLeft = 0;
  bool mEnded = false;            // the input has been used up
  Packet mRest;                   // what completes its last packet
};

// Short time-outs: an operation that waits for the device ends soon.
constexpr int kTimeoutMs = 20;

// The link that inputs share, its channels and the operation buffer.
struct Link {
  FuzzD4Link adapter;
  XPLX engine{&adapter};
  bool up = false;
  unsigned char data = 0;
  unsigned char xctrl = 0;
  unsigned char ctrl = 0;
  std::vector<char> buf = std::vector<char>(3 * 16378);   // room for a read and a three-packet write

  // Opens the link and its two channels, the device sending `bytes` (null:
  // the sound printer alone); false, with the link closed, when any step
  // fails.
  bool Open(DeviceBytes* bytes) {
    adapter.Feed(bytes, true);
    data = xctrl = ctrl = 0;
    up = engine.Open(-1) == 0 && OpenChannels();
    if (!up) engine.Close();
    return up;
  }
  // No time to retry: a device that answers busy fails the open at once
  // instead of after a pause of a second.
  bool OpenChannels() {
    return engine.OpenChannel(&data, "ZORVA-DATA", 0, true, false) == 0 &&
           engine.OpenChannel(&xctrl, "ZORVA-XCTRL", 0, false, false) == 0;
  }
  void Close() {
    engine.Close();
    up = false;
  }

  // The channels as new for the next input, from the sound printer. A link
  // that cannot renew them is closed and opened again now: an input that
  // allocates more than it frees is run a second time by libFuzzer, to look
  // for a leak, so the input that broke the link pays for the new one.
  void Renew() {
    adapter.Feed(nullptr, false);
    for (unsigned char* sid : {&data, &xctrl, &ctrl}) {
      if (*sid != 0) engine.CloseChannel(*sid);
      *sid = 0;
    }
    if (OpenChannels()) return;
    Close();
    Open(nullptr);
  }

  void Operate(int op) {
    int size = static_cast<int>(buf.size());
    char control = 0;
    switch (op) {
      case 0:
      case 1: {
        const unsigned char sid = op == 0 ? data : xctrl;
        adapter.ExpectRead(sid);
        engine.ReadChannel(sid, buf.data(), &size, &control, kTimeoutMs);
        adapter.ExpectRead(0);
        break;
      }
      case 2: engine.WriteChannel(data, buf.data(), &size, 1, kTimeoutMs); break;
      case 3: {
        unsigned char sid = 0;
        engine.OpenChannel(&sid, "ZORVA-CTRL", 0, false, false);
        if (sid != 0) ctrl = sid;
        break;
      }
      default: engine.CloseChannel(data); break;
    }
  }
};

// The link that inputs share, and the one that inputs which open a link
// use; both live as long as the process.
Link& SharedLink() {
  static Link* link = new Link;
  return *link;
}
Link& OwnLink() {
  static Link* link = new Link;
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const bool opens = (input[0] & 0x40) != 0;
  Link& link = opens ? OwnLink() : SharedLink();
  link.adapter.mVendor.store((input[0] & 0x80) != 0);   // the control channel may then negotiate 16384 bytes
  DeviceBytes bytes(input + 2, size - 2, input[1]);

  if (opens) {
    link.Open(&bytes);
  } else {
    if (!link.up) link.Open(nullptr);   // the first input
    link.adapter.Feed(&bytes, false);
  }
  if (link.up) {
    for (int i = 0; i < 5 && !bytes.UsedUp(); ++i) link.Operate((input[0] + i) % 5);
    if (opens)
      link.Close();
    else
      link.Renew();
  }
  link.adapter.Feed(nullptr, false);   // the input goes now
  return 0;
}
