// The backend program run as the print system runs it, against a scripted
// client library: listing, options, job transfer, messages, exit statuses
// and cancel by SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "BackendProcess.h"

namespace {

const char kAddress[] = "zorvaUSB://ZORVA/LP-40?serial=A1";
const size_t kChunk = 8192;  // the backend's read and write size
const std::string kChunkText = std::to_string(kChunk);

class BackendRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = BackendProcess::MakeScratchDir();
    mOptions = BackendRunOptions();
    mOptions.library = SCRIPTED_LIBRARY;
    Script("SCRIPT_LOG", Path("calls"));
    Script("SCRIPT_OUT", Path("delivered"));
  }
  void TearDown() override { BackendProcess::RemoveDir(mDir); }

  std::string Path(const std::string& name) const { return mDir + "/" + name; }
  void Script(const std::string& name, const std::string& value) {
    mOptions.env.emplace_back(name, value);
  }
  // The scripted library's call log.
  std::string Calls() const { return BackendProcess::ReadFile(Path("calls")); }
  std::string Delivered() const { return BackendProcess::ReadFile(Path("delivered")); }

  int Run(std::vector<std::string> args) {
    mOptions.args = std::move(args);
    return RunBackend(ZORVAUSB_PROGRAM, mOptions, mDir, &mOut, &mErr);
  }
  // A job file of `size` bytes; count 7 names it, count 6 reads it on stdin.
  std::string JobFile(size_t size) {
    std::string data(size, '\0');
    std::mt19937 random(7);
    for (auto& byte : data) byte = static_cast<char>(random());
    BackendProcess::WriteFile(Path("job"), data);
    return data;
  }
  int RunJobFile() { return Run({kAddress, "1", "user", "title", "1", "", Path("job")}); }
  // Starts the job of the job file, waits until `file` holds `text`, then
  // sends SIGTERM; the exit status.
  int TerminateJobWhen(const std::string& file, const std::string& text) {
    mOptions.args = {kAddress, "1", "user", "title", "1", "", Path("job")};
    BackendProcess process(ZORVAUSB_PROGRAM, mOptions, mDir);
    EXPECT_TRUE(BackendProcess::WaitForText(Path(file), text, 10000));
    kill(process.Pid(), SIGTERM);
    int status = -1;
    EXPECT_TRUE(process.Wait(10000, status));
    mErr = process.Stderr();
    return status;
  }

  void Devices(const std::string& lines) {
    BackendProcess::WriteFile(Path("devices"), lines);
    Script("SCRIPT_DEVICES", Path("devices"));
  }

  std::string mDir;
  BackendRunOptions mOptions;
  std::string mOut, mErr;
};

// --- device listing -------------------------------------------------------

TEST_F(BackendRunTest, ListsEachDeviceWithItsAddress) {
  Devices("zorvaUSB://ZORVA/LP-40?serial=A1\tLP-40\n"
          "zorvaUSB://ZORVA/LP%2050?serial=B2\tLP 50\n");
  EXPECT_EQ(0, Run({"zorvaUSB"}));
  EXPECT_EQ("direct zorvaUSB://ZORVA/LP-40?serial=A1 \"ZORVA LP-40\" \"ZORVA LP-40_USB\"\n"
            "direct zorvaUSB://ZORVA/LP%2050?serial=B2 \"ZORVA LP 50\" \"ZORVA LP 50_USB\"\n",
            mOut);
  EXPECT_EQ("", mErr);
  EXPECT_EQ("Initialize 1\nStartSearchDevice 1 1 0 0\nCallback 2\nStopSearchDevice\nRelease\n",
            Calls());
}

TEST_F(BackendRunTest, ListingWithoutDevicesSaysSo) {
  Devices("");
  EXPECT_EQ(0, Run({"zorvaUSB"}));
  EXPECT_EQ(" Device not found!! \n", mOut);
}

// A device whose text could break or forge listing lines is skipped with a
// warning; a device without a model name is skipped silently.
TEST_F(BackendRunTest, ListingSkipsDevicesThatCannotBeListedSafely) {
  Devices("zorvaUSB://ZORVA/A?serial=1\tA\\\" \\\"B\n"
          "zorvaUSB://ZORVA/A?serial=2\tA\\nB\n"
          "zorvaUSB://ZORVA/A?serial=3\tA\\x07B\n"
          "zorvaUSB://ZORVA/A?serial=4\tA\\x7fB\n"
          "zorvaUSB://ZORVA/A B?serial=5\tAB\n"
          "zorvaUSB://ZORVA/A?serial=6\\nx\tAB\n"
          "zorvaUSB://ZORVA/A?serial=7\t-\n"
          "-\tNoAddress\n"
          "zorvaUSB://ZORVA/OK?serial=8\tOK\n");
  EXPECT_EQ(0, Run({"zorvaUSB"}));
  EXPECT_EQ("direct zorvaUSB://ZORVA/OK?serial=8 \"ZORVA OK\" \"ZORVA OK_USB\"\n", mOut);
  std::string warning =
      "**** WARNING **** : Device not listed: its address or model name holds a quote, blank "
      "or control character\n";
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += warning;
  EXPECT_EQ(expected, mErr);
}

