// The fixture of the direct-handle tests: an emulated printer and one open
// direct handle on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "OBRIUDCmdDirect.h"
#include "usbemu/SinkModel.h"
#include "usbemu/Testbed.h"

namespace directhandle {

using usbemu::Device;
using usbemu::DeviceSpec;
using usbemu::SinkModel;

const char* const kURI = "zorvaUSB://ZORVA/Model%20X?serial=S123";
const uint8_t kOut = 0x01;

class DirectHandle : public testing::Test {
 protected:
  void SetUp() override {
    device_ = &bed_.add(DeviceSpec::printer("Model X", "S123", "PJL"));
    ASSERT_EQ(0, handle_.Open(kURI, kOBRIUDCmdOpenMode_Command, 5000));
  }
  void TearDown() override { handle_.Close(); }

  SinkModel& Sink() { return device_->modelAs<SinkModel>(); }

  usbemu::Testbed bed_;
  Device* device_ = nullptr;
  OBRIUDCmdDirect handle_;
};

// Block `index` of writer `writer`: an 8-byte tag (writer, index), then bytes
// that depend on both, so a misplaced or repeated piece is recognised.
inline std::vector<char> Block(uint8_t writer, uint32_t index) {
  size_t size = 8 + 1000 + (index * 7919u) % 60000u + writer * 13u;
  std::vector<char> b(size);
  uint32_t x = writer * 100003u + index * 7u + 1u;
  for (char& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  b[0] = 'T';
  b[1] = static_cast<char>(writer);
  std::memcpy(&b[2], &index, 4);
  b[6] = 'B';
  b[7] = 'K';
  return b;
}

}  // namespace directhandle
