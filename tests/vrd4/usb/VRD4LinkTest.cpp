// The facade's VRD4 link on the real libusb against the emulated VRD4
// printer: open on the vendor path, channels, a job of several MiB byte
// exact, replies and status reports, several packets in one transfer,
// periodic status, re-opening on the same device, time-outs, a printer that
// stops taking data, and unplugging mid-transfer or while reads are held
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RNXPLX/RNXPLX.h"
#include "support/TestData.h"
#include "usbemu/Testbed.h"
#include "vrd4printer/VRD4PrinterModel.h"

using namespace std::chrono_literals;
using vrd4printer::kSidCtrl;
using vrd4printer::kSidXCtrl;
using vrd4printer::VRD4Printer;
using vrd4printer::VRD4PrinterModel;

namespace {

constexpr uint32_t kDDSSize = 0x9C40;
const char kAddress[] = "zorvaUSB://ZORVA/V4%20Model?serial=V4S1";

// One emulated VRD4 printer and a facade opened on its vendor path, with
// both channels; closed however the test leaves it.
class VRD4Link : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kRNXPLXErr_Success, plx.Initialize(kAddress));
    ASSERT_EQ(kRNXPLXErr_Success, plx.Open(false, -1));
    ASSERT_EQ(kRNXPLXErr_Success, plx.OpenChannel(&ctrl, "ZORVA-CTRL", false, -1));
    ASSERT_EQ(kRNXPLXErr_Success, plx.OpenChannel(&xctrl, "ZORVA-XCTRL", false, -1));
  }
  void TearDown() override {
    plx.Close();
    plx.Terminate();
  }

  VRD4Printer& printer() { return model->printer(); }

  // The engine's read thread starts by draining what the device held from
  // before the link opened, and drops any reply it reads there. It has
  // ended once the device has answered a read with nothing.
  void WaitForStartUpDrain() { ASSERT_TRUE(printer().waitIdleReads(1, 10s)); }

  usbemu::Testbed bed;
  std::shared_ptr<VRD4PrinterModel> model = std::make_shared<VRD4PrinterModel>(kDDSSize);
  usbemu::Device& device = bed.add(VRD4PrinterModel::profile("V4 Model", "V4S1", kDDSSize), model);
  RNXPLX plx;
  void* ctrl = nullptr;
  void* xctrl = nullptr;
};

TEST_F(VRD4Link, ChannelsOfTheVariant) {
  EXPECT_TRUE(device.claimed(0));
  EXPECT_NE(ctrl, xctrl);
  void* data = &data;
  EXPECT_EQ(kRNXPLXErr_Other, plx.OpenChannel(&data, "ZORVA-DATA", true, -1));   // no data channel
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.OpenChannel(&data, nullptr, false, -1));

  int32_t w = 0, r = 0;
  EXPECT_EQ(kRNXPLXErr_Success, plx.GetPacketSize(ctrl, &w, &r));
  EXPECT_EQ(16370, w);
  EXPECT_EQ(8182, r);
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.GetPacketSize(&w, &w, &r));   // not a channel of the link

  // Closing a channel does nothing: it stays usable.
  EXPECT_EQ(kRNXPLXErr_Success, plx.CloseChannel(ctrl));
  int32_t size = 4;
  EXPECT_EQ(kRNXPLXErr_Success, plx.Write(ctrl, "ping", &size, -1));
  EXPECT_EQ(4, size);
  EXPECT_EQ(kRNXPLXErr_Other, plx.Open(false, -1));   // already open
  plx.Close();
  EXPECT_FALSE(device.claimed(0));
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(ctrl, "ping", &size, -1));
}

