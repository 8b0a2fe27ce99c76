// The backend under a private CUPS scheduler, against the scripted client
// library: the scheduler's device listing, a raw job delivered from the
// spool file, a failed job, and a job cancelled while it is being written.
#include <gtest/gtest.h>

#include <random>

#include "BackendProcess.h"
#include "CupsScheduler.h"

namespace {

const char kAddress[] = "zorvaUSB://ZORVA/LP-40?serial=A1";

class CupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mOptions.backend = ZORVAUSB_PROGRAM;
    mOptions.library = SCRIPTED_LIBRARY;
    Script("SCRIPT_LOG", Path("calls"));
    Script("SCRIPT_OUT", Path("delivered"));
  }

  std::string Path(const std::string& name) const { return mCups.Dir() + "/" + name; }
  void Script(const std::string& name, const std::string& value) {
    mOptions.env.emplace_back(name, value);
  }
  std::string Calls() const { return BackendProcess::ReadFile(Path("calls")); }

  void StartWithQueue() {
    ASSERT_TRUE(mCups.Start(mOptions)) << mCups.Error();
    ASSERT_EQ(0, mCups.Client({"lpadmin", "-p", "Q", "-v", kAddress, "-E", "-o",
                               "printer-error-policy=abort-job"}))
        << mCups.ErrorLog();
  }
  // Submits a raw job of `size` bytes; returns its data.
  std::string Print(size_t size) {
    std::string data(size, '\0');
    std::mt19937 random(3);
    for (auto& byte : data) byte = static_cast<char>(random());
    BackendProcess::WriteFile(Path("job"), data);
    std::string out;
    EXPECT_EQ(0, mCups.Client({"lp", "-d", "Q", "-o", "raw", Path("job")}, &out)) << out;
    return data;
  }

  CupsScheduler mCups;
  CupsScheduler::Options mOptions;
};

TEST_F(CupsTest, SchedulerListsTheDevices) {
  BackendProcess::WriteFile(Path("devices"), std::string(kAddress) + "\tLP-40\n" +
                                                 "zorvaUSB://ZORVA/LP%2050?serial=B2\tLP 50\n");
  Script("SCRIPT_DEVICES", Path("devices"));
  ASSERT_TRUE(mCups.Start(mOptions)) << mCups.Error();
  std::string out;
  ASSERT_EQ(0, mCups.Client({"lpinfo", "-l", "-v"}, &out));
  EXPECT_NE(std::string::npos, out.find(std::string("uri = ") + kAddress)) << out;
  EXPECT_NE(std::string::npos, out.find("uri = zorvaUSB://ZORVA/LP%2050?serial=B2")) << out;
  EXPECT_NE(std::string::npos, out.find("make-and-model = ZORVA LP 50")) << out;
  EXPECT_NE(std::string::npos, out.find("info = ZORVA LP 50_USB")) << out;
  EXPECT_NE(std::string::npos, out.find("class = direct")) << out;
}

TEST_F(CupsTest, RawJobIsDelivered) {
  StartWithQueue();
  std::string data = Print(100000);
  ASSERT_TRUE(mCups.WaitIdle("Q", 20000)) << mCups.ErrorLog();
  EXPECT_EQ(data, BackendProcess::ReadFile(Path("delivered")));
  EXPECT_NE(std::string::npos, Calls().find(std::string("Open ") + kAddress));
}

// A job that cannot be delivered fails in the scheduler's view, which logs
// the backend's reason as an error of the job.
TEST_F(CupsTest, UndeliveredJobFails) {
  Script("SCRIPT_WRITE_FAIL_AT", "2");
  StartWithQueue();
  Print(200000);
  ASSERT_TRUE(mCups.WaitIdle("Q", 20000)) << mCups.ErrorLog();
  const std::string line =
      "] [Job 1] The printer did not take the job: write error code -99 after 8192 bytes";
  EXPECT_TRUE(BackendProcess::WaitForText(mCups.Dir() + "/log/error_log", line, 10000))
      << mCups.ErrorLog();
  const std::string log = mCups.ErrorLog();
  EXPECT_NE(std::string::npos, log.find("Backend returned status 1 (failed)"));
  const size_t said = log.find(line);
  ASSERT_NE(std::string::npos, said) << log;
  EXPECT_EQ('E', log[log.rfind('\n', said) + 1]) << "not logged as an error";
}

// cancel sends the backend SIGTERM; its monitor cancels the blocked write.
TEST_F(CupsTest, CancelStopsTheJob) {
  Script("SCRIPT_WRITE_BLOCK_AT", "1");
  StartWithQueue();
  Print(100000);
  ASSERT_TRUE(BackendProcess::WaitForText(Path("calls"), "Write blocked", 20000))
      << mCups.ErrorLog();
  ASSERT_EQ(0, mCups.Client({"cancel", "-a", "Q"}));
  ASSERT_TRUE(mCups.WaitIdle("Q", 20000));
  ASSERT_TRUE(BackendProcess::WaitForText(Path("calls"), "Release", 10000)) << Calls();
  EXPECT_NE(std::string::npos, Calls().find("Cancel device\nWrite 8192 0 -> -6\n"
                                            "CloseChannel channel -1\nClose device\nRelease\n"));
  EXPECT_EQ("", BackendProcess::ReadFile(Path("delivered")));
}

}  // namespace