TEST_F(BackendRunTest, ListingWithoutUsableLibraryListsNothing) {
  for (const char* library : {"", SCRIPTED_INCOMPLETE_LIBRARY}) {
    SCOPED_TRACE(library);
    mOptions.library = library;
    Devices("zorvaUSB://ZORVA/A?serial=1\tA\n");
    EXPECT_EQ(0, Run({"zorvaUSB"}));
    EXPECT_EQ("", mOut);
    EXPECT_EQ("", mErr);
    EXPECT_EQ("", Calls());
  }
}

// --- options ----------------------------------------------------------------

TEST_F(BackendRunTest, OptionScan) {
  const std::string usage = "usage: $ ./zorvaUSB job-id user title copies options [file]\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"zorvaUSB", "-h"}, "zorvaUSB2\n1.2.4\n" + usage},
      {{"zorvaUSB", "--help"}, "zorvaUSB2\n1.2.4\n" + usage},
      {{"zorvaUSB", "-v"}, "zorvaUSB2\n1.2.4\n"},
      {{"zorvaUSB", "--version"}, "zorvaUSB2\n1.2.4\n"},
      {{"zorvaUSB", "-u"}, usage},
      {{"zorvaUSB", "--usage"}, usage},
      {{"zorvaUSB", "-x"}, usage},
      {{"zorvaUSB", "--versions"}, usage},
      {{"zorvaUSB", "a", "b", "-v"}, "zorvaUSB2\n1.2.4\n"},
      {{"zorvaUSB", "a", "-u", "-v"}, usage},
      {{"zorvaUSB", "1", "2", "3", "4", "5", "6", "7"}, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(0, Run(c.args));
    EXPECT_EQ(c.err, mErr);
    EXPECT_EQ("", mOut);
  }
  EXPECT_EQ("", Calls());
}

// --- job transfer -------------------------------------------------------------

TEST_F(BackendRunTest, SendsJobFileWhole) {
  std::string data = JobFile(2 * kChunk + 848);
  EXPECT_EQ(0, RunJobFile());
  EXPECT_EQ(data, Delivered());
  EXPECT_EQ("", mErr);
  std::string calls = Calls();
  const std::string whole = "Write " + kChunkText + " " + kChunkText + " channel -1\n";
  EXPECT_EQ(0u, calls.find(std::string("Initialize 1\nOpen ") + kAddress +
                           "\nOpenChannel device 1 -1 -> 0\n" + whole + whole +
                           "Write 848 848 channel -1\n"
                           "CloseChannel channel -1\nClose device\nRelease\n"));
}

TEST_F(BackendRunTest, SendsStandardInputWhenNoFileIsNamed) {
  std::string data = JobFile(20000);
  mOptions.stdinFile = Path("job");
  EXPECT_EQ(0, Run({kAddress, "1", "user", "title", "1", ""}));
  EXPECT_EQ(data, Delivered());
}

TEST_F(BackendRunTest, EmptyJobIsDelivered) {
  JobFile(0);
  EXPECT_EQ(0, RunJobFile());
  EXPECT_EQ(std::string::npos, Calls().find("Write"));
}

// What the library does not take is offered again at once.
TEST_F(BackendRunTest, PartialWritesAreCompleted) {
  std::string data = JobFile(kChunk + 100);
  Script("SCRIPT_WRITE_MAX", "1000");
  EXPECT_EQ(0, RunJobFile());
  EXPECT_EQ(data, Delivered());
  std::string offers;
  for (int left = kChunk; left > 0; left -= 1000)
    offers += "Write " + std::to_string(left) + " " + std::to_string(std::min(left, 1000)) +
              " channel -1\n";
  EXPECT_NE(std::string::npos, Calls().find(offers + "Write 100 100 channel -1\n"));
}

TEST_F(BackendRunTest, WritesThatTakeNothingAreRetried) {
  std::string data = JobFile(3000);
  Script("SCRIPT_WRITE_ZERO", "5");
  EXPECT_EQ(0, RunJobFile());
  EXPECT_EQ(data, Delivered());
}