// 6 MiB in one write arrive byte exact after the entry and the DDS fill; the
// printer's reply and its status report reach the caller.
TEST_F(VRD4Link, JobRepliesAndStatus) {
  ASSERT_NO_FATAL_FAILURE(WaitForStartUpDrain());   // else it might take the reply
  printer().setReply(kSidCtrl, Bytes("READY"));
  const std::vector<char> job = Pattern(6 << 20);
  int32_t size = static_cast<int32_t>(job.size());
  ASSERT_EQ(kRNXPLXErr_Success, plx.Write(ctrl, job.data(), &size, 60000));
  EXPECT_EQ(static_cast<int32_t>(job.size()), size);
  EXPECT_TRUE(printer().entered());
  EXPECT_EQ(kDDSSize, printer().ddsBytes());
  EXPECT_EQ(0u, printer().protocolErrors());
  const vrd4printer::ChannelStats stats = printer().channel(kSidCtrl);
  EXPECT_EQ(std::vector<uint8_t>(job.begin(), job.end()), stats.data);
  EXPECT_EQ(1u, stats.messages);
  EXPECT_EQ(16384u, stats.largestPacket);

  char buf[64];
  size = sizeof(buf);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Read(ctrl, buf, &size, 5000));
  EXPECT_EQ("READY", std::string(buf, static_cast<size_t>(size)));

  // A reply in several packets on the extended control channel.
  printer().queuePacket(kSidXCtrl, Bytes("part one, "), 0);
  printer().queuePacket(kSidXCtrl, Bytes("part two"), 1);
  size = 0;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Read(xctrl, nullptr, &size, 5000));   // the size of the message
  EXPECT_EQ(18, size);
  size = sizeof(buf);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Read(xctrl, buf, &size, 5000));
  EXPECT_EQ("part one, part two", std::string(buf, static_cast<size_t>(size)));

  const std::vector<uint8_t> report = VRD4Printer::statusReport(Bytes("ST:IDLE;"));
  printer().queueRaw(report);
  char status[256];
  size = sizeof(status);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Status(ctrl, status, &size, 5000));
  EXPECT_EQ(std::string(report.begin(), report.end()), std::string(status, static_cast<size_t>(size)));
}

// Time-outs end at their bound: a read or status read with nothing to
// read, and a write whose transfer the device does not take. That write
// reports the time-out with only what the device took; once the device
// takes again, the packet it held may still arrive, but nothing more of
// that write, and no byte twice.
TEST_F(VRD4Link, TimeOuts) {
  char buf[64];
  int32_t size = sizeof(buf);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kRNXPLXErr_Other, plx.Read(ctrl, buf, &size, 300));
  size = sizeof(buf);
  EXPECT_EQ(kRNXPLXErr_Other, plx.Status(ctrl, buf, &size, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  size = 1;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Write(ctrl, "a", &size, -1));   // entry and fill done
  device.setUnanswered(0x01, true);
  const std::vector<char> job = Pattern(200000, 5);
  size = static_cast<int32_t>(job.size());
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(kRNXPLXErr_Timeout, plx.Write(ctrl, job.data(), &size, 500));
  EXPECT_EQ(0, size);
  // Nothing taken while the earlier write holds the slot: a time-out.
  int32_t other = 3;
  EXPECT_EQ(kRNXPLXErr_Timeout, plx.Write(xctrl, "xyz", &other, 300));
  EXPECT_EQ(0, other);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  device.setUnanswered(0x01, false);
  other = 3;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Write(xctrl, "xyz", &other, 8000));
  EXPECT_EQ(3, other);
  EXPECT_EQ(Bytes("xyz"), printer().channel(kSidXCtrl).data);
  const std::vector<uint8_t> got = printer().channel(kSidCtrl).data;
  ASSERT_GE(got.size(), 1u);
  ASSERT_LE(got.size(), 1u + 16370u);   // at most the packet that was held
  EXPECT_EQ(std::vector<uint8_t>(job.begin(), job.begin() + static_cast<long>(got.size() - 1)),
            std::vector<uint8_t>(got.begin() + 1, got.end()));
  EXPECT_EQ(0u, printer().protocolErrors());
}

