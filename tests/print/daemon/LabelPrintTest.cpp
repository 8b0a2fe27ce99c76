// Label printers behind the real daemon's print socket (private mount
// namespace, emulated label printer): a job on channel 1 goes through the
// label layer byte for byte; a label handle serves one connection at a time
// and keeps its first request's status command; status runs through it; a
// cancel ends the holder's job, and only root's or the holder's own uid's
// cancel does; the next print worker removes the spool file of one that
// died; a spool that fills up fails its job and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "DaemonTestbed.h"
#include "ExeCmdClient.h"
#include "LabelStreams.h"
#include "PrintRequests.h"
#include "labelusb/LabelPrinterModel.h"

namespace {

using labelusb::LabelPrinterModel;
using Client = harness::ExeCmdClient;
using harness::Eventually;

const char kAddress[] = "zorvaUSB://ZORVA/LP%20200?serial=E1";

class LabelPrint : public harness::DaemonTestbed {
 protected:
  void SetUp() override { StartWith(harness::PortholdRun::Options()); }
  void StartWith(const harness::PortholdRun::Options& options) {
    model_ = std::make_shared<LabelPrinterModel>();
    printer_ = &bed_.add(LabelPrinterModel::Spec("LP 200", "E1"), model_);
    printer_->setIdleIn(usbemu::IdleIn::Pending);
    StartDaemon(harness::kPrintSocket, options);
  }
  // Writes `job` as the backend does, in 8192-byte writes, up to the first
  // that fails; its result.
  OBRI_Err WriteAsTheBackend(Client& client, const std::string& job) {
    for (size_t at = 0; at < job.size(); at += 8192) {
      const size_t n = std::min<size_t>(8192, job.size() - at);
      uint32_t written = 0;
      const OBRI_Err err = client.Write(job.data() + at, n, written);
      if (err != 0) return err;
      EXPECT_EQ(n, written) << "at " << at;
    }
    return 0;
  }

  OBRI_Err OpenWithStatus(Client& client, const char* command, const char* first, const char* last) {
    return harness::OpenLabel(client, kAddress, {command, first, last}, handle_);
  }
  bool Released() {
    return Eventually([&] { return !printer_->claimed(0); });
  }

  std::shared_ptr<LabelPrinterModel> model_;
  usbemu::Device* printer_ = nullptr;
  uint64_t handle_ = 0;
};

// A label job written in pieces arrives as the printer's job data, whole and
// in order, once the channel closes; also one whose download goes through a
// spool file.
TEST_F(LabelPrint, JobOnTheLabelChannel) {
  std::string expected;
  for (const std::string& job : {labelstreams::SmallJob(), labelstreams::SpoolJob()}) {
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
    const size_t half = job.size() / 2;
    uint32_t written = 0;
    ASSERT_EQ(0, client.Write(job.data(), half, written));
    EXPECT_EQ(half, written);
    ASSERT_EQ(0, client.Write(job.data() + half, job.size() - half, written));
    EXPECT_EQ(job.size() - half, written);
    EXPECT_EQ(0, client.Close());
    expected += job;
    EXPECT_EQ(expected, model_->printer().JobData());
    EXPECT_TRUE(Released());
  }
  EXPECT_EQ(0u, model_->printer().Overlaps());
}

// Another user got to the name of a spool directory under /tmp first and
// left a directory, a file or a link there. A spooled job still prints
// whole: every write takes all its bytes, the close answers 0.
TEST_F(LabelPrint, SpooledJobPrintsWhateverAnotherUserLeftInTmp) {
  const std::string squatted = run_.PathInRun("/tmp/zorvaquellopbackend");
  const std::string elsewhere = run_.PathInRun("/tmp/elsewhere");
  const uid_t other = 65534;
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a directory",
       [&] {
         mkdir(squatted.c_str(), 0700);
         chown(squatted.c_str(), other, other);
       }},
      {"an open directory",
       [&] {
         mkdir(squatted.c_str(), 0777);
         chmod(squatted.c_str(), 0777);
       }},
      {"a file",
       [&] {
         close(open(squatted.c_str(), O_CREAT | O_WRONLY, 0644));
         chown(squatted.c_str(), other, other);
       }},
      {"a link to a directory of its own",
       [&] {
         mkdir(elsewhere.c_str(), 0700);
         chown(elsewhere.c_str(), other, other);
         symlink("/tmp/elsewhere", squatted.c_str());
         lchown(squatted.c_str(), other, other);
       }},
  };
  const std::string job = labelstreams::SpoolJob();
  std::string expected = model_->printer().JobData();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system(("rm -rf " + squatted + " " + elsewhere).c_str());
    c.make();
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
    ASSERT_EQ(0, WriteAsTheBackend(client, job));
    EXPECT_EQ(0, client.Close());
    expected += job;
    EXPECT_TRUE(model_->printer().JobData() == expected)
        << model_->printer().JobData().size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(Released());
  }
}

