// The link adapter on a real USB access object, and what the packet link
// does differently by interface and device: the vendor interface's control
// packets and Exit transaction, a VRD4-capable printer's raw exit sequence,
// and a bulk transfer that never completes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "RNXPLX/PLX/XPLXLM.h"
#include "RNXPLX/RNXPLX.h"
#include "RNXPLX/USBCommunicationManager.h"
#include "d4printer/D4PrinterModel.h"
#include "usbemu/SinkModel.h"
#include "usbemu/Testbed.h"

using namespace std::chrono_literals;
using d4printer::D4PrinterModel;
using usbemu::DeviceSpec;

namespace {

const char kCtrl[] = "ZORVA-CTRL";
const char kData[] = "ZORVA-DATA";

// Closes and ends the facade however the test leaves it.
struct Link {
  RNXPLX plx;
  explicit Link(const char* address) { EXPECT_EQ(kRNXPLXErr_Success, plx.Initialize(address)); }
  ~Link() {
    plx.Close();
    plx.Terminate();
  }
};

// A plain printer on the emulated bus, opened, behind a link adapter.
struct SinkAdapter {
  usbemu::Testbed bed;
  usbemu::Device& device;
  USBCommunicationManager usb;
  XPLXLM adapter{&usb};
  explicit SinkAdapter(const std::string& serial)
      : device(bed.add(DeviceSpec::printer("Sink", serial, "PJL"))) {
    EXPECT_EQ(kRNXPLXErr_Success, usb.initialize(("zorvaUSB://ZORVA/Sink?serial=" + serial).c_str()));
    EXPECT_EQ(kRNXPLXErr_Success, usb.openLibusb(true, kLibusbOpenDefault, -1));
  }
  ~SinkAdapter() { usb.closeLibusb(); }
};

TEST(LinkAdapter, TransfersAndFacts) {
  SinkAdapter sink("S1");
  usbemu::Device& device = sink.device;
  XPLXLM& adapter = sink.adapter;
  EXPECT_FALSE(adapter.IsUSBVendorClass());
  EXPECT_FALSE(adapter.IsNeedD4ExitCommand());
  EXPECT_FALSE(adapter.IsVRD4());
  EXPECT_EQ(0, adapter.CheckBusTimeout());

  long size = 3;
  EXPECT_EQ(kRNXPLXErr_Success, adapter.Write("abc", &size));
  EXPECT_EQ(3, size);
  EXPECT_EQ(3u, device.modelAs<usbemu::SinkModel>().received());
  size = 1;
  EXPECT_EQ(kRNXPLXErr_Timeout, adapter.Write(nullptr, &size));
  EXPECT_EQ(0, size);

  char buf[16];
  size = sizeof(buf);
  EXPECT_EQ(kRNXPLXErr_Success, adapter.Read(buf, &size));   // nothing there: an empty success
  EXPECT_EQ(0, size);
  device.modelAs<usbemu::SinkModel>().queueIn("xyz");
  size = sizeof(buf);
  EXPECT_EQ(kRNXPLXErr_Success, adapter.Read(buf, &size));
  EXPECT_EQ("xyz", std::string(buf, static_cast<size_t>(size)));
  EXPECT_EQ(0, adapter.CheckBusTimeout());

  XPLXLM none(nullptr);
  EXPECT_FALSE(none.IsUSBVendorClass());
  EXPECT_EQ(0u, none.GetVRD4DDSSize());
  EXPECT_EQ(kRNXPLXErr_Success, none.KillIO());
}

// KillIO, and KillWrite too, end a write the device does not complete at
// once, rather than at the transfer's own time-out, and the write reports
// what it moved; the device is not reset. KillWrite leaves a read in flight
// alone, which KillIO ends as well.
TEST(LinkAdapter, KillIOEndsAHungTransfer) {
  const struct {
    const char* what;
    RNXPLXErr (XPLXLM::*kill)();
  } kills[] = {{"KillIO", &XPLXLM::KillIO}, {"KillWrite", &XPLXLM::KillWrite}};
  for (const auto& k : kills) {
    SCOPED_TRACE(k.what);
    SinkAdapter sink("S2");
    usbemu::Device& device = sink.device;
    XPLXLM& adapter = sink.adapter;
    EXPECT_EQ(kRNXPLXErr_Success, (adapter.*k.kill)());   // nothing in flight
    device.setUnanswered(0x01, true);
    const auto start = std::chrono::steady_clock::now();
    auto hung = std::async(std::launch::async, [&] {
      long size = 3;
      const RNXPLXErr err = adapter.Write("abc", &size);
      return std::make_pair(err, size);
    });
    // Until the transfer is in flight there is nothing to cancel.
    while (hung.wait_for(10ms) != std::future_status::ready) (adapter.*k.kill)();
    const std::pair<RNXPLXErr, long> result = hung.get();
    EXPECT_EQ(kRNXPLXErr_Cancel, result.first);
    EXPECT_EQ(0, result.second);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);   // the transfer's own time-out is 10 s
    for (const usbemu::ControlRecord& c : device.controlLog()) EXPECT_NE(0x21, c.setup.bmRequestType);
    device.setUnanswered(0x01, false);
    long size = 3;
    EXPECT_EQ(kRNXPLXErr_Success, adapter.Write("def", &size));
  }
}