// A library that takes nothing for a while is offered the data again after
// a pause each time, not in a tight loop: in 300 ms a 10 ms pause allows
// about 30 offers, a loop without one thousands.
TEST_F(BackendRunTest, WritesThatTakeNothingArePausedBetween) {
  std::string data = JobFile(3000);
  Script("SCRIPT_WRITE_ZERO_MS", "300");
  EXPECT_EQ(0, RunJobFile());
  EXPECT_EQ(data, Delivered());
  const std::string calls = Calls();
  size_t offers = 0;
  for (size_t at = calls.find("Write 3000 0 "); at != std::string::npos; at = calls.find("Write 3000 0 ", at + 1))
    ++offers;
  EXPECT_GE(offers, 2u);
  EXPECT_LT(offers, 100u) << "writes that take nothing are repeated without a pause";
}

TEST_F(BackendRunTest, WaitsWhileThePrinterIsNotAvailable) {
  std::string data = JobFile(100);
  Script("SCRIPT_CHANNEL", "-2,-9,0");
  EXPECT_EQ(0, RunJobFile());
  const std::string waiting = "**** INFO **** : Waiting for printer to become available.\n\n";
  EXPECT_EQ(waiting + waiting, mErr);
  EXPECT_EQ(data, Delivered());
}

// --- jobs that are not delivered exit with status 1 ------------------------

// A write or a close that fails says so in a line the print system shows its
// user: the library's code, how far the job got, and what the code means.

TEST_F(BackendRunTest, UndeliveredJobsFail) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> script;
    std::string err;
    std::string calls;  // the call log, or the part that must end it
  } cases[] = {
      {"init fails", {{"SCRIPT_INIT", "-99"}}, "", "Initialize 1\nRelease\n"},
      {"open fails", {{"SCRIPT_OPEN", "-2"}}, "", "Open zorvaUSB://ZORVA/LP-40?serial=A1\nRelease\n"},
      {"channel fails",
       {{"SCRIPT_CHANNEL", "-2,-3"}},
       "**** INFO **** : Waiting for printer to become available.\n\n"
       "**** ERROR **** : Unable to open device error code -3\n\n",
       "OpenChannel device 1 -1 -> -3\n"},
      {"write fails",
       {{"SCRIPT_WRITE_FAIL_AT", "2"}},
       "ERROR: The printer did not take the job: write error code -99 after " + kChunkText +
           " bytes (the system log may say why)\n",
       "Write " + kChunkText + " " + kChunkText + " channel -1\nWrite " + kChunkText +
           " 0 -> -99\nCloseChannel channel -1\nClose device\nRelease\n"},
      {"write fails: printer gone",
       {{"SCRIPT_WRITE_FAIL_AT", "1"}, {"SCRIPT_WRITE_FAIL_ERR", "-2"}},
       "ERROR: The printer did not take the job: write error code -2 after 0 bytes (the "
       "printer is not connected)\n",
       "Write " + kChunkText + " 0 -> -2\nCloseChannel channel -1\nClose device\nRelease\n"},
      {"close fails: the end of the job was lost",
       {{"SCRIPT_CLOSE", "-9"}},
       "ERROR: The printer did not take the end of the job: close error code -9 (the printer "
       "did not answer in time)\n",
       "CloseChannel channel -1\nClose device\nRelease\n"},
      {"write and close fail: the write is what went wrong",
       {{"SCRIPT_WRITE_FAIL_AT", "3"}, {"SCRIPT_CLOSE", "-99"}},
       "ERROR: The printer did not take the job: write error code -99 after " +
           std::to_string(2 * kChunk) + " bytes (the system log may say why)\n",
       "CloseChannel channel -1\nClose device\nRelease\n"},
      {"write claims more than offered",
       {{"SCRIPT_WRITE_OVERCLAIM", "1"}},
       "ERROR: The printer did not take the job: write error code -99 after 0 bytes (the "
       "system log may say why)\n",
       "Write " + kChunkText + " " + std::to_string(kChunk + 1) +
           " channel -1\nCloseChannel channel -1\nClose device\nRelease\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    JobFile(3 * kChunk);
    for (const auto& item : c.script) Script(item.first, item.second);
    EXPECT_EQ(1, RunJobFile());
    EXPECT_EQ(c.err, mErr);
    std::string calls = Calls();
    ASSERT_GE(calls.size(), c.calls.size());
    EXPECT_EQ(c.calls, calls.substr(calls.size() - c.calls.size()));
  }
}

TEST_F(BackendRunTest, JobWithoutUsableLibraryFails) {
  JobFile(100);
  for (const char* library : {"", SCRIPTED_INCOMPLETE_LIBRARY}) {
    SCOPED_TRACE(library);
    mOptions.library = library;
    EXPECT_EQ(1, RunJobFile());
    EXPECT_EQ("", mErr);
    EXPECT_EQ("", Calls());
  }
}