// No spool can be had (its root-owned parent was opened to everybody): the
// write that reaches the large download fails at once, so does the job's
// next one, none of the download goes out, and the log says why.
TEST_F(LabelPrint, WithoutASpoolTheWriteFailsAtOnce) {
  ASSERT_EQ(0, chmod(run_.PathInRun("/var/spool").c_str(), 01777));
  const std::string job = labelstreams::SpoolJob();
  const size_t head = job.find("~DE");
  ASSERT_NE(std::string::npos, head);
  Client client;
  ASSERT_TRUE(client.Connect(socket_));
  ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
  uint32_t written = 0;
  ASSERT_EQ(0, client.Write(job.data(), head, written));
  const size_t logged = run_.Output().size();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-99, client.Write(job.data() + head, 8192, written));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(-99, client.Write(job.data() + head + 8192, 8192, written));
  client.Close();
  EXPECT_EQ(std::string::npos, model_->printer().JobData().find("~DE"));
  const char said[] = "no spool file in /var/spool/zorvaquellopbackend";
  EXPECT_NE(std::string::npos, run_.WaitForOutput(said, 5000, logged)) << run_.Output().substr(logged);
}

// The spool's file system fills up under a download (a 2 MiB /var/spool,
// half of it taken): the write that meets the full file system fails, so
// does the job's next one, none of the download goes out, the partial spool
// file goes, and the log says why, once, with the system's reason. With the
// space back, the next spooled job prints byte for byte: it fits only if the
// failed job's partial file has gone.
class LabelPrintSmallSpool : public LabelPrint {
 protected:
  void SetUp() override {
    harness::PortholdRun::Options options;
    options.spoolBytes = 2 << 20;
    StartWith(options);
  }
};

TEST_F(LabelPrintSmallSpool, FullSpoolFailsTheJobAndSaysWhy) {
  const std::string filler = run_.PathInRun("/var/spool/filler");
  std::ofstream(filler) << std::string(1 << 20, 'f');
  ASSERT_EQ(1u << 20, std::ifstream(filler, std::ios::ate).tellg());
  const std::string dir = run_.PathInRun("/var/spool/zorvaquellopbackend");
  const std::string job = labelstreams::SpoolJob();
  const size_t logged = run_.Output().size();
  {
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
    EXPECT_EQ(-99, WriteAsTheBackend(client, job));
    uint32_t written = 0;
    const std::string next = labelstreams::Format(8);
    EXPECT_EQ(-99, client.Write(next.data(), next.size(), written));
    EXPECT_TRUE(labelstreams::SpoolFiles(dir).empty());
    client.Close();
  }
  EXPECT_EQ(std::string::npos, model_->printer().JobData().find("~DE"));
  const std::string said = ": No space left on device";
  const size_t at = run_.WaitForOutput(said, 5000, logged);
  ASSERT_NE(std::string::npos, at) << run_.Output().substr(logged);
  const std::string output = run_.Output();
  EXPECT_EQ(std::string::npos, output.find(said, at)) << "said more than once";
  const size_t line = output.rfind('\n', at - said.size()) + 1;
  EXPECT_LT(output.find("spool file /var/spool/zorvaquellopbackend/", line), at)
      << output.substr(line, at - line);

  ASSERT_EQ(0, unlink(filler.c_str()));
  const std::string before = model_->printer().JobData();
  Client next;
  ASSERT_TRUE(next.Connect(socket_));
  ASSERT_EQ(0, next.Open(kAddress, kOBRIOpenCh_Label, 0));
  EXPECT_EQ(0, WriteAsTheBackend(next, job));
  EXPECT_EQ(0, next.Close());
  EXPECT_TRUE(model_->printer().JobData() == before + job)
      << model_->printer().JobData().size() - before.size() << " of " << job.size() << " bytes";
  EXPECT_TRUE(labelstreams::SpoolFiles(dir).empty());
  EXPECT_TRUE(Released());
}

