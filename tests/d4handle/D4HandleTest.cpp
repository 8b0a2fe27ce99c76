// The packet-protocol command handle on the real libusb against an emulated
// IEEE 1284.4 printer: open, a job byte exact in packet-sized writes, reads
// served from a packet's remainder, status and control exchanges, time-out,
// unplug mid-job, and the interface free again after Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OBRIUDCmdD4.h"
#include "d4printer/D4PrinterModel.h"
#include "testdata/TestPattern.h"
#include "usbemu/Testbed.h"

using namespace std::chrono_literals;
using d4printer::D4Printer;
using d4printer::D4PrinterModel;
using testdata::Pattern;
using usbemu::DeviceSpec;

namespace {

const char kCtrl[] = "ZORVA-CTRL";
const char kData[] = "ZORVA-DATA";
const char kAddress[] = "zorvaUSB://ZORVA/D4%20Model?serial=P1";
constexpr int kDataPacket = 16378;   // payload of a 16384-byte packet
constexpr int kCtrlPacket = 506;
// Longer than any bounded wait of the code under test.
constexpr auto kBound = 30s;

std::vector<uint8_t> Bytes(const std::vector<char>& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

size_t Count(const std::vector<int>& log, int command) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), command));
}

class D4Handle : public ::testing::Test {
 protected:
  D4Handle()
      : model(std::make_shared<D4PrinterModel>()),
        device(&bed.add(DeviceSpec::printer("D4 Model", "P1", "PJL,D4"), model)) {}
  ~D4Handle() override { handle.Close(); }

  D4Printer& printer() { return model->printer(); }

  usbemu::Testbed bed;
  std::shared_ptr<D4PrinterModel> model;
  usbemu::Device* device;
  OBRIUDCmdD4 handle;   // closed before the emulator goes
};

// A job goes out one packet per transport call and arrives whole; the data
// channel opens with the first write and closes with the handle.
TEST_F(D4Handle, JobArrivesByteExactInPackets) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  EXPECT_EQ(kOBRIUDCmd_D4, handle.GetOpenedCMD());
  EXPECT_TRUE(device->claimed(0));
  EXPECT_FALSE(printer().channel(kData).open);

  int n = 0;
  const char none = 0;
  ASSERT_EQ(0, handle.Write(&none, &n, 5000));   // opens the data channel, sends nothing
  EXPECT_TRUE(printer().channel(kData).open);
  EXPECT_EQ(0u, printer().channel(kData).packets);

  const std::vector<char> small = Pattern(kDataPacket * 5 / 2, 1);
  n = static_cast<int>(small.size());
  ASSERT_EQ(0, handle.Write(small.data(), &n, 5000));
  EXPECT_EQ(static_cast<int>(small.size()), n);
  EXPECT_EQ(3u, printer().channel(kData).packets);
  EXPECT_EQ(3u, printer().channel(kData).messages);

  const std::vector<char> job = Pattern(4 << 20, 2);
  n = static_cast<int>(job.size());
  ASSERT_EQ(0, handle.Write(job.data(), &n, 20000));
  EXPECT_EQ(static_cast<int>(job.size()), n);
  std::vector<uint8_t> expected = Bytes(small);
  expected.insert(expected.end(), job.begin(), job.end());
  const d4printer::ChannelStats s = printer().channel(kData);
  EXPECT_TRUE(s.data == expected);
  EXPECT_EQ(0u, s.creditViolations);
  EXPECT_EQ(1u, Count(printer().commandLog(), d4printer::kCmdOpenChannel));

  EXPECT_EQ(0, handle.Cancel());   // does nothing
  EXPECT_EQ(0, handle.IOCTL(kOBRIIOCTL_StatusCommand, nullptr));
  EXPECT_EQ(0, handle.Close());
  EXPECT_FALSE(printer().channel(kData).open);
  EXPECT_FALSE(device->claimed(0));
  EXPECT_EQ(nullptr, handle.GetDeviceURI());

  // The interface is free for the next handle.
  OBRIUDCmdD4 next;
  ASSERT_EQ(0, next.Open(kAddress, kOBRIUDCmdOpenMode_Command, 5000));
  n = 1;
  EXPECT_EQ(0, next.Write("x", &n, 5000));
  EXPECT_EQ(0, next.Close());
}

