// The emulated printer itself, where the engine cannot show its behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d4printer/D4Printer.h"

namespace {

std::vector<uint8_t> EntryPacket() {
  const std::string text = "QJV 1284.4\n@QJV\n@QJV\n";
  std::vector<uint8_t> p{0x00, 0x00, 0x00, 0x1B, 0x01, 0x40};
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

// A new session after a host that died in the middle of a packet.
TEST(D4Printer, ModeSwitchAfterATruncatedPacket) {
  d4printer::D4Printer printer;
  const std::vector<uint8_t> truncated{0x40, 0x40, 0x40, 0x06, 0x00, 0x00, 1, 2, 3};   // claims 16390 bytes
  printer.hostBytes(truncated.data(), truncated.size());
  EXPECT_FALSE(printer.entered());
  const std::vector<uint8_t> entry = EntryPacket();
  printer.hostBytes(entry.data(), entry.size());
  EXPECT_TRUE(printer.entered());
  uint8_t reply[16] = {};
  ASSERT_EQ(8u, printer.deviceBytes(reply, sizeof(reply)));
  EXPECT_EQ(0xC5, reply[6]);
  EXPECT_EQ(1u, printer.protocolErrors());
}

}  // namespace
