// The print service's device search in-process, on emulated devices: a
// search for a printer that is not there waits up to its time-out, and the
// requests of other clients do not wait with it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "DaemonTestbed.h"
#include "OBRIUDPrint.h"
#include "OBRIUDRecords.h"
#include "usbemu/Testbed.h"

namespace {

using harness::Eventually;
using harness::PrinterURI;
using usbemu::DeviceSpec;

// Open and status requests for a printer that comes late: while their
// search waits, a cancel and a close of other clients go through; once the
// printer is there, the request is served.
TEST(PrintLookup, AnAbsentPrinterHoldsUpNoOtherRequest) {
  usbemu::Testbed bed;
  usbemu::Device& present = bed.add(DeviceSpec::printer("Model P", "P1", "PJL"));
  std::string presentURI = PrinterURI("Model P", "P1");
  OBRIUDPrint print;

  struct Case {
    const char* serial;
    // Runs the request for `uri`; leaves a handle to close in `*handle`.
    std::function<OBRI_Err(OBRIUDPrint&, std::string& uri, OBRIUDCmdBase** handle)> request;
    OBRI_Err result;
  };
  const Case cases[] = {
      {"L1",
       [](OBRIUDPrint& p, std::string& uri, OBRIUDCmdBase** handle) {
         OBRIUDOpenChInData open = {};
         open.device.deviceURI = &uri[0];
         open.channel = kOBRIOpenCh_Direct;
         open.timeout = 5000;
         OBRIUDOpenChOutData opened = {};
         OBRI_Err err = p.OpenChannel(&open, &opened);
         *handle = opened.cmdHandle;
         return err;
       },
       0},
      {"L2",
       [](OBRIUDPrint& p, std::string& uri, OBRIUDCmdBase**) {
         OBRIUDGetStatusInData status = {};
         status.device.deviceURI = &uri[0];
         status.timeout = 5000;
         OBRIUDGetStatusOutData reply = {};
         return p.GetStatus(&status, &reply);
       },
       -1},  // a direct printer has no status
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    std::string lateURI = PrinterURI("Model L", c.serial);
    OBRIUDCmdBase* handle = nullptr;
    present.clearControlLog();
    auto slow = std::async(std::launch::async, [&] { return c.request(print, lateURI, &handle); });
    // The search is under way once it has asked the present printer who it is.
    ASSERT_TRUE(Eventually([&] { return !present.controlLog().empty(); }));

    OBRIUDCancelInData cancel = {};
    cancel.device.deviceURI = &presentURI[0];
    EXPECT_EQ(0, print.Cancel(&cancel));
    OBRIUDCloseChInData close = {nullptr};
    EXPECT_EQ(0, print.CloseChannel(&close));
    EXPECT_EQ(std::future_status::timeout, slow.wait_for(std::chrono::seconds(0)))
        << "the other requests waited for the search";

    bed.add(DeviceSpec::printer("Model L", c.serial, "PJL"));
    ASSERT_EQ(std::future_status::ready, slow.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(c.result, slow.get());
    OBRIUDCloseChInData done = {handle};
    EXPECT_EQ(0, print.CloseChannel(&done));
  }
}

}  // namespace