// Reads deliver a received packet in pieces without touching the channel
// again; the next packet is read only once the remainder is gone.
TEST_F(D4Handle, ReadsServeThePacketRemainder) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  const std::vector<char> first = Pattern(300, 3);
  const std::vector<char> second = Pattern(120, 4);
  char buf[512];
  int n = 0;
  printer().queueMessage(kData, Bytes(first));
  ASSERT_EQ(0, handle.Read(nullptr, &n, 5000));   // count 0: the whole packet is kept
  EXPECT_EQ(0, n);
  for (int part = 0; part < 3; ++part) {
    n = 100;
    ASSERT_EQ(0, handle.Read(buf, &n, 5000));
    ASSERT_EQ(100, n);
    EXPECT_TRUE(std::equal(buf, buf + 100, first.begin() + part * 100)) << part;
  }
  printer().queueMessage(kData, Bytes(second));
  n = 100;
  ASSERT_EQ(0, handle.Read(buf, &n, 5000));
  EXPECT_TRUE(std::equal(buf, buf + 100, second.begin()));
  n = 500;
  ASSERT_EQ(0, handle.Read(buf, &n, 5000));
  ASSERT_EQ(20, n);
  EXPECT_TRUE(std::equal(buf, buf + 20, second.begin() + 100));

  // Nothing arrives: a failure within the time-out, the count kept.
  n = 64;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(0, handle.Read(buf, &n, 300));
  EXPECT_EQ(64, n);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

// Status and control exchanges each open the control channel for themselves;
// sizes that do not fit one control packet are refused before anything is sent.
TEST_F(D4Handle, StatusAndControlExchanges) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Command, 5000));
  const std::vector<char> reply = Pattern(40, 5);
  printer().queueMessage(kCtrl, Bytes(reply));
  char buf[512];
  int n = sizeof buf;
  ASSERT_EQ(0, handle.GetStatus(buf, &n, 5000));
  ASSERT_EQ(40, n);
  EXPECT_TRUE(std::equal(buf, buf + 40, reply.begin()));
  const std::vector<uint8_t> status(OBRIUDCmdD4::kStatusCommandD4, OBRIUDCmdD4::kStatusCommandD4 + 5);
  EXPECT_TRUE(printer().channel(kCtrl).data == status);
  EXPECT_FALSE(printer().channel(kCtrl).open);

  printer().clearData();
  n = kCtrlPacket - 1;   // smaller than one control packet
  EXPECT_EQ(-7, handle.GetStatus(buf, &n, 5000));
  int sent = kCtrlPacket + 1;
  const std::vector<char> big = Pattern(kCtrlPacket + 1, 6);
  n = sizeof buf;
  EXPECT_EQ(-7, handle.CTRLWriteAndRead(big.data(), &sent, buf, &n, 5000, false));
  EXPECT_EQ(0, sent);
  EXPECT_EQ(0, n);
  EXPECT_TRUE(printer().channel(kCtrl).data.empty());
  EXPECT_EQ(-7, handle.GetStatus(nullptr, &n, 5000));

  // Without the read: the command goes out, the reply count stays.
  sent = 3;
  n = sizeof buf;
  ASSERT_EQ(0, handle.CTRLWriteAndRead("\x01\x02\x03", &sent, buf, &n, 5000, true));
  EXPECT_EQ(3, sent);
  EXPECT_EQ(static_cast<int>(sizeof buf), n);
  EXPECT_EQ(3u, printer().channel(kCtrl).data.size());
  EXPECT_FALSE(printer().channel(kCtrl).open);

  // No reply: a failure, both counts 0, the channel closed again.
  sent = 1;
  n = sizeof buf;
  EXPECT_NE(0, handle.CTRLWriteAndRead("\x01", &sent, buf, &n, 300, false));
  EXPECT_EQ(0, sent);
  EXPECT_EQ(0, n);
  EXPECT_FALSE(printer().channel(kCtrl).open);
}

