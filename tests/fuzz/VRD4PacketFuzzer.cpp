// libFuzzer target: the bytes a VRD4 printer sends. After the start-up drain
// the input is the device's bulk IN while channel reads and a status read
// wait for it: data packets, status reports and anything else. No input may
// crash, hang or read out of bounds.
//
// Input: byte 0 picks the first read, byte 1 the transfer size (0: as large
// as the host asks), the rest are the device's bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DeviceBytes.h"
#include "RNXPLX/PLX/VRD4.h"
#include "support/FakeVRD4Link.h"
#include "vrd4printer/VRD4Printer.h"

namespace {

// Empty until the engine's start-up drain is over, then the input.
class FuzzVRD4Link : public FakeVRD4Link {
 public:
  FuzzVRD4Link(vrd4printer::VRD4Printer& printer, DeviceBytes& bytes) : FakeVRD4Link(printer), mBytes(bytes) {}
  RNXPLXErr Read(char* buf, long* size) override {
    if (!mDrained.exchange(true)) {
      *size = 0;
      return kRNXPLXErr_Success;
    }
    return mBytes.Read(buf, size);
  }

 private:
  DeviceBytes& mBytes;
  std::atomic<bool> mDrained{false};
};

constexpr int kTimeoutMs = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  DeviceBytes bytes(input + 2, size - 2, input[1]);
  vrd4printer::VRD4Printer printer;
  FuzzVRD4Link link(printer, bytes);
  VRD4 engine(&link);
  _VRD4Channel* ctrl = nullptr;
  _VRD4Channel* xctrl = nullptr;
  if (engine.GetVRD4Channel("ZORVA-CTRL", &ctrl) != 0 || engine.GetVRD4Channel("ZORVA-XCTRL", &xctrl) != 0 ||
      engine.Open(false) != 0)
    return 0;
  std::vector<char> buf(512);
  for (int i = 0; i < 4 && !bytes.UsedUp(); ++i) {
    int room = static_cast<int>(buf.size());
    char control = 0;
    switch ((input[0] + i) % 3) {
      case 0: engine.Read(ctrl, buf.data(), &room, &control, kTimeoutMs); break;
      case 1: engine.Read(xctrl, buf.data(), &room, &control, kTimeoutMs); break;
      default: engine.Status(ctrl, buf.data(), &room, &control, kTimeoutMs); break;
    }
  }
  engine.Close();
  return 0;
}
