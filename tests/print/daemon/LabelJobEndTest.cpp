// How a label job ends, through the real daemon's print socket on an
// emulated label printer: closed by its client, left by a client that went
// away (between writes, or while its write waits for the printer), stopped
// by a cancel while a status request waits behind its download, closed
// after the printer went away with the end of the job still held, and closed
// while a status request holds its handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
using labelstreams::Format;

const char kAddress[] = "zorvaUSB://ZORVA/LP%20200?serial=E1";
// A label format cut off by the end of its client.
const char kCutFormat[] = "^XA^FO20,20^FDdead-job-field";

class LabelJobEnd : public harness::DaemonTestbed {
 protected:
  void SetUp() override {
    model_ = std::make_shared<LabelPrinterModel>();
    printer_ = &bed_.add(LabelPrinterModel::Spec("LP 200", "E1"), model_);
    printer_->setIdleIn(usbemu::IdleIn::Pending);
  }

  void TearDown() override {
    // A sanitizer's report in the daemon ends up only on its console.
    const std::string output = run_.Output();
    EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
    harness::DaemonTestbed::TearDown();
  }

  std::string Printed() const { return model_->printer().JobData(); }
  bool Released() {
    return Eventually([&] { return !printer_->claimed(0); });
  }
  size_t Polls(const std::string& event) const {
    const std::vector<std::string> events = model_->printer().Events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  // A whole job of the next client, closed by it.
  void PrintJob(const std::string& job) {
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
    uint32_t written = 0;
    ASSERT_EQ(0, client.Write(job.data(), job.size(), written));
    EXPECT_EQ(job.size(), written);
    EXPECT_EQ(0, client.Close());
  }

  std::shared_ptr<LabelPrinterModel> model_;
  usbemu::Device* printer_ = nullptr;
};

// A job ends with its close request, which sends the bytes the layer still
// holds. A connection that ends without one leaves its job unfinished: the
// format it was cut in never reaches the printer, so the next job's first
// label prints whole. What the job completed has printed.
TEST_F(LabelJobEnd, UnfinishedJobOfAClientThatWentAwayIsNotSent) {
  StartDaemon(harness::kPrintSocket);
  const struct {
    const char* name;
    std::string tail;
    bool closes;
    std::string printed;
  } cases[] = {
      {"closed: the held end of the job goes out", "~JR\r\n", true, Format(1) + "~JR\r\n"},
      {"connection ended: the cut format stays back", kCutFormat, false, Format(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Printed();
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
    const std::string job = Format(1) + c.tail;
    uint32_t written = 0;
    ASSERT_EQ(0, client.Write(job.data(), job.size(), written));
    EXPECT_EQ(job.size(), written);
    if (c.closes)
      EXPECT_EQ(0, client.Close());
    else
      client.Disconnect();
    EXPECT_TRUE(Released());
    PrintJob(Format(2));
    EXPECT_EQ(before + c.printed + Format(2), Printed());
  }
}

// A client that goes away while its write waits (killed, or a backend that
// gave up on its write and ended): the job stops at once and its unsent data
// is dropped, and the printer is free for the next job, whether the write
// waited for a busy printer to take more or in a transfer the printer takes
// slowly (that transfer is cut, and the printer soft-reset).
TEST_F(LabelJobEnd, ClientGoneWhileItsWriteWaitsFreesThePrinter) {
  StartDaemon(harness::kPrintSocket);
  const std::string download = labelstreams::DownloadDY(900u << 10, 3);
  const struct {
    const char* name;
    std::string rest;
    bool busy;   // else slow
  } cases[] = {
      {"waiting for a busy printer", Format(2) + kCutFormat, true},
      {"in a transfer the printer takes slowly", download + Format(2) + kCutFormat, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Printed();
    const unsigned resets = printer_->softResets();
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
    const std::string first = Format(1);
    uint32_t written = 0;
    ASSERT_EQ(0, client.Write(first.data(), first.size(), written));
    if (c.busy) {
      // From now on every format fills the printer for good.
      model_->printer().SetBufferFullPolls(1 << 30);
      const size_t polls = Polls("SPB");
      ASSERT_TRUE(client.SendWrite(c.rest.data(), c.rest.size(), 60000));
      ASSERT_TRUE(Eventually([&] { return Polls("SPB") > polls + 2; })) << "the write waits";
    } else {
      printer_->setDrainRate(10000);
      ASSERT_TRUE(client.SendWrite(c.rest.data(), c.rest.size(), 60000));
      // The storage check comes right before the download goes out.
      ASSERT_TRUE(Eventually([&] { return Polls("SDS+SPB") > 0; }));
      ASSERT_TRUE(printer_->waitInFlight(0x01, 1, std::chrono::seconds(10)));
    }
    client.Disconnect();
    EXPECT_TRUE(Released()) << "the printer is still held by the job of the client that went away";

    model_->printer().SetBufferFullPolls(0);
    printer_->setDrainRate(0);
    PrintJob(Format(3));
    const std::string printed = Printed();
    EXPECT_EQ(std::string::npos, printed.find(Format(2), before.size()));
    EXPECT_EQ(std::string::npos, printed.find("dead-job-field"));
    if (c.busy) {
      EXPECT_EQ(before + Format(1) + Format(3), printed);
    } else {
      ASSERT_GE(printed.size(), Format(3).size());
      EXPECT_EQ(Format(3), printed.substr(printed.size() - Format(3).size()));
      EXPECT_GT(printer_->softResets(), resets);
    }
  }
}

// A status request waits for the printer while a label job's spooled
// download goes out, which holds the printer's exchange for its whole
// length. A cancel sent meanwhile is served at once, not after the download:
// it stops the download, and the status request is answered after it.
TEST_F(LabelJobEnd, CancelIsNotHeldUpByAStatusRequestWaitingBehindADownload) {
  StartDaemon(harness::kPrintSocket, true);   // the trace tells that the status waits
  printer_->setDrainRate(512u << 10);
  const std::string download = labelstreams::DownloadDY(6u << 20, 5);
  const std::string job = Format(1) + download + Format(2);
  Client writer;
  ASSERT_TRUE(writer.Connect(socket_));
  ASSERT_EQ(0, writer.Open(kAddress, kOBRIOpenCh_Label, 0));
  auto writing = std::async(std::launch::async, [&] {
    const size_t piece = 1u << 20;
    for (size_t at = 0; at < job.size(); at += piece) {
      uint32_t written = 0;
      const uint32_t n = static_cast<uint32_t>(std::min(piece, job.size() - at));
      OBRI_Err err = writer.Write(job.data() + at, n, written);
      if (err != 0) return err;
    }
    return OBRI_Err(0);
  });
  ASSERT_TRUE(Eventually([&] { return model_->printer().JobBytes() >= Format(1).size() + (1u << 20); }, 60000))
      << "the download goes out";

  auto status = std::async(std::launch::async, [&] { return harness::Status(socket_, kAddress); });
  ASSERT_NE(std::string::npos, run_.WaitForOutput("ELGetStatus timeout", 30000)) << "the status waits";
  EXPECT_EQ(0, harness::Cancel(socket_, kAddress));
  EXPECT_LT(model_->printer().JobBytes(), Format(1).size() + download.size()) << "the download was not stopped";
  EXPECT_EQ(-6, writing.get());
  status.get();   // answered, whatever it found
  EXPECT_EQ(0, writer.Close());

  printer_->setDrainRate(0);
  PrintJob(Format(3));
  const std::string printed = Printed();
  ASSERT_GE(printed.size(), Format(3).size());
  EXPECT_EQ(Format(3), printed.substr(printed.size() - Format(3).size()));
}

// The printer goes away while the end of the job is still held: the close
// cannot send it and says so, rather than report a job that did not print
// whole as done.
TEST_F(LabelJobEnd, CloseThatCannotSendTheEndOfTheJobFails) {
  StartDaemon(harness::kPrintSocket);
  Client client;
  ASSERT_TRUE(client.Connect(socket_));
  ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
  const std::string job = Format(1) + "~JR\r\n";
  uint32_t written = 0;
  ASSERT_EQ(0, client.Write(job.data(), job.size(), written));
  printer_->unplug();
  const OBRI_Err closed = client.Close();
  EXPECT_NE(0, closed);
  EXPECT_NE(harness::kNoReply, closed);
  EXPECT_EQ(Format(1), Printed());
}

// A status request that the printer does not answer holds the job's handle
// when the job closes. The close answers only once the end of the job has
// gone out, after the status request, and the next job opens at once; when
// the printer goes away before the status request ends, the end of the job
// cannot go out and the close says so.
TEST_F(LabelJobEnd, CloseWaitsForAStatusRequestAndTellsWhetherTheEndOfTheJobWentOut) {
  StartDaemon(harness::kPrintSocket, true);   // the trace tells when the status waits
  const struct {
    const char* name;
    bool unplug;
  } cases[] = {
      {"the end of the job goes out after the status request", false},
      {"the printer goes away before the status request ends", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Printed();
    const size_t from = run_.Output().size();
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
    const std::string job = Format(1) + "~JR\r\n";
    uint32_t written = 0;
    ASSERT_EQ(0, client.Write(job.data(), job.size(), written));

    model_->printer().SetUnansweredQueries(1);
    auto status = std::async(std::launch::async, [&] { return harness::Status(socket_, kAddress, 4000); });
    ASSERT_NE(std::string::npos, run_.WaitForOutput("ELGetStatus timeout", 30000, from)) << "the status waits";
    auto closing = std::async(std::launch::async, [&] { return client.Close(); });
    if (c.unplug) {
      ASSERT_NE(std::string::npos, run_.WaitForOutput("OBRIUDPrint CloseChannel+++", 30000, from));
      printer_->unplug();
    }
    const OBRI_Err closed = closing.get();
    const std::string printed = Printed();
    EXPECT_EQ(std::future_status::ready, status.wait_for(std::chrono::seconds(30)));
    if (c.unplug) {
      EXPECT_NE(0, closed);
      EXPECT_NE(harness::kNoReply, closed);
      EXPECT_EQ(before + Format(1), printed);
      printer_->replug();
    } else {
      EXPECT_EQ(0, closed);
      EXPECT_EQ(before + job, printed) << "the close answered before the end of the job went out";
      PrintJob(Format(2));
      EXPECT_EQ(before + job + Format(2), Printed());
    }
  }
}

}  // namespace
