// The whole listing road: a private CUPS scheduler runs the backend, which
// loads the client library stand-in, which asks the real daemon's search
// service, which finds the emulated printers. The scheduler runs in the
// daemon's mount namespace, so both see the same sockets and library path.
#include <gtest/gtest.h>

#include "BackendProcess.h"
#include "CupsScheduler.h"
#include "PortholdRun.h"
#include "usbemu/Testbed.h"

namespace {

using usbemu::DeviceSpec;

class CupsDaemonTest : public ::testing::Test {
 protected:
  void StartAll() {
    harness::PortholdRun::Options options;
    for (const auto& item : mBed.environment())
      options.env.push_back(item.first + "=" + item.second);
    ASSERT_TRUE(mDaemon.Start(options)) << mDaemon.Error();
    ASSERT_TRUE(mDaemon.WaitForSocket(harness::kSearchSocket, 10000)) << mDaemon.Output();
    CupsScheduler::Options cups;
    cups.backend = ZORVAUSB_PROGRAM;
    cups.library = STANDIN_LIBRARY;
    cups.namespaceOf = mDaemon.Pid();
    ASSERT_TRUE(mCups.Start(cups)) << mCups.Error();
  }
  void TearDown() override {
    mCups.Stop();
    mDaemon.Stop();
  }

  // The "direct" lines of lpinfo -v.
  std::string Listing() {
    std::string out;
    EXPECT_EQ(0, mCups.Client({"lpinfo", "-v"}, &out)) << mCups.ErrorLog();
    return out;
  }

  usbemu::Testbed mBed;  // outlives the daemon
  harness::PortholdRun mDaemon;
  CupsScheduler mCups;
};

// A scanner has no model name and is not offered as a printer.
TEST_F(CupsDaemonTest, SchedulerListsEachAttachedPrinter) {
  mBed.add(DeviceSpec::printer("LP-40", "A1", "VKSLABEL"));
  mBed.add(DeviceSpec::scanner(0x0201));
  mBed.add(DeviceSpec::printer("Model X", "S123", "PJL"));
  StartAll();
  std::string listing = Listing();
  EXPECT_EQ(std::string::npos, listing.find("zorvaUSBScanner://")) << listing;
  EXPECT_NE(std::string::npos, listing.find("direct zorvaUSB://ZORVA/LP-40?serial=A1\n"))
      << listing << mCups.ErrorLog();
  EXPECT_NE(std::string::npos, listing.find("direct zorvaUSB://ZORVA/Model%20X?serial=S123\n"))
      << listing;
}

TEST_F(CupsDaemonTest, NothingAttachedListsNoDevice) {
  StartAll();
  EXPECT_EQ(std::string::npos, Listing().find("zorvaUSB://"));
}

// A job for a printer that offers no label channel reaches the daemon's
// print service through the stand-in and fails with the daemon's code.
TEST_F(CupsDaemonTest, JobForPrinterWithoutLabelChannelFails) {
  mBed.add(DeviceSpec::printer("Model X", "S123", "PJL"));
  StartAll();
  ASSERT_EQ(0, mCups.Client({"lpadmin", "-p", "Q", "-v", "zorvaUSB://ZORVA/Model%20X?serial=S123",
                             "-E", "-o", "printer-error-policy=abort-job"}));
  BackendProcess::WriteFile(mCups.Dir() + "/job", "label data");
  ASSERT_EQ(0, mCups.Client({"lp", "-d", "Q", "-o", "raw", mCups.Dir() + "/job"}));
  ASSERT_TRUE(mCups.WaitIdle("Q", 30000)) << mCups.ErrorLog();
  std::string log = mCups.ErrorLog();
  EXPECT_NE(std::string::npos, log.find("Unable to open device error code -3")) << log;
  EXPECT_NE(std::string::npos, log.find("Backend returned status 1 (failed)"));
}

}  // namespace