// A device that leaves bulk IN reads pending while it has nothing to say:
// callers still get their time-out, and a reply that comes later answers the
// transfer that waits for it.
TEST_F(VRD4Link, ReadsThatTheDeviceLeavesPending) {
  // A drain read left pending would take the late reply and then fail the
  // link at the bulk time-out.
  ASSERT_NO_FATAL_FAILURE(WaitForStartUpDrain());
  device.setIdleIn(usbemu::IdleIn::Pending);
  char buf[64];
  int32_t size = sizeof(buf);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kRNXPLXErr_Other, plx.Read(ctrl, buf, &size, 300));
  EXPECT_EQ(0, size);   // nothing read
  size = sizeof(buf);
  EXPECT_EQ(kRNXPLXErr_Other, plx.Read(xctrl, buf, &size, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    printer().queuePacket(kSidXCtrl, Bytes("late"), 1);
  });
  size = sizeof(buf);
  EXPECT_EQ(kRNXPLXErr_Success, plx.Read(xctrl, buf, &size, 15000));
  later.join();
  EXPECT_EQ("late", std::string(buf, static_cast<size_t>(size)));
}

// Unplugged while a long job goes out: the write fails within the bulk
// time-out with the bytes the device took, the link stays failed, close
// ends, and the device is gone.
TEST_F(VRD4Link, UnplugMidTransfer) {
  device.setDrainRate(4 << 20);
  printer().setKeepData(false);
  const std::vector<char> job = Pattern(16 << 20);
  int32_t size = static_cast<int32_t>(job.size());
  RNXPLXErr err = kRNXPLXErr_Success;
  std::thread writer([&] { err = plx.Write(ctrl, job.data(), &size, 60000); });
  ASSERT_TRUE(printer().waitPayload(kSidCtrl, 1 << 20, 20s));
  const auto start = std::chrono::steady_clock::now();
  device.unplug();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  EXPECT_EQ(kRNXPLXErr_Other, err);
  EXPECT_GE(size, 1 << 20);
  EXPECT_EQ(printer().channel(kSidCtrl).bytes, static_cast<size_t>(size));

  size = 1;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(ctrl, "x", &size, 1000));
  char buf[8];
  size = sizeof(buf);
  EXPECT_EQ(kRNXPLXErr_Other, plx.Read(ctrl, buf, &size, 1000));
  plx.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(kRNXPLXErr_NoDevice, plx.Open(false, -1));
}

// A printer that stops taking data in the middle of a job for longer than
// one transfer may last (11.5 s against the 10 s bulk time-out): the write
// fails long before its own time-out, with the packets the device took; the
// link stays failed when the printer takes again, and a new open prints.
TEST_F(VRD4Link, StalledPrinterFailsTheWriteWithWhatItTook) {
  int32_t size = 1;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Write(ctrl, "a", &size, -1));   // entry and fill done
  printer().stopTakingAfter(3);
  const std::vector<char> job = Pattern(400 * 1024, 8);
  size = static_cast<int32_t>(job.size());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(ctrl, job.data(), &size, 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_EQ(3 * 16370, size);
  printer().takeAgain();
  std::vector<uint8_t> expected = Bytes("a");
  expected.insert(expected.end(), job.begin(), job.begin() + std::max(size, 0));
  EXPECT_EQ(expected, printer().channel(kSidCtrl).data);

  int32_t more = 1;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(ctrl, "b", &more, 5000));
  EXPECT_EQ(0, more);
  plx.Close();
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(false, -1));
  ASSERT_EQ(kRNXPLXErr_Success, plx.OpenChannel(&ctrl, "ZORVA-CTRL", false, -1));
  more = 1;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Write(ctrl, "c", &more, -1));
  expected.push_back('c');
  EXPECT_EQ(expected, printer().channel(kSidCtrl).data);
  EXPECT_EQ(0u, printer().protocolErrors()) << ::testing::PrintToString(printer().violations());
}

