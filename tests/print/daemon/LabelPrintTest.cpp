// Label printers behind the real daemon's print socket (private mount
// namespace, emulated label printer): a job on channel 1 goes through the
// label layer byte for byte; a label handle is shared with its first
// request's status command; status runs through it.
#include <gtest/gtest.h>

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

// The first open gives the new label handle its status command; one the
// handle refuses fails a fresh open and records nothing, but a later open
// that reuses the handle keeps the first command and succeeds. A status
// request runs on the shared handle and leaves it open.
TEST_F(LabelPrint, SharedLabelHandleKeepsItsStatusCommand) {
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
  const uint64_t shared = handle_;
  ASSERT_EQ(0, OpenWithStatus(second, "~H(SPB,F", "\x02^S(SPB,F,", ""));
  EXPECT_EQ(shared, handle_);

  harness::DataReply status = harness::Status(socket_, kAddress);
  EXPECT_EQ(0, status.err);
  EXPECT_GT(status.size, 0u);
  EXPECT_EQ(516u, status.whole);
  EXPECT_TRUE(printer_->claimed(0));

  first.Disconnect();
  second.Disconnect();
  EXPECT_TRUE(Released());
}

}  // namespace
