// libFuzzer target: the bytes a printer sends on an IEEE 1284.4 link. The
// link and two channels come up against the emulated printer; then the input
// takes the printer's place on bulk IN while channel operations wait for it,
// so transport replies, device commands and data packets all reach the
// engine's parser. No input may crash, hang or read out of bounds.
//
// Input: byte 0 picks the first operation, byte 1 the transfer size
// (0: as large as the host asks), the rest are the device's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DeviceBytes.h"
#include "RNXPLX/PLX/XPLX.h"
#include "d4printer/D4Printer.h"
#include "support/FakeD4Link.h"

namespace {

// The emulated printer until the input takes over.
class FuzzD4Link : public FakeD4Link {
 public:
  using FakeD4Link::FakeD4Link;
  RNXPLXErr Read(char* buf, long* size) override {
    DeviceBytes* bytes = mBytes.load();
    return bytes ? bytes->Read(buf, size) : FakeD4Link::Read(buf, size);
  }
  std::atomic<DeviceBytes*> mBytes{nullptr};
};

// Short time-outs: an operation that waits for the device ends when the
// input is used up, or soon after.
constexpr int kTimeoutMs = 20;

void Operate(XPLX& engine, int op, unsigned char data, unsigned char xctrl) {
  std::vector<char> buf(3 * 16378);   // room for a read and a three-packet write
  int size = static_cast<int>(buf.size());
  char control = 0;
  switch (op) {
    case 0: engine.ReadChannel(data, buf.data(), &size, &control, kTimeoutMs); break;
    case 1: engine.ReadChannel(xctrl, buf.data(), &size, &control, kTimeoutMs); break;
    case 2: {
      size = static_cast<int>(buf.size());
      engine.WriteChannel(data, buf.data(), &size, 1, kTimeoutMs);
      break;
    }
    case 3: {
      unsigned char ctrl = 0;
      engine.OpenChannel(&ctrl, "ZORVA-CTRL", 0, false, false);
      break;
    }
    default: engine.CloseChannel(data); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  DeviceBytes bytes(input + 2, size - 2, input[1]);
  d4printer::D4Printer printer;
  FuzzD4Link link(printer);
  link.mVendor = (input[0] & 0x80) != 0;   // the control channel may then negotiate 16384 bytes
  XPLX engine(&link);
  if (engine.Open(-1) != 0) return 0;
  unsigned char data = 0, xctrl = 0;
  engine.OpenChannel(&data, "ZORVA-DATA", -1, true, false);
  engine.OpenChannel(&xctrl, "ZORVA-XCTRL", -1, false, false);
  link.mBytes.store(&bytes);
  for (int i = 0; i < 5 && !bytes.UsedUp(); ++i) Operate(engine, (input[0] + i) % 5, data, xctrl);
  engine.Close();
  return 0;
}