// Unplugged while a full queue holds the reads back (its reader has just
// read, so the device keeps the rest): a caller waiting on the other
// channel learns of it at once, not when the hold ends, and every message
// received whole is still handed out before the failure.
TEST_F(VRD4Link, UnplugWhileTheReadsAreHeldBack) {
  ASSERT_NO_FATAL_FAILURE(WaitForStartUpDrain());
  auto read = [&](void* channel) {
    char buf[64];
    int32_t size = sizeof(buf);
    const RNXPLXErr err = plx.Read(channel, buf, &size, 60000);
    return std::make_pair(err, std::string(buf, static_cast<size_t>(err == kRNXPLXErr_Success ? size : 0)));
  };
  printer().queuePacket(kSidXCtrl, Bytes("before"), 1);
  ASSERT_EQ(std::make_pair(kRNXPLXErr_Success, std::string("before")), read(xctrl));
  auto waiting = std::async(std::launch::async, read, ctrl);
  ASSERT_TRUE(printer().waitIdleReads(printer().idleReads() + 2, 10s));   // its request is served

  std::vector<std::string> sent;
  std::vector<uint8_t> all;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("m" + std::to_string(i));
    const std::vector<uint8_t> p = VRD4Printer::packet(kSidXCtrl, Bytes(sent.back()), 1);
    all.insert(all.end(), p.begin(), p.end());
  }
  printer().queueRaw(all);
  ASSERT_TRUE(printer().waitFor([&] { return printer().pendingIn() == 0; }, 10s));   // the host has them

  const auto unplugged = std::chrono::steady_clock::now();
  device.unplug();
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 5s);
  EXPECT_EQ(kRNXPLXErr_Other, waiting.get().first);

  std::vector<std::string> got;
  for (auto r = read(xctrl); r.first == kRNXPLXErr_Success && got.size() <= sent.size(); r = read(xctrl))
    got.push_back(r.second);
  EXPECT_EQ(sent, got);
}

// The device sends several packets, and a packet split over transfers: the
// host keeps every one of them.
TEST_F(VRD4Link, SeveralPacketsInOneTransfer) {
  ASSERT_NO_FATAL_FAILURE(WaitForStartUpDrain());
  struct Case {
    const char* what;
    size_t chunk;
  } cases[] = {{"whole packets", 0}, {"packets cut at 7 bytes", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    printer().setCoalesce(true);
    printer().setInChunk(c.chunk);
    const std::vector<std::string> messages{"first", "second", "third"};
    for (const std::string& m : messages) printer().queuePacket(kSidCtrl, Bytes(m), 1);
    printer().queuePacket(kSidXCtrl, Bytes("joined "), 0);
    printer().queuePacket(kSidXCtrl, Bytes("message"), 1);
    char buf[64];
    for (const std::string& m : messages) {
      int32_t size = sizeof(buf);
      ASSERT_EQ(kRNXPLXErr_Success, plx.Read(ctrl, buf, &size, 5000)) << m;
      EXPECT_EQ(m, std::string(buf, static_cast<size_t>(size)));
    }
    int32_t size = sizeof(buf);
    ASSERT_EQ(kRNXPLXErr_Success, plx.Read(xctrl, buf, &size, 5000));
    EXPECT_EQ("joined message", std::string(buf, static_cast<size_t>(size)));
  }
}

// More messages than a channel's queue holds arrive in one transfer for a
// channel that is being read: every one reaches the reader, in order, and
// the link goes on reading.
TEST_F(VRD4Link, MoreMessagesThanTheQueueHolds) {
  ASSERT_NO_FATAL_FAILURE(WaitForStartUpDrain());
  char buf[64];
  printer().queuePacket(kSidCtrl, Bytes("hello"), 1);
  int32_t size = sizeof(buf);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Read(ctrl, buf, &size, 5000));   // the channel is read
  std::vector<uint8_t> all;
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    sent += static_cast<char>('a' + i);
    const std::vector<uint8_t> p = VRD4Printer::packet(kSidCtrl, Bytes(sent.substr(sent.size() - 1)), 1);
    all.insert(all.end(), p.begin(), p.end());
  }
  printer().queueRaw(all);
  std::string got;
  for (int i = 0; i < 20; ++i) {
    size = sizeof(buf);
    ASSERT_EQ(kRNXPLXErr_Success, plx.Read(ctrl, buf, &size, 5000)) << i;
    got.append(buf, static_cast<size_t>(size));
  }
  EXPECT_EQ(sent, got);
  printer().queuePacket(kSidXCtrl, Bytes("still"), 1);
  size = sizeof(buf);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Read(xctrl, buf, &size, 5000));
  EXPECT_EQ("still", std::string(buf, static_cast<size_t>(size)));
}