// A write's cancel does not end the read that waits meanwhile.
TEST(LinkAdapter, KillWriteLeavesAReadInFlight) {
  SinkAdapter sink("S3");
  usbemu::Device& device = sink.device;
  XPLXLM& adapter = sink.adapter;
  device.setUnanswered(0x82, true);
  auto hung = std::async(std::launch::async, [&] {
    char buf[64];
    long size = sizeof(buf);
    return adapter.Read(buf, &size);
  });
  EXPECT_TRUE(device.waitInFlight(0x82, 1, 10s));   // the cancels below find it waiting
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(kRNXPLXErr_Success, adapter.KillWrite());
    if (hung.wait_for(10ms) == std::future_status::ready) {
      ADD_FAILURE() << "the read ended";
      break;
    }
  }
  while (hung.wait_for(10ms) != std::future_status::ready) adapter.KillIO();
  EXPECT_EQ(kRNXPLXErr_Cancel, hung.get());
  device.setUnanswered(0x82, false);
}

// On the vendor utility interface the control channel asks for large
// packets, and closing sends the IEEE 1284.4 Exit transaction.
TEST(LinkVariants, VendorInterface) {
  usbemu::Testbed bed;
  auto model = std::make_shared<D4PrinterModel>();
  DeviceSpec profile = DeviceSpec::printer("MFP", "M1", "PJL,D4");
  profile.config().interfaces = {DeviceSpec::utilityInterface(0x03, 0x84), DeviceSpec::printerInterface(0x01, 0x82)};
  usbemu::Device& device = bed.add(profile, model);
  Link link("zorvaUSB://ZORVA/MFP?serial=M1");
  ASSERT_EQ(kRNXPLXErr_Success, link.plx.Open(false, -1));
  EXPECT_TRUE(device.claimed(0));
  EXPECT_FALSE(device.claimed(1));
  void* ctrl = nullptr;
  ASSERT_EQ(kRNXPLXErr_Success, link.plx.OpenChannel(&ctrl, kCtrl, false, -1));
  int32_t w = 0, r = 0;
  ASSERT_EQ(kRNXPLXErr_Success, link.plx.GetPacketSize(ctrl, &w, &r));
  EXPECT_EQ(16378, w);
  EXPECT_EQ(4096, r);   // the printer's largest packet towards the host
  link.plx.Close();
  EXPECT_EQ(1u, model->printer().exitCount());
  EXPECT_FALSE(model->printer().rawExitSeen());
}

// A VRD4-capable printer: the vendor path runs the VRD4 engine (tested in
// tests/vrd4), which sends nothing before the first write; the printer path
// runs IEEE 1284.4 and ends with the raw exit sequence instead of the Exit
// transaction.
TEST(LinkVariants, VRD4CapablePrinter) {
  usbemu::Testbed bed;
  auto model = std::make_shared<D4PrinterModel>();
  usbemu::Device& device = bed.add(DeviceSpec::printer("V4", "V1", "VRD4,D4"), model);
  Link link("zorvaUSB://ZORVA/V4?serial=V1");
  ASSERT_EQ(kRNXPLXErr_Success, link.plx.Open(false, -1));
  link.plx.Close();
  EXPECT_FALSE(device.claimed(0));
  EXPECT_FALSE(model->printer().entered());

  ASSERT_EQ(kRNXPLXErr_Success, link.plx.Open(true, -1));
  void* data = nullptr;
  ASSERT_EQ(kRNXPLXErr_Success, link.plx.OpenChannel(&data, kData, true, -1));
  int32_t size = 4;
  EXPECT_EQ(kRNXPLXErr_Success, link.plx.Write(data, "job!", &size, -1));
  link.plx.Close();
  EXPECT_TRUE(model->printer().rawExitSeen());
  EXPECT_EQ(0u, model->printer().exitCount());
  EXPECT_FALSE(model->printer().channel(kData).open);
}

// A bulk OUT that the device never completes: the write fails once the
// transfer's time-out has passed, the link stays failed, and close ends.
TEST(LinkVariants, HungTransferFailsTheLink) {
  usbemu::Testbed bed;
  auto model = std::make_shared<D4PrinterModel>();
  usbemu::Device& device = bed.add(DeviceSpec::printer("D4", "H1", "D4"), model);
  Link link("zorvaUSB://ZORVA/D4?serial=H1");
  ASSERT_EQ(kRNXPLXErr_Success, link.plx.Open(true, -1));
  void* data = nullptr;
  ASSERT_EQ(kRNXPLXErr_Success, link.plx.OpenChannel(&data, kData, true, -1));
  device.setUnanswered(0x01, true);
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> job(100000, 'j');
  int32_t size = static_cast<int32_t>(job.size());
  EXPECT_EQ(kRNXPLXErr_Other, link.plx.Write(data, job.data(), &size, 60000));
  EXPECT_EQ(0, size);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  device.setUnanswered(0x01, false);
  size = 1;
  EXPECT_EQ(kRNXPLXErr_Other, link.plx.Write(data, "x", &size, -1));
  link.plx.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
}

}  // namespace
