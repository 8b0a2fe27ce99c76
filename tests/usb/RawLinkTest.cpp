// Raw links over emulated devices on the real libusb: open and claim, data
// both ways, time-outs, cancel, unplug.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RNXPLX/USBCommunicationManager.h"
#include "UsbTestSupport.h"
#include "testdata/TestPattern.h"
#include "usbemu/Testbed.h"

using namespace std::chrono_literals;
using usbemu::DeviceSpec;
using usbemu::SinkModel;
using usbtest::DeviceList;
using usbtest::RawLink;
using usbtest::printerAddress;
using usbtest::scannerAddress;

namespace {

// Long enough for any bounded wait of the code under test.
constexpr auto kBound = 20s;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) { return testdata::Pattern<uint8_t>(size, seed); }

// A multifunction printer (utility 0, printer 1, scanner 2), a scanner, and
// a printer whose interface a kernel driver holds.
class RawLinks : public ::testing::Test {
 protected:
  RawLinks() {
    DeviceSpec mfp = DeviceSpec::printer("Model 500 Pro", "SN 0001", "PJL,D4", 0x0101);
    mfp.config().interfaces = {DeviceSpec::utilityInterface(0x03, 0x84), DeviceSpec::printerInterface(0x01, 0x82),
                               DeviceSpec::scannerInterface(0x05, 0x86)};
    mfp.configs[0].interfaces[0].kernelDriverBound = false;
    multifunction = &bed.add(mfp);
    scanner = &bed.add(DeviceSpec::scanner(0x0201));
    DeviceSpec held = DeviceSpec::printer("Model 300", "KD1", "PJL", 0x0103);
    held.config().interfaces[0].kernelDriverBound = true;
    kernelHeld = &bed.add(held);
  }

  SinkModel& sink(usbemu::Device* device) { return device->modelAs<SinkModel>(); }

  const std::string mfpAddress = printerAddress("Model 500 Pro", "SN 0001");
  const std::string heldAddress = printerAddress("Model 300", "KD1");
  usbemu::Testbed bed;
  usbemu::Device* multifunction;
  usbemu::Device* scanner;
  usbemu::Device* kernelHeld;
};

struct ClaimCase {
  LMOpenOpt type;
  uint8_t interface;
  uint8_t outEndpoint;
};

TEST_F(RawLinks, OpenClaimsTheInterfaceOfTheType) {
  const ClaimCase cases[] = {
      {kLMOpenOpt_Printer, 1, 0x01}, {kLMOpenOpt_Scanner, 2, 0x05}, {kLMOpenOpt_Utility, 0, 0x03}};
  for (const ClaimCase& c : cases) {
    RawLink link(mfpAddress, c.type);
    ASSERT_EQ(kRNXPLXErr_Success, link.opened) << c.type;
    for (uint8_t intf = 0; intf < 3; ++intf) EXPECT_EQ(intf == c.interface, multifunction->claimed(intf)) << c.type;
    const char byte = 'x';
    int32_t size = 1;
    ASSERT_EQ(kRNXPLXErr_Success, link.write(&byte, &size));
    EXPECT_EQ(1u, sink(multifunction).receivedOn(c.outEndpoint));
    sink(multifunction).clear();
    EXPECT_EQ(kRNXPLXErr_Success, link.close());
    EXPECT_FALSE(multifunction->claimed(c.interface));
  }
  RawLink scan(scannerAddress(*scanner), kLMOpenOpt_Scanner);
  ASSERT_EQ(kRNXPLXErr_Success, scan.opened);
  EXPECT_TRUE(scanner->claimed(0));
}

// Two raw links of one facade on two interfaces of one device at once.
TEST_F(RawLinks, PrinterAndScannerLinksAtOnce) {
  RNXPLX plx;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Initialize(mfpAddress.c_str()));
  void* print = nullptr;
  void* scan = nullptr;
  ASSERT_EQ(kRNXPLXErr_Success, plx.LMOpen(&print, kLMOpenOpt_Printer, -1));
  ASSERT_EQ(kRNXPLXErr_Success, plx.LMOpen(&scan, kLMOpenOpt_Scanner, -1));
  EXPECT_TRUE(multifunction->claimed(1));
  EXPECT_TRUE(multifunction->claimed(2));
  EXPECT_EQ(kRNXPLXErr_Success, plx.LMClose(scan));
  EXPECT_EQ(kRNXPLXErr_Success, plx.LMClose(print));
}

