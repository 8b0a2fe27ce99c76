// Two label printers behind the real daemon's print socket: what one printer
// is doing never holds up the requests for the other. A printer that takes
// no more of the end of its job, and a printer whose interface another
// process holds while a print client retries it, leave the other printer's
// status, open and cancel answered while they wait.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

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

constexpr uint8_t kBulkOut = 0x01;

class PrintersApart : public harness::DaemonTestbed {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      models_[i] = std::make_shared<LabelPrinterModel>();
      const std::string name = "LP " + std::to_string(300 + i), serial = "A" + std::to_string(i);
      printers_[i] = &bed_.add(LabelPrinterModel::Spec(name, serial), models_[i]);
      printers_[i]->setIdleIn(usbemu::IdleIn::Pending);
      uris_[i] = harness::PrinterURI(name, serial);
    }
  }

  void TearDown() override {
    // A sanitizer's report in the daemon ends up only on its console.
    const std::string output = run_.Output();
    EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
    harness::DaemonTestbed::TearDown();
  }

  std::string Printed(int p) const { return models_[p]->printer().JobData(); }

  // Printer p's requests are answered: a status, an open that the job in
  // progress there refuses as busy, and a cancel that stops that job.
  void ExpectServed(int p, Client& job, std::future<OBRI_Err>& writing) {
    EXPECT_EQ(0, harness::Status(socket_, uris_[p]).err);
    Client second;
    ASSERT_TRUE(second.Connect(socket_));
    EXPECT_EQ(-9, second.Open(uris_[p], kOBRIOpenCh_Label, 0));
    EXPECT_EQ(0, harness::Cancel(socket_, uris_[p]));
    EXPECT_EQ(-6, writing.get());
    EXPECT_EQ(0, job.Close());
  }

  // Opens printer p and writes a long job on it, in pieces, slowly: the
  // future ends with the first write that fails (or 0).
  std::future<OBRI_Err> StartSlowJob(int p, Client& client) {
    printers_[p]->setDrainRate(20000);
    EXPECT_TRUE(client.Connect(socket_));
    EXPECT_EQ(0, client.Open(uris_[p], kOBRIOpenCh_Label, 0));
    auto writing = std::async(std::launch::async, [&client] {
      for (int n = 100; n < 100000; ++n) {
        const std::string format = Format(n);
        uint32_t written = 0;
        const OBRI_Err err = client.Write(format.data(), format.size(), written, 60000);
        if (err != 0) return err;
      }
      return OBRI_Err(0);
    });
    EXPECT_TRUE(Eventually([&] { return models_[p]->printer().JobBytes() > 0; }, 30000));
    return writing;
  }

  // After printer p's job was cancelled, its next job prints whole.
  void ExpectNextJobPrints(int p) {
    printers_[p]->setDrainRate(0);
    const std::string job = Format(7);
    Client client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(uris_[p], kOBRIOpenCh_Label, 0));
    uint32_t written = 0;
    ASSERT_EQ(0, client.Write(job.data(), job.size(), written));
    EXPECT_EQ(0, client.Close());
    const std::string printed = Printed(p);
    ASSERT_GE(printed.size(), job.size());
    EXPECT_EQ(job, printed.substr(printed.size() - job.size()));
  }

  std::shared_ptr<LabelPrinterModel> models_[2];
  usbemu::Device* printers_[2] = {};
  std::string uris_[2];
};

// Printer 1 gets a format and the end of its job, then takes no more, like a
// paused printer with a full buffer, while its job closes. Printer 2's
// requests are answered meanwhile; once printer 1 takes data again, its
// close answers that the end of the job went out.
TEST_F(PrintersApart, AnEndOfJobThatThePrinterDoesNotTakeHoldsUpNoOtherPrinter) {
  StartDaemon(harness::kPrintSocket);
  Client slow;
  std::future<OBRI_Err> writing = StartSlowJob(1, slow);

  Client stuck;
  ASSERT_TRUE(stuck.Connect(socket_));
  ASSERT_EQ(0, stuck.Open(uris_[0], kOBRIOpenCh_Label, 0));
  const std::string job = Format(1) + "~JR\r\n";
  uint32_t written = 0;
  ASSERT_EQ(0, stuck.Write(job.data(), job.size(), written));
  printers_[0]->setUnanswered(kBulkOut, true);
  auto closing = std::async(std::launch::async, [&] { return stuck.Close(); });
  ASSERT_TRUE(printers_[0]->waitInFlight(kBulkOut, 1, std::chrono::seconds(30))) << "the end of the job waits";

  ExpectServed(1, slow, writing);
  EXPECT_EQ(std::future_status::timeout, closing.wait_for(std::chrono::seconds(0)))
      << "printer 2 was served only after printer 1's close";
  ExpectNextJobPrints(1);

  printers_[0]->setUnanswered(kBulkOut, false);
  EXPECT_EQ(0, closing.get());
  EXPECT_EQ(job, Printed(0));
}

// Another process of the daemon holds printer 1's interface (a
// command-execution client's label channel), and a print client's open of
// printer 1 retries the claim. Printer 2's requests are answered meanwhile;
// the open of printer 1 then answers -9 (busy), and once the interface is
// free, printer 1 opens.
TEST_F(PrintersApart, RetryingABusyInterfaceHoldsUpNoOtherPrinter) {
  StartDaemon(harness::kPrintSocket, true);   // the trace tells that the claim is retried
  ASSERT_TRUE(run_.WaitForSocket(harness::kExeCmdSocket, 10000));
  Client command;
  ASSERT_TRUE(command.Connect(run_.SocketPath(harness::kExeCmdSocket)));
  ASSERT_EQ(0, command.Open(uris_[0], kOBRIOpenCh_Label, 0));
  ASSERT_TRUE(printers_[0]->claimed(0));
  Client slow;
  std::future<OBRI_Err> writing = StartSlowJob(1, slow);

  const size_t from = run_.Output().size();
  Client blocked;
  ASSERT_TRUE(blocked.Connect(socket_));
  auto opening = std::async(std::launch::async, [&] { return blocked.Open(uris_[0], kOBRIOpenCh_Label, 0, 60000); });
  ASSERT_NE(std::string::npos, run_.WaitForOutput("try claim", 30000, from)) << "the open retries the claim";

  EXPECT_EQ(0, harness::Status(socket_, uris_[1]).err);
  EXPECT_EQ(std::future_status::timeout, opening.wait_for(std::chrono::seconds(0)))
      << "printer 2's status was answered only after printer 1's open";
  ExpectServed(1, slow, writing);
  EXPECT_EQ(-9, opening.get());

  EXPECT_EQ(0, command.Close());
  command.Disconnect();
  ASSERT_TRUE(Eventually([&] { return !printers_[0]->claimed(0); }, 30000));
  Client next;
  ASSERT_TRUE(next.Connect(socket_));
  EXPECT_EQ(0, next.Open(uris_[0], kOBRIOpenCh_Label, 0));
  EXPECT_EQ(0, next.Close());
}

}  // namespace