// The print worker dies in the middle of a spooled download. The worker that
// the supervisor starts next removes the spool file the dead one left, but
// not a running process's file or a file of another name, and prints the
// next spooled job.
TEST_F(LabelPrint, NextPrintWorkerRemovesTheSpoolFileOfTheDeadOne) {
  const std::string dir = run_.PathInRun("/var/spool/zorvaquellopbackend");
  const std::string job = labelstreams::SpoolJob();
  Client dying;
  ASSERT_TRUE(dying.Connect(socket_));
  ASSERT_EQ(0, dying.Open(kAddress, kOBRIOpenCh_Label, 0));
  uint32_t written = 0;
  ASSERT_EQ(0, dying.Write(job.data(), 1100000, written));  // the download is not complete
  ASSERT_EQ(1u, labelstreams::SpoolFiles(dir).size());
  char running[16];
  snprintf(running, sizeof running, "%06x%08x", static_cast<unsigned>(getpid()) & 0xFFFFFFu, 0u);
  std::vector<std::string> kept = {running, "notes"};
  for (const std::string& name : kept) std::ofstream(dir + "/" + name) << "kept";
  std::sort(kept.begin(), kept.end());
  auto spooled = [&] {
    std::vector<std::string> names = labelstreams::SpoolFiles(dir);
    std::sort(names.begin(), names.end());
    return names;
  };

  const std::string before = run_.Output();
  const int worker = harness::PortholdRun::WorkerPid(before, "Print");
  ASSERT_GT(worker, 0);
  ASSERT_EQ(0, kill(worker, SIGKILL));
  dying.Disconnect();
  ASSERT_NE(std::string::npos, run_.WaitForOutput("Print pid: ", 20000, before.size())) << run_.Output();
  EXPECT_TRUE(Eventually([&] { return spooled() == kept; })) << spooled().size() << " files";

  Client next;
  ASSERT_TRUE(Eventually([&] { return next.Connect(socket_); }));
  ASSERT_EQ(0, next.Open(kAddress, kOBRIOpenCh_Label, 0));
  ASSERT_EQ(0, next.Write(job.data(), job.size(), written));
  EXPECT_EQ(0, next.Close());
  const std::string printed = model_->printer().JobData();
  ASSERT_GE(printed.size(), job.size());
  EXPECT_TRUE(printed.compare(printed.size() - job.size(), job.size(), job) == 0);
  EXPECT_EQ(kept, spooled());
}

// A label handle carries one job at a time. The first open gives the new
// handle its status command; one the handle refuses fails the open and
// records nothing. While a connection holds the label channel, another
// connection's open answers -9 (busy), but a status request still runs on
// the held handle and leaves it open. Once the holder has gone, the next open
// gets a fresh handle with its own status command.
TEST_F(LabelPrint, OneConnectionAtATimeOnTheLabelChannel) {
  {
    Client refused;
    ASSERT_TRUE(refused.Connect(socket_));
    EXPECT_EQ(-7, OpenWithStatus(refused, "~H(SPB,F", "\x02^S(SPB,F,", ""));
  }
  EXPECT_TRUE(Released());

  Client first, second;
  ASSERT_TRUE(first.Connect(socket_));
  ASSERT_TRUE(second.Connect(socket_));
  ASSERT_EQ(0, OpenWithStatus(first, "~H(SPB,F", "\x02^S(SPB,F,", "\x02^S(SPB,F,"));
  EXPECT_EQ(-9, OpenWithStatus(second, "~H(SPB,F", "\x02^S(SPB,F,", "\x02^S(SPB,F,"));
  EXPECT_EQ(-9, second.Open(kAddress, kOBRIOpenCh_General, 0)) << "the general channel chooses the label handle too";

  harness::DataReply status = harness::Status(socket_, kAddress);
  EXPECT_EQ(0, status.err);
  EXPECT_GT(status.size, 0u);
  EXPECT_EQ(516u, status.whole);
  EXPECT_TRUE(printer_->claimed(0));

  first.Disconnect();
  EXPECT_TRUE(Released());
  ASSERT_EQ(0, OpenWithStatus(second, "~H(SPB,F", "\x02^S(SPB,F,", "\x02^S(SPB,F,"));
  second.Disconnect();
  EXPECT_TRUE(Released());
}

// A cancel ends the job of the connection that holds the label channel: its
// later writes answer -6 and send nothing, and nobody else gets the cancelled
// handle (-9) until that connection closes. The next job then prints.
TEST_F(LabelPrint, CancelEndsTheJobOfItsHolder) {
  const std::string before = labelstreams::Format(1), after = labelstreams::Format(2),
                    next = labelstreams::Format(3);
  Client holder, waiting;
  ASSERT_TRUE(holder.Connect(socket_));
  ASSERT_TRUE(waiting.Connect(socket_));
  ASSERT_EQ(0, holder.Open(kAddress, kOBRIOpenCh_Label, 0));
  uint32_t written = 0;
  ASSERT_EQ(0, holder.Write(before.data(), before.size(), written));

  EXPECT_EQ(0, harness::Cancel(socket_, kAddress));
  EXPECT_EQ(-6, holder.Write(after.data(), after.size(), written));
  EXPECT_EQ(-6, holder.Write(after.data(), after.size(), written));
  EXPECT_EQ(-9, waiting.Open(kAddress, kOBRIOpenCh_Label, 0));

  EXPECT_EQ(0, holder.Close());
  ASSERT_EQ(0, waiting.Open(kAddress, kOBRIOpenCh_Label, 0));
  ASSERT_EQ(0, waiting.Write(next.data(), next.size(), written));
  EXPECT_EQ(next.size(), written);
  EXPECT_EQ(0, waiting.Close());
  EXPECT_EQ(std::string::npos, model_->printer().JobData().find(after));
  const std::string job = model_->printer().JobData();
  EXPECT_EQ(next, job.substr(job.size() - std::min(job.size(), next.size())));
  EXPECT_GE(printer_->softResets(), 1u);
}