// A search runs on a context of its own: an open link does not hide its device.
TEST_F(RawLinks, SearchWhileALinkIsOpen) {
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  DeviceList list;
  EXPECT_EQ(3u, list.records.size());
  EXPECT_NE(nullptr, list.find(mfpAddress));
  EXPECT_TRUE(multifunction->claimed(1));
}

TEST_F(RawLinks, OpenFailuresLeaveNothingBehind) {
  struct Case {
    std::string address;
    LMOpenOpt type;
    RNXPLXErr result;
  } cases[] = {
      {printerAddress("Model 500 Pro", "other serial"), kLMOpenOpt_Printer, kRNXPLXErr_NoDevice},
      {printerAddress("Other Model", "SN 0001"), kLMOpenOpt_Printer, kRNXPLXErr_NoDevice},
      {heldAddress, kLMOpenOpt_Utility, kRNXPLXErr_NoDevice},            // no utility interface
      {scannerAddress(*scanner), kLMOpenOpt_Printer, kRNXPLXErr_NoDevice},
      {"zorvaUSBScanner://ZORVA/513?serial=99", kLMOpenOpt_Scanner, kRNXPLXErr_NoDevice},
      {"http://ZORVA/M?serial=1", kLMOpenOpt_Printer, kRNXPLXErr_InvalidParam},
      {"zorvaUSB://OTHER/M?serial=1", kLMOpenOpt_Printer, kRNXPLXErr_Other},
  };
  for (const Case& c : cases) {
    RawLink link(c.address, c.type);
    EXPECT_EQ(c.result, link.opened) << c.address;
    EXPECT_EQ(nullptr, link.handle) << c.address;
  }
  for (uint8_t intf = 0; intf < 3; ++intf) EXPECT_FALSE(multifunction->claimed(intf));
  EXPECT_FALSE(scanner->claimed(0));
  EXPECT_FALSE(kernelHeld->claimed(0));
  EXPECT_TRUE(kernelHeld->kernelDriverBound(0));
}

