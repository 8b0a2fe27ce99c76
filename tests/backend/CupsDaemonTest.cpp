// The whole road: a private CUPS scheduler runs the backend, which loads the
// client library stand-in, which asks the real daemon's services, which drive
// the emulated printers. The scheduler runs in the daemon's mount namespace,
// so both see the same sockets and library path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BackendProcess.h"
#include "CupsScheduler.h"
#include "DaemonTestbed.h"
#include "LabelStreams.h"
#include "PortholdRun.h"
#include "labelusb/LabelPrinterModel.h"
#include "usbemu/Testbed.h"

namespace {

using harness::Eventually;
using labelusb::LabelPrinterModel;
using usbemu::DeviceSpec;

class CupsDaemonTest : public ::testing::Test {
 protected:
  void StartAll(unsigned long spoolBytes = 0) {
    harness::PortholdRun::Options options;
    options.spoolBytes = spoolBytes;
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
  // A listing that holds `line`. Each listing is what the backend's short
  // search window saw, which on a loaded machine can be nothing: ask again
  // (bounded). The last listing when none held it.
  std::string ListingWith(const std::string& line) {
    std::string listing;
    harness::Eventually([&] { return (listing = Listing()).find(line) != std::string::npos; }, 60000);
    return listing;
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
  std::string listing = ListingWith("direct zorvaUSB://ZORVA/LP-40?serial=A1\n");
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

// The label printer's road: its queue made from the listing, raw label jobs,
// cancel and unplug in the middle of a job, two queues on one printer.
class CupsLabelRoad : public CupsDaemonTest {
 protected:
  void SetUp() override { StartWithLabelPrinter(0); }
  void StartWithLabelPrinter(unsigned long spoolBytes) {
    mModel = std::make_shared<LabelPrinterModel>();
    mPrinter = &mBed.add(LabelPrinterModel::Spec("LP 200", "E1"), mModel);
    mPrinter->setIdleIn(usbemu::IdleIn::Pending);
    StartAll(spoolBytes);
  }

  // Adds queue `name` for the label printer, whose address comes from the
  // listing; a failed job does not stop the queue.
  void AddQueue(const std::string& name) {
    const std::string address = "zorvaUSB://ZORVA/LP%20200?serial=E1";
    const std::string line = "direct " + address + "\n";
    ASSERT_NE(std::string::npos, ListingWith(line).find(line)) << mCups.ErrorLog();
    ASSERT_EQ(0, mCups.Client({"lpadmin", "-p", name, "-v", address, "-E", "-o",
                               "printer-error-policy=abort-job"}))
        << mCups.ErrorLog();
  }

  // Submits `job` as a raw job to `queue`; its job id (0 on failure).
  int Submit(const std::string& queue, const std::string& job) {
    const std::string path = mCups.Dir() + "/job" + std::to_string(++mFiles);
    BackendProcess::WriteFile(path, job);
    std::string out;
    EXPECT_EQ(0, mCups.Client({"lp", "-d", queue, "-o", "raw", path}, &out)) << out;
    const std::string lead = "request id is " + queue + "-";
    const size_t at = out.find(lead);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + lead.size());
  }

  bool JobLogged(int id, const std::string& text) const {
    return mCups.ErrorLog().find("[Job " + std::to_string(id) + "] " + text) != std::string::npos;
  }
  bool Completed(int id) const { return JobLogged(id, "Job completed."); }

  // Queue `name` accepts and runs jobs.
  bool Enabled(const std::string& name) {
    std::string out;
    return mCups.Client({"lpstat", "-p", name}, &out) == 0 &&
           out.find("enabled") != std::string::npos;
  }

  // The process id of the backend that runs job `id`, from the scheduler's
  // log; 0 before it started.
  pid_t BackendPid(int id) const {
    const std::string log = mCups.ErrorLog();
    const std::string lead = "[Job " + std::to_string(id) + "] Started backend ";
    const size_t at = log.find(lead);
    const size_t pid = at == std::string::npos ? at : log.find("(PID ", at);
    return pid == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(log.c_str() + pid + 5));
  }

  std::string Printed() const { return mModel->printer().JobData(); }
  size_t PrintedBytes() const { return mModel->printer().JobBytes(); }

  // Prints `job` on `queue` to the end: the printer gets exactly that after
  // what it had, and the job completes.
  void ExpectPrinted(const std::string& queue, const std::string& job) {
    const std::string before = Printed();
    const int id = Submit(queue, job);
    ASSERT_NE(0, id);
    ASSERT_TRUE(mCups.WaitIdle(queue, 60000)) << mCups.ErrorLog();
    EXPECT_TRUE(Eventually([&] { return Printed().size() >= before.size() + job.size(); }, 30000));
    EXPECT_TRUE(Printed() == before + job) << "printer got " << Printed().size() << " bytes";
    EXPECT_TRUE(Completed(id)) << mCups.ErrorLog();
  }

  // A job of `formats` tagged label formats, long enough to be caught in the
  // middle at a slow drain rate.
  static std::string FormatJob(int first, int formats) {
    std::string job;
    for (int n = first; n < first + formats; ++n) job += labelstreams::Format(n);
    return job;
  }

  std::shared_ptr<LabelPrinterModel> mModel;
  usbemu::Device* mPrinter = nullptr;
  int mFiles = 0;
};

// Listing, queue, then a job whose download goes through a spool file: the
// printer gets it byte for byte and the job completes; the next job too.
TEST_F(CupsLabelRoad, RawLabelJobPrintsByteExact) {
  AddQueue("Q");
  ExpectPrinted("Q", labelstreams::SmallJob() + labelstreams::SpoolJob());
  ExpectPrinted("Q", labelstreams::SmallJob());
  EXPECT_EQ(0u, mModel->printer().Overlaps());
}

// Cancelled in the middle: nothing more of it reaches the printer, the
// printer gets a soft reset, the queue stays enabled and prints the next job.
TEST_F(CupsLabelRoad, CancelMidJobStopsItAndTheNextJobPrints) {
  AddQueue("Q");
  mPrinter->setDrainRate(20000);
  const std::string job = FormatJob(0, 2000);
  const int id = Submit("Q", job);
  ASSERT_NE(0, id);
  ASSERT_TRUE(Eventually([&] { return PrintedBytes() > 0; }, 30000)) << mCups.ErrorLog();
  ASSERT_EQ(0, mCups.Client({"cancel", "Q-" + std::to_string(id)}));
  ASSERT_TRUE(mCups.WaitIdle("Q", 30000)) << mCups.ErrorLog();
  EXPECT_TRUE(Eventually([&] { return mPrinter->softResets() > 0; }));
  const std::string received = Printed();
  // The cancel may cut the status query that paces the next format: its
  // first bytes then reach the printer as a fragment that is no job data.
  const std::string query = "~H(SPB,F";
  std::string stopped = received;
  for (size_t cut = query.size() - 1; cut > 0; --cut)
    if (stopped.size() >= cut && stopped.compare(stopped.size() - cut, cut, query, 0, cut) == 0) {
      stopped.resize(stopped.size() - cut);
      break;
    }
  EXPECT_LT(stopped.size(), job.size());
  EXPECT_EQ(job.substr(0, stopped.size()), stopped);
  EXPECT_FALSE(Completed(id));
  EXPECT_TRUE(Enabled("Q"));

  mPrinter->setDrainRate(0);
  ExpectPrinted("Q", labelstreams::SmallJob());
  EXPECT_TRUE(Printed() == received + labelstreams::SmallJob());
}

// Unplugged in the middle: the backend fails; once the printer is back the
// next job prints.
TEST_F(CupsLabelRoad, UnplugMidJobFailsItAndTheNextJobPrintsAfterReplug) {
  AddQueue("Q");
  mPrinter->setDrainRate(20000);
  const int id = Submit("Q", FormatJob(0, 2000));
  ASSERT_NE(0, id);
  ASSERT_TRUE(Eventually([&] { return PrintedBytes() > 0; }, 30000)) << mCups.ErrorLog();
  mPrinter->unplug();
  ASSERT_TRUE(mCups.WaitIdle("Q", 30000)) << mCups.ErrorLog();
  EXPECT_TRUE(JobLogged(id, "Backend returned status 1 (failed)")) << mCups.ErrorLog();
  EXPECT_FALSE(Completed(id));

  mPrinter->setDrainRate(0);
  mPrinter->replug();
  const std::string before = Printed();
  const std::string next = labelstreams::SmallJob();
  const int nextId = Submit("Q", next);
  ASSERT_TRUE(mCups.WaitIdle("Q", 60000)) << mCups.ErrorLog();
  EXPECT_TRUE(Completed(nextId)) << mCups.ErrorLog();
  const std::string after = Printed();
  ASSERT_GE(after.size(), next.size());
  EXPECT_TRUE(after.compare(after.size() - next.size(), next.size(), next) == 0);
}

// The backend killed in the middle of a job (no cancel, no close; the
// scheduler calls such a job completed): every 8192-byte chunk it wrote ends
// inside a label format, yet the printer gets only the formats the job
// completed, and the next job's first label prints whole.
TEST_F(CupsLabelRoad, KilledBackendLeavesNoCutFormatBehind) {
  AddQueue("Q");
  mModel->printer().SetDrainPollsPerWrite(2);   // each format keeps the printer busy a little
  const std::string job = FormatJob(0, 2000);
  const int id = Submit("Q", job);
  ASSERT_NE(0, id);
  ASSERT_TRUE(Eventually([&] { return PrintedBytes() > 2 * 8192; }, 60000)) << mCups.ErrorLog();
  const pid_t backend = BackendPid(id);
  ASSERT_GT(backend, 0) << mCups.ErrorLog();
  ASSERT_EQ(0, kill(backend, SIGKILL));
  ASSERT_TRUE(mCups.WaitIdle("Q", 30000)) << mCups.ErrorLog();
  EXPECT_TRUE(Eventually([&] { return !mPrinter->claimed(0); }));
  const std::string received = Printed();
  EXPECT_LT(received.size(), job.size());
  EXPECT_EQ(job.substr(0, received.size()), received);
  const std::string formatEnd = "^XZ\r\n";
  EXPECT_TRUE(received.size() >= formatEnd.size() &&
              received.compare(received.size() - formatEnd.size(), formatEnd.size(), formatEnd) == 0)
      << "the printer got a cut format: ..." << received.substr(received.size() - std::min<size_t>(received.size(), 40));

  mModel->printer().SetDrainPollsPerWrite(0);
  mModel->printer().SetBufferFullPolls(0);
  ExpectPrinted("Q", labelstreams::SmallJob());
}

// Two queues on one printer, both jobs at once: the label channel holds one
// job at a time, so the printer gets one job whole and then the other whole,
// and both complete.
TEST_F(CupsLabelRoad, TwoQueuesOnOnePrinterPrintOneJobAfterTheOther) {
  AddQueue("A");
  AddQueue("B");
  mPrinter->setDrainRate(1000000);  // the first job still runs when the second starts
  const std::string jobA = FormatJob(0, 100) + labelstreams::SpoolJob();
  const std::string jobB = FormatJob(10000, 100);
  const int idA = Submit("A", jobA);
  const int idB = Submit("B", jobB);
  ASSERT_TRUE(mCups.WaitIdle("A", 60000)) << mCups.ErrorLog();
  ASSERT_TRUE(mCups.WaitIdle("B", 60000)) << mCups.ErrorLog();
  EXPECT_TRUE(Completed(idA)) << mCups.ErrorLog();
  EXPECT_TRUE(Completed(idB)) << mCups.ErrorLog();
  EXPECT_NE(std::string::npos, mCups.ErrorLog().find("Waiting for printer to become available."));
  const std::string printed = Printed();
  EXPECT_TRUE(printed == jobA + jobB || printed == jobB + jobA)
      << "printer got " << printed.size() << " bytes of " << jobA.size() + jobB.size();
}

// Two queues on one printer: while job A prints, jobs on queue B only wait
// for the printer. Cancelling them ends them and leaves A alone: A prints
// whole, completes, and the printer gets no reset. A waiting backend's
// SIGTERM lands at any point of its wait, so several jobs are cancelled.
// Once A has begun, its printer reports a full buffer until the cancels are
// done: A goes on holding the printer however long they take.
TEST_F(CupsLabelRoad, CancellingWaitingJobsLeavesThePrintingJobAlone) {
  AddQueue("A");
  AddQueue("B");
  mPrinter->setDrainRate(5000);  // A cannot end before its printer pauses
  const std::string jobA = FormatJob(0, 4000);
  const int idA = Submit("A", jobA);
  ASSERT_NE(0, idA);
  ASSERT_TRUE(Eventually([&] { return PrintedBytes() > 0; }, 30000)) << mCups.ErrorLog();
  mModel->printer().SetBufferFullPolls(1 << 30);
  std::vector<int> cancelled;
  for (int round = 0; round < 8; ++round) {
    const int idB = Submit("B", FormatJob(10000 + 10 * round, 10));
    ASSERT_NE(0, idB);
    ASSERT_TRUE(Eventually([&] {
      return JobLogged(idB, "**** INFO **** : Waiting for printer to become available.");
    }, 30000)) << mCups.ErrorLog();
    ASSERT_EQ(0, mCups.Client({"cancel", "B-" + std::to_string(idB)}));
    ASSERT_TRUE(mCups.WaitIdle("B", 30000)) << mCups.ErrorLog();
    cancelled.push_back(idB);
  }
  EXPECT_FALSE(Completed(idA)) << "A ended before the cancels: the test shows nothing";

  mModel->printer().SetBufferFullPolls(0);
  mPrinter->setDrainRate(0);
  ASSERT_TRUE(mCups.WaitIdle("A", 60000)) << mCups.ErrorLog();
  EXPECT_TRUE(Completed(idA)) << mCups.ErrorLog();
  for (int idB : cancelled) EXPECT_FALSE(Completed(idB));
  EXPECT_TRUE(Printed() == jobA) << "printer got " << Printed().size() << " of " << jobA.size()
                                 << " bytes";
  EXPECT_EQ(0u, mPrinter->softResets());
  EXPECT_TRUE(Enabled("A"));
  EXPECT_TRUE(Enabled("B"));
}

// The daemon's spool fills up under a job's large download (a 2 MiB
// /var/spool, half of it taken): the job fails, the scheduler logs the
// backend's error line for it and the daemon's log says why. With the space
// back, the same job prints byte exact.
class CupsLabelRoadSmallSpool : public CupsLabelRoad {
 protected:
  void SetUp() override { StartWithLabelPrinter(2 << 20); }
};

TEST_F(CupsLabelRoadSmallSpool, FullSpoolFailsTheJobWithAnErrorLine) {
  AddQueue("Q");
  const std::string filler = mDaemon.PathInRun("/var/spool/filler");
  BackendProcess::WriteFile(filler, std::string(1 << 20, 'f'));
  const std::string job = labelstreams::SpoolJob();
  const int id = Submit("Q", job);
  ASSERT_NE(0, id);
  ASSERT_TRUE(mCups.WaitIdle("Q", 60000)) << mCups.ErrorLog();
  EXPECT_TRUE(JobLogged(id, "Backend returned status 1 (failed)")) << mCups.ErrorLog();
  const std::string line =
      "] [Job " + std::to_string(id) + "] The printer did not take the job: write error code -99";
  EXPECT_TRUE(Eventually([&] { return mCups.ErrorLog().find(line) != std::string::npos; }));
  const std::string log = mCups.ErrorLog();
  const size_t said = log.find(line);
  ASSERT_NE(std::string::npos, said) << log;
  EXPECT_EQ('E', log[log.rfind('\n', said) + 1]) << "not logged as an error";
  EXPECT_NE(std::string::npos, mDaemon.Output().find(": No space left on device"))
      << mDaemon.Output();
  EXPECT_EQ(std::string::npos, Printed().find("~DE"));

  ASSERT_EQ(0, unlink(filler.c_str()));
  ExpectPrinted("Q", job);
}

}  // namespace
