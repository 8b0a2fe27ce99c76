// The direct handle under concurrency, also run under ThreadSanitizer: one
// handle shared by two writing threads, and a cancel from another thread.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "DirectHandleFixture.h"

namespace {

using namespace directhandle;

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

}  // namespace