TEST_F(RawLinks, BoundKernelDriverIsDetachedAndGivenBack) {
  ASSERT_TRUE(kernelHeld->kernelDriverBound(0));
  RawLink link(heldAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  EXPECT_FALSE(kernelHeld->kernelDriverBound(0));
  EXPECT_TRUE(kernelHeld->claimed(0));
  link.close();
  EXPECT_TRUE(kernelHeld->kernelDriverBound(0));
  EXPECT_FALSE(kernelHeld->claimed(0));
}

TEST_F(RawLinks, FourMiBArriveByteExact) {
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  const std::vector<uint8_t> data = pattern(4 << 20, 7);
  // One big transfer, then the same again in odd-sized pieces.
  int32_t size = static_cast<int32_t>(data.size());
  ASSERT_EQ(kRNXPLXErr_Success, link.write(data.data(), &size));
  EXPECT_EQ(static_cast<int32_t>(data.size()), size);
  for (size_t at = 0; at < data.size();) {
    int32_t piece = static_cast<int32_t>(std::min<size_t>(100003, data.size() - at));
    ASSERT_EQ(kRNXPLXErr_Success, link.write(data.data() + at, &piece));
    at += piece;
  }
  std::vector<uint8_t> twice = data;
  twice.insert(twice.end(), data.begin(), data.end());
  EXPECT_TRUE(sink(multifunction).data() == twice);
}

TEST_F(RawLinks, ReadReturnsWhatTheDeviceSent) {
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  const std::vector<uint8_t> reply = pattern(3000, 3);
  sink(multifunction).queueIn(reply);
  std::vector<uint8_t> buffer(8192);
  int32_t size = static_cast<int32_t>(buffer.size());
  ASSERT_EQ(kRNXPLXErr_Success, link.read(buffer.data(), &size));
  ASSERT_EQ(3000, size);
  buffer.resize(size);
  EXPECT_TRUE(buffer == reply);

  // With the device idle and answering at once, a read gets no bytes.
  size = 16;
  EXPECT_EQ(kRNXPLXErr_Success, link.read(buffer.data(), &size));
  EXPECT_EQ(0, size);
}

TEST_F(RawLinks, UnansweredReadEndsAtItsTimeOut) {
  multifunction->setIdleIn(usbemu::IdleIn::Pending);
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  char buffer[64];
  for (int32_t timeout : {0, 150}) {
    int32_t size = sizeof(buffer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kRNXPLXErr_Timeout, link.read(buffer, &size, timeout)) << timeout;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
    EXPECT_EQ(static_cast<int32_t>(sizeof(buffer)), size) << "a failed read keeps the size";
  }
  // The link stays usable after a time-out.
  sink(multifunction).queueIn("ok");
  int32_t size = sizeof(buffer);
  ASSERT_EQ(kRNXPLXErr_Success, link.read(buffer, &size, 2000));
  EXPECT_EQ("ok", std::string(buffer, size));
}

// A read larger than one URB (the usbfs offers no scatter-gather, so libusb
// splits it) whose first URB is answered and the rest left pending: when it
// times out or is cancelled, the bytes that did arrive are the caller's.
TEST_F(RawLinks, ReadEndedAfterPartOfItsDataReturnsThoseBytes) {
  const size_t kUrb = 16384;
  multifunction->setBulkScatterGather(false);
  multifunction->setIdleIn(usbemu::IdleIn::Pending);
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    const std::vector<uint8_t> arrived = pattern(kUrb, cancel ? 2 : 1);
    sink(multifunction).queueIn(std::string(arrived.begin(), arrived.end()));
    std::vector<uint8_t> buffer(4 * kUrb);
    int32_t size = static_cast<int32_t>(buffer.size());
    RNXPLXErr result;
    if (cancel) {
      auto reader = std::async(std::launch::async, [&] {
        return link.read(buffer.data(), &size, USBCommunicationManager::kNoTimeLimit);
      });
      ASSERT_TRUE(multifunction->waitInFlight(0x82, 3, kBound)) << "the later URBs wait";
      EXPECT_EQ(kRNXPLXErr_Success, link.plx.LMCancel(link.handle));
      ASSERT_EQ(std::future_status::ready, reader.wait_for(kBound));
      result = reader.get();
    } else {
      result = link.read(buffer.data(), &size, 300);
    }
    EXPECT_EQ(cancel ? kRNXPLXErr_Cancel : kRNXPLXErr_Timeout, result);
    ASSERT_EQ(static_cast<int32_t>(kUrb), size);
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), buffer.begin()));
  }
}

// A write that times out part way reports the bytes that went out.
TEST_F(RawLinks, TimedOutWriteReportsBytesSent) {
  multifunction->setDrainRate(100000);
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  const std::vector<uint8_t> data = pattern(100000, 1);
  int32_t size = static_cast<int32_t>(data.size());
  EXPECT_EQ(kRNXPLXErr_Timeout, link.write(data.data(), &size, 300));
  EXPECT_GT(size, 0);
  EXPECT_LT(size, static_cast<int32_t>(data.size()));
}

TEST_F(RawLinks, CancelFromAnotherThreadEndsBlockedTransfers) {
  multifunction->setIdleIn(usbemu::IdleIn::Pending);
  multifunction->setUnanswered(0x01, true);
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);

  char in[64];
  int32_t inSize = sizeof(in);
  const std::vector<uint8_t> out = pattern(4096, 9);
  int32_t outSize = static_cast<int32_t>(out.size());
  auto reader = std::async(std::launch::async, [&] { return link.read(in, &inSize, USBCommunicationManager::kNoTimeLimit); });
  auto writer = std::async(std::launch::async, [&] { return link.write(out.data(), &outSize, USBCommunicationManager::kNoTimeLimit); });
  ASSERT_TRUE(multifunction->waitInFlight(0x82, 1, kBound));
  ASSERT_TRUE(multifunction->waitInFlight(0x01, 1, kBound));

  EXPECT_EQ(kRNXPLXErr_Success, link.plx.LMCancel(link.handle));
  ASSERT_EQ(std::future_status::ready, reader.wait_for(kBound));
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kBound));
  EXPECT_EQ(kRNXPLXErr_Cancel, reader.get());
  EXPECT_EQ(kRNXPLXErr_Cancel, writer.get());
  EXPECT_EQ(0, outSize);
  EXPECT_EQ(1u, multifunction->softResets());

  // Nothing in flight: the cancel still resets the printer.
  EXPECT_EQ(kRNXPLXErr_Success, link.plx.LMCancel(link.handle));
  EXPECT_EQ(2u, multifunction->softResets());
  bool resetOnPrinterInterface = false;
  for (const usbemu::ControlRecord& r : multifunction->controlLog())
    if (r.setup.bmRequestType == 0x21 && r.setup.bRequest == 2 && r.setup.wIndex == 1) resetOnPrinterInterface = true;
  EXPECT_TRUE(resetOnPrinterInterface);
}

