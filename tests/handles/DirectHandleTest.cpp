// The direct handle in-process on an emulated printer: one handle shared by
// two writing threads, the byte count after a time-out or cancel, and the
// handle's argument rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "OBRIUDCmdDirect.h"
#include "usbemu/SinkModel.h"
#include "usbemu/Testbed.h"

namespace {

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
std::vector<char> Block(uint8_t writer, uint32_t index) {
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

// Two threads write through one handle at once. On the device every write
// must appear in one piece, each writer's blocks in order, none lost or
// repeated.
TEST_F(DirectHandle, SharedByTwoWritersKeepsEachWriteWhole) {
  const uint32_t kBlocks = 40;
  auto writer = [&](uint8_t id) {
    for (uint32_t i = 0; i < kBlocks; ++i) {
      std::vector<char> b = Block(id, i);
      int size = static_cast<int>(b.size());
      if (handle_.Write(b.data(), &size, 10000) != 0 || size != static_cast<int>(b.size())) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, writer, 1);
  auto b = std::async(std::launch::async, writer, 2);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());

  const std::vector<uint8_t> stream = Sink().data();
  std::map<uint8_t, uint32_t> next = {{1, 0}, {2, 0}};
  size_t pos = 0;
  while (pos < stream.size()) {
    ASSERT_GE(stream.size() - pos, 8u) << "torn block at " << pos;
    ASSERT_EQ('T', stream[pos]) << "no block starts at " << pos;
    uint8_t id = stream[pos + 1];
    uint32_t index;
    std::memcpy(&index, &stream[pos + 2], 4);
    ASSERT_TRUE(next.count(id)) << "unknown writer at " << pos;
    ASSERT_EQ(next[id], index) << "writer " << int(id) << " out of order at " << pos;
    std::vector<char> expect = Block(id, index);
    ASSERT_LE(expect.size(), stream.size() - pos);
    ASSERT_EQ(0, std::memcmp(expect.data(), &stream[pos], expect.size())) << "block interleaved at " << pos;
    pos += expect.size();
    ++next[id];
  }
  EXPECT_EQ(kBlocks, next[1]);
  EXPECT_EQ(kBlocks, next[2]);
}

// A write that times out part way reports the bytes the device took, so a
// client can resume without sending any twice.
TEST_F(DirectHandle, TimedOutWriteCountsTheBytesThatWentOut) {
  device_->setDrainRate(1 << 20);
  std::vector<char> data(2 << 20, 'x');
  int size = static_cast<int>(data.size());
  EXPECT_EQ(-9, handle_.Write(data.data(), &size, 300));
  EXPECT_GT(size, 0);
  EXPECT_LT(size, static_cast<int>(data.size()));
  EXPECT_TRUE(Sink().waitReceived(size, std::chrono::seconds(5)));
  EXPECT_EQ(static_cast<size_t>(size), Sink().received());
}

// Cancel takes neither lock: it stops a write that another thread is blocked
// in, and that write reports what went out before it.
TEST_F(DirectHandle, CancelStopsABlockedWriteAndCountsItsBytes) {
  device_->setDrainRate(1 << 20);
  std::vector<char> data(8 << 20, 'y');
  int size = static_cast<int>(data.size());
  auto writing = std::async(std::launch::async, [&] { return handle_.Write(data.data(), &size, 0x7FFFFFFF); });
  ASSERT_TRUE(device_->waitInFlight(kOut, 1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let part of it drain
  EXPECT_EQ(0, handle_.Cancel());
  ASSERT_EQ(std::future_status::ready, writing.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(-6, writing.get());
  EXPECT_GT(size, 0);
  EXPECT_LT(size, static_cast<int>(data.size()));
  EXPECT_EQ(static_cast<size_t>(size), Sink().received());
  EXPECT_GE(device_->softResets(), 1u);

  // The handle stays usable.
  size = 3;
  EXPECT_EQ(0, handle_.Write("abc", &size, 5000));
}

// A read blocked on a silent device is stopped by Cancel with -6.
TEST_F(DirectHandle, CancelStopsABlockedRead) {
  device_->setIdleIn(usbemu::IdleIn::Pending);
  char buf[64];
  int size = sizeof buf;
  auto reading = std::async(std::launch::async, [&] { return handle_.Read(buf, &size, 0x7FFFFFFF); });
  ASSERT_TRUE(device_->waitInFlight(0x82, 1, std::chrono::seconds(10)));
  EXPECT_EQ(0, handle_.Cancel());
  ASSERT_EQ(std::future_status::ready, reading.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(-6, reading.get());
}

// Counts and buffers: a negative read count is 0, a null buffer with a
// positive count is refused, empty writes send nothing, status is not offered.
TEST_F(DirectHandle, ArgumentRules) {
  Sink().queueIn("pending");
  int size = -5;
  EXPECT_EQ(0, handle_.Read(nullptr, &size, 1000));
  EXPECT_EQ(0, size);
  size = 16;
  EXPECT_EQ(-7, handle_.Read(nullptr, &size, 1000));
  EXPECT_EQ(-7, handle_.Read(nullptr, nullptr, 1000));
  size = 4;
  EXPECT_EQ(-7, handle_.Write(nullptr, &size, 1000));
  char buf[16];
  size = sizeof buf;
  ASSERT_EQ(0, handle_.Read(buf, &size, 1000));
  EXPECT_EQ("pending", std::string(buf, size)) << "nothing was read by the refused calls";

  size = 0;
  EXPECT_EQ(0, handle_.Write("zzz", &size, 1000));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0u, Sink().received());

  char status[512];
  size = sizeof status;
  EXPECT_EQ(-1, handle_.GetStatus(status, &size, 1000));
  EXPECT_EQ(0, handle_.IOCTL(kOBRIIOCTL_StatusCommand, nullptr));
}

// Open refuses a second open, and a failed open leaves the handle closed.
TEST_F(DirectHandle, OpenFailuresLeaveNothingOpen) {
  EXPECT_EQ(-12, handle_.Open(kURI, kOBRIUDCmdOpenMode_Command, 1000));
  EXPECT_EQ(nullptr, handle_.GetDeviceURI());
  EXPECT_FALSE(device_->claimed(0));

  OBRIUDCmdDirect scanner;
  scanner.SetOpenIFType(kLMOpenOpt_Scanner);
  EXPECT_EQ(-2, scanner.Open(kURI, kOBRIUDCmdOpenMode_Command, 1000)) << "the printer has no scanner interface";
  EXPECT_EQ(nullptr, scanner.GetDeviceURI());
  OBRIUDCmdDirect none;
  EXPECT_EQ(-7, none.Open(nullptr, kOBRIUDCmdOpenMode_Command, 1000));

  OBRIUDCmdDirect again;
  ASSERT_EQ(0, again.Open(kURI, kOBRIUDCmdOpenMode_Print, 1000));
  EXPECT_STREQ(kURI, again.GetDeviceURI());
  EXPECT_EQ(kOBRIUDCmd_Direct, again.GetOpenedCMD());
  again.Close();
}

}  // namespace