// The print worker is killed in the middle of a job whose printer reports
// a full buffer, so that the worker keeps asking it (and is often inside a
// request to the device when it dies). The printer does not stay claimed by
// the dead process: the job that comes next opens, prints and closes at
// once, round after round.
TEST_F(LabelPrint, KilledWorkerLeavesThePrinterFreeForTheNextJob) {
  const std::string waiting = labelstreams::Format(1) + labelstreams::Format(2);
  const std::string next = labelstreams::Format(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    model_->printer().SetReplyChunk(1);
    model_->printer().SetBufferFullPolls(1 << 30);
    Client dying;
    ASSERT_TRUE(Eventually([&] { return dying.Connect(socket_); }));
    ASSERT_EQ(0, dying.Open(kAddress, kOBRIOpenCh_Label, 0));
    auto writing = std::async(std::launch::async, [&] {
      uint32_t written = 0;
      return dying.Write(waiting.data(), waiting.size(), written, 60000);
    });
    const size_t polls = model_->printer().Events().size();
    ASSERT_TRUE(Eventually([&] { return model_->printer().Events().size() > polls + 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    const std::string before = run_.Output();
    const int worker = harness::PortholdRun::WorkerPid(before, "Print");
    ASSERT_GT(worker, 0);
    ASSERT_EQ(0, kill(worker, SIGKILL));
    writing.wait();
    dying.Disconnect();
    ASSERT_NE(std::string::npos, run_.WaitForOutput("Print pid: ", 20000, before.size())) << run_.Output();
    model_->printer().SetBufferFullPolls(0);
    model_->printer().SetReplyChunk(0);

    Client following;
    ASSERT_TRUE(Eventually([&] { return following.Connect(socket_); }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, following.Open(kAddress, kOBRIOpenCh_Label, 0));
    uint32_t written = 0;
    ASSERT_EQ(0, following.Write(next.data(), next.size(), written));
    EXPECT_EQ(0, following.Close());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "the claim of the dead worker held the next job up";
    const std::string job = model_->printer().JobData();
    EXPECT_EQ(next, job.substr(job.size() - std::min(job.size(), next.size())));
    EXPECT_TRUE(Released());
  }
}

// A cancel stops a job only when it comes from root or from the uid whose
// connection holds the job's channel. Any other uid's cancel is refused with
// -7 and the job goes on and prints whole.
TEST_F(LabelPrint, CancelIsHonouredOnlyFromRootOrTheJobsOwnUser) {
  const uid_t kRoot = 0, kOwner = 1001, kOther = 1002;
  const struct {
    const char* name;
    uid_t holder;
    uid_t canceller;
    bool honoured;
  } cases[] = {
      {"another uid on root's job", kRoot, kOther, false},
      {"another uid on a user's job", kOwner, kOther, false},
      {"the job's own uid", kOwner, kOwner, true},
      {"root on a user's job", kOwner, kRoot, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = labelstreams::Format(++n), after = labelstreams::Format(++n);
    const std::string printed = model_->printer().JobData();
    Client holder;
    ASSERT_TRUE(holder.ConnectAs(socket_, c.holder));
    ASSERT_EQ(0, holder.Open(kAddress, kOBRIOpenCh_Label, 0));
    uint32_t written = 0;
    ASSERT_EQ(0, holder.Write(before.data(), before.size(), written));

    EXPECT_EQ(c.honoured ? 0 : -7, harness::Cancel(socket_, kAddress, c.canceller));
    EXPECT_EQ(c.honoured ? -6 : 0, holder.Write(after.data(), after.size(), written));
    EXPECT_EQ(0, holder.Close());
    EXPECT_TRUE(Released());
    if (!c.honoured) EXPECT_EQ(printed + before + after, model_->printer().JobData());
    else EXPECT_EQ(std::string::npos, model_->printer().JobData().find(after, printed.size()));
  }
}

}  // namespace