// A printer that stops granting credit: the write ends with -9 and the count
// holds what went out, so the client can go on from there.
TEST_F(D4Handle, WriteTimeOutCountsWhatWentOut) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  printer().setCreditPerRequest(1);
  printer().setCreditBudget(5);
  const std::vector<char> job = Pattern(10 * kDataPacket, 7);
  int n = static_cast<int>(job.size());
  EXPECT_EQ(-9, handle.Write(job.data(), &n, 500));
  EXPECT_EQ(5 * kDataPacket, n);
  const std::vector<uint8_t> got = printer().channel(kData).data;
  ASSERT_EQ(static_cast<size_t>(n), got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), Bytes(job).begin()));
  printer().setCreditBudget(-1);
  int rest = static_cast<int>(job.size()) - n;
  ASSERT_EQ(0, handle.Write(job.data() + n, &rest, 5000));
  EXPECT_TRUE(printer().channel(kData).data == Bytes(job));
}

// Cancel does nothing on this handle: a job that is going out at that moment
// arrives whole.
TEST_F(D4Handle, CancelMidJobLeavesTheJobWhole) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  device->setDrainRate(5 * 1000 * 1000);
  const std::vector<char> job = Pattern(2 << 20, 10);
  int n = static_cast<int>(job.size());
  auto writer = std::async(std::launch::async, [&] { return handle.Write(job.data(), &n, 20000); });
  while (printer().channel(kData).packets < 10) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(0, handle.Cancel());
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kBound));
  EXPECT_EQ(0, writer.get());
  EXPECT_EQ(static_cast<int>(job.size()), n);
  EXPECT_TRUE(printer().channel(kData).data == Bytes(job));
  EXPECT_EQ(0u, device->softResets());
}

// Unplugged during a job: the write fails without hanging, the count holds
// what went out, and Close returns.
TEST_F(D4Handle, UnplugMidJob) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  printer().setKeepData(false);
  device->setDrainRate(5 * 1000 * 1000);
  const std::vector<char> job = Pattern(16 << 20, 8);
  int n = static_cast<int>(job.size());
  auto writer = std::async(std::launch::async, [&] { return handle.Write(job.data(), &n, 20000); });
  while (printer().channel(kData).packets < 20) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  device->unplug();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kBound));
  EXPECT_EQ(-99, writer.get());
  EXPECT_GE(n, 20 * kDataPacket);
  EXPECT_LT(n, static_cast<int>(job.size()));
  // On the broken link nothing goes out, and nothing is counted.
  int again = kDataPacket;
  EXPECT_EQ(-99, handle.Write(job.data(), &again, 2000));
  EXPECT_EQ(0, again);
  char buf[512];
  int size = sizeof buf;
  EXPECT_NE(0, handle.GetStatus(buf, &size, 2000));
  EXPECT_EQ(0, handle.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

// A shared handle: a write and a read that start together open the data
// channel once.
TEST_F(D4Handle, WriteAndReadOpenTheDataChannelOnce) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  const std::vector<char> job = Pattern(3 * kDataPacket, 9);
  printer().queueMessage(kData, {'o', 'k'});
  auto writer = std::async(std::launch::async, [&] {
    int n = static_cast<int>(job.size());
    return handle.Write(job.data(), &n, 5000);
  });
  char buf[8];
  int n = sizeof buf;
  EXPECT_EQ(0, handle.Read(buf, &n, 5000));
  EXPECT_EQ(0, writer.get());
  EXPECT_EQ(2, n);
  EXPECT_EQ(1u, Count(printer().commandLog(), d4printer::kCmdOpenChannel));
  EXPECT_TRUE(printer().channel(kData).data == Bytes(job));
}

// Refused opens leave nothing open.
TEST_F(D4Handle, OpenFailuresLeaveNothingOpen) {
  EXPECT_EQ(-7, handle.Open(nullptr, kOBRIUDCmdOpenMode_Print, 5000));
  printer().setResult(d4printer::kCmdEntry, 1, 1);   // the mode switch is refused
  EXPECT_EQ(-99, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  EXPECT_FALSE(device->claimed(0));
  EXPECT_EQ(nullptr, handle.GetDeviceURI());

  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  EXPECT_EQ(-12, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  EXPECT_EQ(nullptr, handle.GetDeviceURI());
  EXPECT_FALSE(device->claimed(0));
  int n = 1;
  EXPECT_EQ(-7, handle.Write("x", &n, 1000));
  EXPECT_EQ(0, n);

  OBRIUDCmdD4 absent;
  EXPECT_EQ(-2, absent.Open("zorvaUSB://ZORVA/D4%20Model?serial=none", kOBRIUDCmdOpenMode_Print, 5000));
  EXPECT_EQ(nullptr, absent.GetDeviceURI());
}

}  // namespace