TEST_F(BackendRunTest, JobWithoutDeviceAddressFails) {
  JobFile(100);
  EXPECT_EQ(1, Run({"usb", "1", "user", "title", "1", "", Path("job")}));
  EXPECT_EQ("", mErr);
  EXPECT_EQ("", Calls());
}

TEST_F(BackendRunTest, MissingJobFileIsReportedWithItsName) {
  std::string name = Path("100%s%d");
  EXPECT_EQ(1, Run({kAddress, "1", "user", "title", "1", "", name}));
  EXPECT_EQ("**** ERROR **** : " + name + " : No such file or directory\n", mErr);
  EXPECT_EQ("", Calls());
}

// --- cancel --------------------------------------------------------------------

// The library's cancel stops every transfer on the device, also another
// job's: a backend that holds no channel ends its wait and cancels nothing.
// The SIGTERM lands while an open is in progress (the daemon answers a busy
// printer's open after a while).
TEST_F(BackendRunTest, TerminateDuringChannelWaitEndsTheJobAndCancelsNothing) {
  JobFile(100);
  Script("SCRIPT_CHANNEL", "-9");
  Script("SCRIPT_CHANNEL_MS", "300");
  EXPECT_EQ(0, TerminateJobWhen("calls", "OpenChannel"));
  std::string calls = Calls();
  EXPECT_EQ(std::string::npos, calls.find("Write"));
  EXPECT_EQ(std::string::npos, calls.find("Cancel")) << calls;
  EXPECT_EQ("Close device\nRelease\n", calls.substr(calls.size() - 21));
}

// Once the job has closed its channel, the next job may hold the printer: a
// SIGTERM that lands during or after the close cancels nothing.
TEST_F(BackendRunTest, TerminateAfterTheJobLetGoOfItsChannelCancelsNothing) {
  std::string data = JobFile(100);
  Script("SCRIPT_CLOSE_CHANNEL_MS", "300");
  EXPECT_EQ(0, TerminateJobWhen("calls", "CloseChannel"));
  EXPECT_EQ(data, Delivered());
  std::string calls = Calls();
  EXPECT_EQ(std::string::npos, calls.find("Cancel")) << calls;
  EXPECT_EQ("CloseChannel channel -1\nClose device\nRelease\n", calls.substr(calls.size() - 45));
}

// The monitor cancels the blocked write; the rest of the job is not written.
TEST_F(BackendRunTest, TerminateDuringWriteCancelsIt) {
  std::string data = JobFile(3 * kChunk);
  Script("SCRIPT_WRITE_BLOCK_AT", "2");
  EXPECT_EQ(0, TerminateJobWhen("calls", "Write blocked"));
  EXPECT_EQ(data.substr(0, kChunk), Delivered());
  std::string calls = Calls();
  EXPECT_NE(std::string::npos,
            calls.find("Write blocked\nCancel device\nWrite " + kChunkText + " 0 -> -6\n"
                       "CloseChannel channel -1\nClose device\nRelease\n"));
  EXPECT_EQ("", mErr);
}

// After a cancel the rest of standard input is read to its end (the print
// system's writer is never left blocked), but not written.
TEST_F(BackendRunTest, TerminateDuringWriteDrainsStandardInput) {
  signal(SIGPIPE, SIG_IGN);
  std::string data = JobFile(5 * kChunk);
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
  mOptions.stdinFile = Path("fifo");
  Script("SCRIPT_WRITE_BLOCK_AT", "2");
  mOptions.args = {kAddress, "1", "user", "title", "1", ""};
  BackendProcess process(ZORVAUSB_PROGRAM, mOptions, mDir);
  ssize_t written = 0;
  std::thread writer([&] {
    int fd = open(Path("fifo").c_str(), O_WRONLY);
    for (ssize_t n = 0; fd >= 0 && written < static_cast<ssize_t>(data.size()); written += n) {
      n = write(fd, data.data() + written, data.size() - written);
      if (n <= 0) break;
    }
    close(fd);
  });
  EXPECT_TRUE(BackendProcess::WaitForText(Path("calls"), "Write blocked", 10000));
  kill(process.Pid(), SIGTERM);
  int status = -1;
  EXPECT_TRUE(process.Wait(10000, status));
  close(open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK));  // a writer still waiting gives up
  writer.join();
  EXPECT_EQ(0, status);
  EXPECT_EQ(static_cast<ssize_t>(data.size()), written);
  EXPECT_EQ(data.substr(0, kChunk), Delivered());
}

}  // namespace