// A printer that reports its status every 300 ms on its own: a status read
// gets the latest report, and a later read sees the report change.
TEST_F(VRD4Link, PeriodicUnsolicitedStatus) {
  const std::vector<uint8_t> idle = VRD4Printer::statusReport(Bytes("ST:IDLE;"));
  const std::vector<uint8_t> busy = VRD4Printer::statusReport(Bytes("ST:BUSY;"));
  printer().setPeriodicStatus(Bytes("ST:IDLE;"), 300ms);
  auto status = [&] {
    char buf[256];
    int32_t size = sizeof(buf);
    EXPECT_EQ(kRNXPLXErr_Success, plx.Status(ctrl, buf, &size, 5000));
    return std::vector<uint8_t>(buf, buf + std::max(size, 0));
  };
  EXPECT_EQ(idle, status());
  printer().setPeriodicStatus(Bytes("ST:BUSY;"), 300ms);
  EXPECT_TRUE(printer().waitFor([&] { return status() == busy; }, 10s));
  EXPECT_GE(printer().statusReportsSent(), 2u);
  // Reports between packets do not disturb the data channels.
  printer().queuePacket(kSidCtrl, Bytes("reply"), 1);
  char buf[64];
  int32_t size = sizeof(buf);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Read(ctrl, buf, &size, 5000));
  EXPECT_EQ("reply", std::string(buf, static_cast<size_t>(size)));
}

// The host sends nothing when it closes a VRD4 link: the next open on the
// same device enters again, fills again, and the job goes on.
TEST_F(VRD4Link, ReopenOnTheSameDevice) {
  int32_t size = 5;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Write(ctrl, "first", &size, -1));
  plx.Close();
  EXPECT_EQ(vrd4printer::Mode::VRD4, printer().mode());   // nothing told it otherwise
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(kRNXPLXErr_Success, plx.Open(false, -1));
    ASSERT_EQ(kRNXPLXErr_Success, plx.OpenChannel(&ctrl, "ZORVA-CTRL", false, -1));
    size = 4;
    ASSERT_EQ(kRNXPLXErr_Success, plx.Write(ctrl, "more", &size, -1));
    EXPECT_EQ(kDDSSize, printer().ddsBytes());
    ASSERT_NO_FATAL_FAILURE(WaitForStartUpDrain());
    printer().queuePacket(kSidCtrl, Bytes("ok"), 1);
    char buf[16];
    size = sizeof(buf);
    ASSERT_EQ(kRNXPLXErr_Success, plx.Read(ctrl, buf, &size, 5000));
    EXPECT_EQ("ok", std::string(buf, static_cast<size_t>(size)));
    plx.Close();
  }
  EXPECT_EQ(3u, printer().entryCount());
  EXPECT_EQ(Bytes("firstmoremore"), printer().channel(kSidCtrl).data);
  EXPECT_EQ(0u, printer().protocolErrors()) << ::testing::PrintToString(printer().violations());
}

}  // namespace