// A failed transfer clears the endpoint's halt, so the next one goes through.
TEST_F(RawLinks, StalledEndpointIsClearedForTheNextTransfer) {
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  multifunction->stall(0x01);
  const char data[] = "after stall";
  int32_t size = sizeof(data);
  EXPECT_EQ(kRNXPLXErr_Other, link.write(data, &size));
  EXPECT_EQ(0, size);
  size = sizeof(data);
  ASSERT_EQ(kRNXPLXErr_Success, link.write(data, &size));
  EXPECT_EQ(static_cast<int32_t>(sizeof(data)), size);
  EXPECT_EQ(sizeof(data), sink(multifunction).received());
}

// Writers on two threads share one link: each transfer arrives whole.
TEST_F(RawLinks, ConcurrentWritersDoNotMixTransfers) {
  multifunction->setDrainRate(20000000);
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  constexpr size_t kBlock = 65536;
  const std::vector<uint8_t> a(kBlock, 'A'), b(kBlock, 'B');
  auto writeAll = [&](const std::vector<uint8_t>& block) {
    for (int i = 0; i < 8; ++i) {
      int32_t size = static_cast<int32_t>(block.size());
      if (link.write(block.data(), &size) != kRNXPLXErr_Success || size != static_cast<int32_t>(kBlock)) return false;
    }
    return true;
  };
  auto first = std::async(std::launch::async, writeAll, std::cref(a));
  auto second = std::async(std::launch::async, writeAll, std::cref(b));
  ASSERT_EQ(std::future_status::ready, first.wait_for(kBound));
  ASSERT_EQ(std::future_status::ready, second.wait_for(kBound));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  const std::vector<uint8_t> got = sink(multifunction).data();
  ASSERT_EQ(16 * kBlock, got.size());
  for (size_t at = 0; at < got.size(); at += kBlock)
    EXPECT_EQ(std::vector<uint8_t>(kBlock, got[at]), std::vector<uint8_t>(got.begin() + at, got.begin() + at + kBlock))
        << "block at " << at;
}

TEST_F(RawLinks, UnplugMidTransferGivesNoDevice) {
  multifunction->setDrainRate(50000);
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  const std::vector<uint8_t> data = pattern(1 << 20, 5);
  int32_t size = static_cast<int32_t>(data.size());
  auto writer = std::async(std::launch::async, [&] { return link.write(data.data(), &size, USBCommunicationManager::kNoTimeLimit); });
  ASSERT_TRUE(multifunction->waitInFlight(0x01, 1, kBound));
  multifunction->unplug();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kBound));
  EXPECT_EQ(kRNXPLXErr_NoDevice, writer.get());
  EXPECT_LT(size, static_cast<int32_t>(data.size()));

  // Later transfers and a cancel end at once, and the device is no longer listed.
  char buffer[16];
  int32_t readSize = sizeof(buffer);
  EXPECT_NE(kRNXPLXErr_Success, link.read(buffer, &readSize, USBCommunicationManager::kNoTimeLimit));
  auto cancel = std::async(std::launch::async, [&] { return link.plx.LMCancel(link.handle); });
  ASSERT_EQ(std::future_status::ready, cancel.wait_for(kBound));
  EXPECT_NE(kRNXPLXErr_Success, cancel.get());
  EXPECT_EQ(kRNXPLXErr_Success, link.close());

  DeviceList list;
  EXPECT_EQ(nullptr, list.find(mfpAddress));
  EXPECT_NE(nullptr, list.find(heldAddress));
}

