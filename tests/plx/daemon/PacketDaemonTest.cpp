// A job through the real daemon to a printer that speaks the IEEE 1284.4
// packet protocol, on the print socket and on the command-execution socket:
// 16 MiB under credit flow arrive byte exact, and the printer's reply comes
// back to the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DaemonTestbed.h"
#include "ExeCmdClient.h"
#include "d4printer/D4PrinterModel.h"
#include "testdata/TestPattern.h"

namespace {

using harness::ExeCmdClient;
using testdata::Pattern;

const char kData[] = "ZORVA-DATA";

class PacketDaemon : public harness::DaemonTestbed {
 protected:
  void SetUp() override {
    bed_.add(usbemu::DeviceSpec::printer("D4 Model", "P1", "PJL,D4"), model_);
    ASSERT_NO_FATAL_FAILURE(StartDaemon(harness::kPrintSocket));
    ASSERT_TRUE(run_.WaitForSocket(harness::kExeCmdSocket, 10000)) << run_.Output();
  }

  d4printer::D4Printer& printer() { return model_->printer(); }

  std::shared_ptr<d4printer::D4PrinterModel> model_ = std::make_shared<d4printer::D4PrinterModel>();
  const std::string uri_ = harness::PrinterURI("D4 Model", "P1");
};

TEST_F(PacketDaemon, SixteenMiBUnderCreditFlowAndTheReply) {
  // Little credit at a time, and none for the first requests: the host
  // keeps asking while it writes.
  printer().setCreditPerRequest(2);
  uint32_t seed = 1;
  for (const char* socket : {harness::kPrintSocket, harness::kExeCmdSocket}) {
    SCOPED_TRACE(socket);
    printer().clearData();
    printer().grantNothingFor(3);
    const std::vector<char> job = Pattern(16 << 20, seed++);
    ExeCmdClient client;
    ASSERT_TRUE(client.Connect(run_.SocketPath(socket)));
    ASSERT_EQ(0, client.Open(uri_, kOBRIOpenCh_General, 0)) << run_.Output();
    uint32_t written = 0;
    // A sanitizer build on a busy machine can take over a minute for the
    // 16 MiB: the time-out only ends a write that hangs.
    ASSERT_EQ(0, client.Write(job.data(), static_cast<uint32_t>(job.size()), written, 240000));
    EXPECT_EQ(job.size(), written);
    {
      const std::vector<uint8_t> got = printer().channel(kData).data;
      ASSERT_EQ(job.size(), got.size());
      EXPECT_TRUE(std::equal(job.begin(), job.end(), reinterpret_cast<const char*>(got.data())));
    }

    const std::vector<char> reply = Pattern(3000, seed++);
    printer().queueMessage(kData, std::vector<uint8_t>(reply.begin(), reply.end()));
    std::vector<char> got;
    ASSERT_EQ(0, client.Read(4096, got));
    EXPECT_EQ(reply, got);
    EXPECT_EQ(0, client.Close());
    EXPECT_EQ(0u, printer().protocolErrors()) << ::testing::PrintToString(printer().violations());
  }
}

}  // namespace
