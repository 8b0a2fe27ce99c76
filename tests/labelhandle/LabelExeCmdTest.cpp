// The label handle behind the real daemon's command-execution socket (private
// mount namespace, emulated label printer): channel 1 runs commands and hands
// back the printer's reply; the open request's status command reaches the
// handle, and one the handle refuses fails the open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestbed.h"
#include "ExeCmdClient.h"
#include "PrintRequests.h"
#include "Socket/OBRIUDOperationTable.h"
#include "labelusb/LabelPrinterModel.h"

namespace {

using harness::Eventually;
using harness::ExeCmdClient;
using labelusb::LabelPrinterModel;

const char kAddress[] = "zorvaUSB://ZORVA/LP%20200?serial=E1";

class LabelExeCmd : public harness::DaemonTestbed {
 protected:
  void SetUp() override {
    model_ = std::make_shared<LabelPrinterModel>();
    printer_ = &bed_.add(LabelPrinterModel::Spec("LP 200", "E1"), model_);
    printer_->setIdleIn(usbemu::IdleIn::Pending);
    StartDaemon(harness::kExeCmdSocket);
  }

  // An open request for the label channel that carries a status command.
  OBRI_Err OpenWithStatus(ExeCmdClient& client, const char* command, const char* first, const char* last) {
    uint64_t handle = 0;
    return harness::OpenLabel(client, kAddress, {command, first, last}, handle);
  }

  std::shared_ptr<LabelPrinterModel> model_;
  usbemu::Device* printer_ = nullptr;
};

TEST_F(LabelExeCmd, LabelChannelRunsCommandsAndReturnsTheReply) {
  ExeCmdClient client;
  ASSERT_TRUE(client.Connect(socket_));
  ASSERT_EQ(0, client.Open(kAddress, kOBRIOpenCh_Label, 0));
  EXPECT_TRUE(printer_->claimed(0));
  const std::string cmd = "^XA^JUS^XZ~H(QWN";
  uint32_t written = 0;
  ASSERT_EQ(0, client.Write(cmd.data(), static_cast<uint32_t>(cmd.size()), written, 3000));
  EXPECT_EQ(cmd.size(), written);
  const std::string reply = FakeLabelPrinter::StatusLine("QWN", "1");
  std::vector<char> out;
  ASSERT_EQ(0, client.Read(static_cast<int32_t>(reply.size()), out, 3000));
  EXPECT_EQ(reply, std::string(out.begin(), out.end()));
  EXPECT_EQ(0, client.Close());
  EXPECT_EQ(cmd, model_->printer().CommandData());
  EXPECT_TRUE(Eventually([&] { return !printer_->claimed(0); }));
}

TEST_F(LabelExeCmd, StatusCommandOfTheOpenRequest) {
  {
    // An empty reply key is refused by the handle: the open fails and the
    // handle is gone again.
    ExeCmdClient client;
    ASSERT_TRUE(client.Connect(socket_));
    EXPECT_EQ(-7, OpenWithStatus(client, "~H(SPB,F", "\x02^S(SPB,F,", ""));
  }
  EXPECT_TRUE(Eventually([&] { return !printer_->claimed(0); }));
  {
    // A complete one is taken; the connection's end closes the handle.
    ExeCmdClient client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, OpenWithStatus(client, "~H(SPB,F", "\x02^S(SPB,F,", "\x02^S(SPB,F,"));
    EXPECT_TRUE(printer_->claimed(0));
  }
  EXPECT_TRUE(Eventually([&] { return !printer_->claimed(0); }));
}

}  // namespace
