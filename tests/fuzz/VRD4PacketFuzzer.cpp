// libFuzzer target: the bytes a VRD4 printer sends. The input is the
// device's bulk IN while channel reads and a status read wait for it: data
// packets, status reports and anything else. No input may crash, hang or
// read out of bounds.
//
// One engine stays open across inputs. After each input the messages left
// in the two channels are read out, so the next input finds them empty;
// only an engine whose reads have failed is closed and opened again (at the
// end of the input that made them fail).
//
// Input: byte 0 picks the first read, byte 1 the transfer size (0: as large
// as the host asks; see DeviceBytes.h), the rest are the device's bytes.
// Once they are used up the device sends one transfer of zeros, which
// completes a packet the input left unfinished (the engine drops what
// follows it), then answers a read that waits with one message for its
// channel (after an empty packet that ends any message the input left
// open), or one status report, and fails any other read, as a device that
// is gone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "DeviceBytes.h"
#include "RNXPLX/PLX/VRD4.h"
#include "RNXPLX/PLX/XPLXLM.h"
#include "RNXPLX/PLX/_VRD4Channel.h"

namespace {

using Packet = std::vector<char>;

// The link adapter: the input's bytes first, then one answer to the read
// that waits.
class FuzzVRD4Link : public XPLXLM {
 public:
  FuzzVRD4Link() : XPLXLM(nullptr) {}

  // The next open's start-up drain finds the device empty; then `bytes`
  // (null: none) are what it sends. The drain may come after Open has
  // returned: it stays due until it has happened.
  void Feed(DeviceBytes* bytes, bool drainFirst) {
    std::lock_guard<std::mutex> g(mLock);
    mBytes = bytes;
    mDrain = mDrain || drainFirst;
    mAnswer.clear();
    mEnded = false;
  }
  // What the device sends once the input is used up, once.
  void Answer(Packet packet) {
    std::lock_guard<std::mutex> g(mLock);
    mAnswer = std::move(packet);
  }
  // Whether a read has failed since the last Feed with drainFirst.
  bool Failed() const { return mFailed.load(); }

  FUZZ_DEVICE_CODE RNXPLXErr Write(const char*, long* size) override { return *size > 0 ? kRNXPLXErr_Success : kRNXPLXErr_Other; }

  FUZZ_DEVICE_CODE RNXPLXErr Read(char* buf, long* size) override {
    std::lock_guard<std::mutex> g(mLock);
    if (mDrain) {
      mDrain = false;
      mFailed.store(false);
      *size = 0;
      return kRNXPLXErr_Success;
    }
    if (mBytes && !mBytes->UsedUp()) return mBytes->Read(buf, size);
    if (mBytes && !mEnded && *size > 0) {
      mEnded = true;
      std::memset(buf, 0, static_cast<size_t>(*size));
      return kRNXPLXErr_Success;
    }
    if (mAnswer.empty() || static_cast<long>(mAnswer.size()) > *size) {
      *size = 0;
      mFailed.store(true);
      return kRNXPLXErr_NoDevice;
    }
    std::memcpy(buf, mAnswer.data(), mAnswer.size());
    *size = static_cast<long>(mAnswer.size());
    mAnswer.clear();
    return kRNXPLXErr_Success;
  }

  FUZZ_DEVICE_CODE int GetBulkInPacketSize() override { return 512; }

 private:
  std::mutex mLock;
  DeviceBytes* mBytes = nullptr;
  bool mDrain = false;
  Packet mAnswer;
  bool mEnded = false;   // the zeros after the input have gone out
  std::atomic<bool> mFailed{false};
};

// One complete message of `payload` on a channel, after an empty packet
// that ends whatever message the input left open there: the engine drops
// the rest of a message that lost a packet up to its end, and the answer
// must not be taken for that end.
Packet Message(const _VRD4Channel* channel, const char* payload) {
  const size_t n = std::strlen(payload);
  const char sid = static_cast<char>(channel->socketID);
  Packet p = {'V', 'R', 'D', '4', sid, 1, 0, 0, 0, 10};
  const Packet message = {'V', 'R', 'D', '4', sid, 1, 0, 0, 0, static_cast<char>(10 + n)};
  p.insert(p.end(), message.begin(), message.end());
  p.insert(p.end(), payload, payload + n);
  return p;
}

const Packet kStatusReport = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '2', '\r', '\n', 0, 0};
constexpr const char kEndMark[] = "END";

constexpr int kTimeoutMs = 20;

// The engine that inputs share, its channels and the read buffer.
struct Link {
  FuzzVRD4Link adapter;
  VRD4 engine{&adapter};
  _VRD4Channel* ctrl = nullptr;
  _VRD4Channel* xctrl = nullptr;
  bool up = false;
  std::vector<char> buf = std::vector<char>(512);

  Link() {
    engine.GetVRD4Channel("ZORVA-CTRL", &ctrl);
    engine.GetVRD4Channel("ZORVA-XCTRL", &xctrl);
  }

  void Open() {
    adapter.Feed(nullptr, true);
    up = ctrl && xctrl && engine.Open(false) == 0;
  }
  // An engine whose reads failed, or whose channels could not be emptied,
  // is opened again now: an input that allocates more than it frees is run a
  // second time by libFuzzer, to look for a leak, so the input that broke the
  // engine pays for the new one.
  void Reopen() {
    Close();
    Open();
  }
  void Close() {
    engine.Close();
    up = false;
  }

  int Read(_VRD4Channel* channel) {
    int room = static_cast<int>(buf.size());
    char control = 0;
    adapter.Answer(Message(channel, "R"));
    return engine.Read(channel, buf.data(), &room, &control, kTimeoutMs);
  }
  void Status() {
    int room = static_cast<int>(buf.size());
    char control = 0;
    adapter.Answer(kStatusReport);
    engine.Status(ctrl, buf.data(), &room, &control, kTimeoutMs);
  }

  // Reads each channel up to a message of its own that ends with a mark;
  // closes the engine when that fails.
  void Empty() {
    adapter.Feed(nullptr, false);
    for (_VRD4Channel* channel : {ctrl, xctrl}) {
      bool marked = false;
      for (int i = 0; i < 18 && !marked && !adapter.Failed(); ++i) {
        int room = static_cast<int>(buf.size());
        char control = 0;
        adapter.Answer(Message(channel, kEndMark));
        if (engine.Read(channel, buf.data(), &room, &control, kTimeoutMs) != 0) break;
        marked = control == 1 && room >= 3 && std::memcmp(buf.data() + room - 3, kEndMark, 3) == 0;
      }
      if (!marked) {
        Reopen();
        return;
      }
    }
  }
};

Link& TheLink() {
  static Link* link = new Link;   // lives as long as the process
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  Link& link = TheLink();
  if (!link.up) link.Open();   // the first input
  if (!link.up) return 0;
  DeviceBytes bytes(input + 2, size - 2, input[1]);
  link.adapter.Feed(&bytes, false);
  for (int i = 0; i < 4 && !bytes.UsedUp(); ++i) {
    switch ((input[0] + i) % 3) {
      case 0: link.Read(link.ctrl); break;
      case 1: link.Read(link.xctrl); break;
      default: link.Status(); break;
    }
  }
  if (link.adapter.Failed())
    link.Reopen();
  else
    link.Empty();
  link.adapter.Feed(nullptr, false);
  return 0;
}
