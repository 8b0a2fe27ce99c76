// Label printers behind the real daemon's print socket (private mount
// namespace, emulated label printer): a job on channel 1 goes through the
// label layer byte for byte; a label handle serves one connection at a time
// and keeps its first request's status command; status runs through it; a
// cancel ends the holder's job, and only root's or the holder's own uid's
// cancel does; the next print worker removes the spool file of one that
// died.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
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
  void SetUp() override {
    model_ = std::make_shared<LabelPrinterModel>();
    printer_ = &bed_.add(LabelPrinterModel::Spec("LP 200", "E1"), model_);
    printer_->setIdleIn(usbemu::IdleIn::Pending);
    StartDaemon(harness::kPrintSocket);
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

// The print worker dies in the middle of a spooled download. The worker that
// the supervisor starts next removes the spool file the dead one left, but
// not a running process's file or a file of another name, and prints the
// next spooled job.
TEST_F(LabelPrint, NextPrintWorkerRemovesTheSpoolFileOfTheDeadOne) {
  const std::string dir = run_.PathInRun("/tmp/zorvaquellopbackend");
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