// A cancel that waits for a blocked read to end, while the device goes away
// under it (the cancel is accepted, but the read ends only at the unplug):
// both return within their bounds, and the cancel of a device that is gone
// reports a failure.
TEST_F(RawLinks, CancelOfAnUnpluggedDeviceDoesNotHang) {
  multifunction->setIdleIn(usbemu::IdleIn::Pending);
  multifunction->holdCancel(0x82, true);
  RawLink link(mfpAddress, kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  char buffer[16];
  int32_t size = sizeof(buffer);
  auto reader = std::async(std::launch::async, [&] { return link.read(buffer, &size, USBCommunicationManager::kNoTimeLimit); });
  ASSERT_TRUE(multifunction->waitInFlight(0x82, 1, kBound));
  auto cancel = std::async(std::launch::async, [&] { return link.plx.LMCancel(link.handle); });
  EXPECT_EQ(std::future_status::timeout, cancel.wait_for(300ms)) << "the cancel waits for the read to end";
  multifunction->unplug();
  ASSERT_EQ(std::future_status::ready, cancel.wait_for(kBound));
  ASSERT_EQ(std::future_status::ready, reader.wait_for(kBound));
  const RNXPLXErr read = reader.get();
  EXPECT_TRUE(read == kRNXPLXErr_NoDevice || read == kRNXPLXErr_Cancel) << read;
  EXPECT_EQ(kRNXPLXErr_Other, cancel.get());
}

// The chosen alternate setting is selected after the claim when it is not 0.
TEST(AlternateSetting, SelectedAfterClaim) {
  usbemu::Testbed bed;
  DeviceSpec profile = DeviceSpec::printer("Alt Printer", "ALT1");
  usbemu::AltSettingSpec unidirectional = profile.config().interfaces[0].altSettings[0];
  unidirectional.interfaceProtocol = 0x01;  // 7/1/1: not the bidirectional printer setting
  usbemu::AltSettingSpec bidirectional = profile.config().interfaces[0].altSettings[0];
  profile.config().interfaces[0].altSettings = {unidirectional, bidirectional};
  usbemu::Device& device = bed.add(profile);
  RawLink link(printerAddress("Alt Printer", "ALT1"), kLMOpenOpt_Printer);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  EXPECT_EQ(1, device.altSetting(0));
  auto* access = static_cast<USBCommunicationManager*>(link.handle);
  EXPECT_EQ(1, access->altSetting());
}

// The device facts (VRD4, DDS size, vendor interface) belong to the opened
// device, not to a same-named one examined before it.
TEST(DeviceFacts, ClearedForEachDeviceExamined) {
  usbemu::Testbed bed;
  // Same address, VRD4-capable, but no bulk IN: matches, then fails the endpoint check.
  DeviceSpec decoy = DeviceSpec::printer("Twin", "TW1", "VRD4", 0x0401);
  decoy.deviceId = "MFG:ZORVA;CMD:VRD4;MDL:Twin;DDS:100;";
  decoy.config().interfaces[0].altSettings[0].endpoints.pop_back();
  DeviceSpec target = DeviceSpec::printer("Twin", "TW1", "D4", 0x0402);
  target.config().interfaces.push_back(DeviceSpec::utilityInterface(0x03, 0x84));
  // Decoys on both sides, whatever order the bus lists them in.
  bed.add(decoy);
  usbemu::Device& device = bed.add(target);
  bed.add(decoy);

  RawLink link(printerAddress("Twin", "TW1"), kLMOpenOpt_Utility);
  ASSERT_EQ(kRNXPLXErr_Success, link.opened);
  EXPECT_TRUE(device.claimed(1));
  auto* access = static_cast<USBCommunicationManager*>(link.handle);
  EXPECT_FALSE(access->IsVRD4());
  EXPECT_EQ(0u, access->getVRD4DDSSize());
  EXPECT_FALSE(access->isNeedD4ExitCommand());
}

}  // namespace
