// The direct handle in-process on an emulated printer: the byte count after a
// time-out or cancel, and the handle's argument rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DirectHandleFixture.h"

namespace {

using namespace directhandle;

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
