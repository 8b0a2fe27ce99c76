// The command-execution service of the real daemon, in a private mount
// namespace, on emulated devices: direct channels end to end, the interface
// type, a connection that goes away, an unplug, and the control exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestbed.h"
#include "ExeCmdClient.h"
#include "d4printer/D4PrinterModel.h"
#include "Socket/OBRIUDOperationTable.h"
#include "testdata/TestPattern.h"
#include "usbemu/SinkModel.h"

namespace {

using harness::Eventually;
using harness::ExeCmdClient;
using harness::PrinterURI;
using harness::ScannerURI;
using testdata::Pattern;
using usbemu::Device;
using usbemu::DeviceSpec;
using usbemu::SinkModel;

// One daemon per test over a test bed with a printer (printer, scanner and
// utility interfaces), a plain scanner, a printer without command sets and
// one that speaks the packet protocol.
class ExeCmdDaemon : public harness::DaemonTestbed {
 protected:
  void SetUp() override {
    DeviceSpec composite = DeviceSpec::printer("Model X", "S123", "PJL");
    composite.config().interfaces.push_back(DeviceSpec::scannerInterface(0x03, 0x84));
    composite.config().interfaces.push_back(DeviceSpec::utilityInterface(0x05, 0x86));
    printer_ = &bed_.add(composite);
    scanner_ = &bed_.add(DeviceSpec::scanner(0x0201));
    bed_.add(DeviceSpec::printer("NoCmd", "N1", ""));
    packet_ = std::make_shared<d4printer::D4PrinterModel>();
    bed_.add(DeviceSpec::printer("Packet", "D1", "D4,PJL"), packet_);
    StartDaemon(harness::kExeCmdSocket, getenv("HANDLES_DEBUG") != nullptr);
  }
  // Under the sanitizers, a report from any daemon process fails the test.
  void TearDown() override {
    run_.Stop();
    const std::string out = run_.Output();
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
    EXPECT_EQ(std::string::npos, out.find("runtime error:")) << out;
  }

  SinkModel& Sink(Device* d) { return d->modelAs<SinkModel>(); }

  Device* printer_ = nullptr;
  Device* scanner_ = nullptr;
  std::shared_ptr<d4printer::D4PrinterModel> packet_;
  const std::string printerURI_ = PrinterURI("Model X", "S123");
};

// Open the direct channel, send 4 MiB, read the device's answer, close; on
// the printer's printer interface and on the scanner.
TEST_F(ExeCmdDaemon, DirectChannelCarries4MiBAndTheReply) {
  struct Target {
    Device* device;
    std::string uri;
    OBRI_OpenIFType ifType;
  };
  for (const Target& t : {Target{printer_, printerURI_, 0}, Target{scanner_, ScannerURI(*scanner_), 2}}) {
    SCOPED_TRACE(t.uri);
    ExpectDirectExchange(*t.device, t.uri, t.ifType);
    if (HasFatalFailure()) return;
  }
}

// Interface types 0 and 1 claim the printer interface, 2 the scanner and 3
// the utility interface; any other value is refused with -7 and claims
// nothing. A printer-only device has no scanner interface (-2).
TEST_F(ExeCmdDaemon, InterfaceTypeChoosesTheInterface) {
  struct Mapping {
    OBRI_OpenIFType ifType;
    OBRI_Err err;
    int claimedInterface;  // -1: none
  };
  const std::vector<Mapping> mappings = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, -7, -1}, {0x1000, -7, -1}};
  for (const Mapping& m : mappings) {
    SCOPED_TRACE(testing::Message() << "interface type " << m.ifType);
    ExeCmdClient client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(m.err, client.Open(printerURI_, kOBRIOpenCh_Direct, m.ifType));
    for (int intf = 0; intf < 3; ++intf) EXPECT_EQ(intf == m.claimedInterface, printer_->claimed(intf)) << intf;
    if (m.err == 0) {
      EXPECT_EQ(0, client.Close());
    }
    EXPECT_TRUE(Eventually([&] { return !printer_->claimed(0) && !printer_->claimed(1) && !printer_->claimed(2); }));
  }
  ExeCmdClient scanner;
  ASSERT_TRUE(scanner.Connect(socket_));
  EXPECT_EQ(-2, scanner.Open(ScannerURI(*scanner_), kOBRIOpenCh_Direct, 1)) << "scanner has no printer interface";
}

// A client that goes away while it holds a handle: the daemon closes it and
// the interface is free for the next client.
TEST_F(ExeCmdDaemon, ConnectionEndingWithAHandleFreesTheInterface) {
  ExeCmdClient first;
  ASSERT_TRUE(first.Connect(socket_));
  ASSERT_EQ(0, first.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  ASSERT_TRUE(printer_->claimed(0));
  first.Disconnect();
  EXPECT_TRUE(Eventually([&] { return !printer_->claimed(0); }));

  ExeCmdClient second;
  ASSERT_TRUE(second.Connect(socket_));
  ASSERT_EQ(0, second.Open(printerURI_, kOBRIOpenCh_Direct, 0, 2000));
  uint32_t written = 0;
  EXPECT_EQ(0, second.Write("after", 5, written));
  EXPECT_EQ(5u, written);
  EXPECT_EQ(0, second.Close());
}

// Unplugged in the middle of a write: the write answers -2 (no device) and
// the daemon serves the next client once the device is back.
TEST_F(ExeCmdDaemon, UnplugDuringWriteThenServeOn) {
  ExpectUnplugDuringWriteThenServeOn(*printer_, printerURI_);
}

// The control exchange looks at the command sets before it opens anything.
TEST_F(ExeCmdDaemon, ControlExchangeAnswersByTheCommandSets) {
  std::vector<char> reply;
  // not the packet protocol: -1, no reply record, and nothing was opened or
  // sent (a packet link would have started with its mode switch)
  EXPECT_EQ(-1, ExeCmdClient::Control(socket_, printerURI_, kOBRIIOCTL_D4CTRL, "\x01\x02", &reply));
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(0u, Sink(printer_).received());
  // the daemon's own mode and an oversized command are refused
  EXPECT_EQ(-7, ExeCmdClient::Control(socket_, printerURI_, kOBRIIOCTL_StatusCommand, "", &reply));
  EXPECT_EQ(-7, ExeCmdClient::Control(socket_, printerURI_, kOBRIIOCTL_D4CTRL, std::string(513, 'x'), &reply));
}

// On a packet-protocol printer the command goes out on its control channel
// and the answer comes back whole: 516 bytes, the count, then the reply and
// zeros.
TEST_F(ExeCmdDaemon, ControlExchangeOnAPacketProtocolPrinter) {
  const std::string answer = "CTRL-ANSWER";
  // The printer answers once the command has arrived on its control channel.
  auto answering = std::async(std::launch::async, [&] {
    if (!Eventually([&] { return packet_->printer().channel("ZORVA-CTRL").data.size() == 3; })) return false;
    packet_->printer().queueMessage("ZORVA-CTRL", std::vector<uint8_t>(answer.begin(), answer.end()));
    return true;
  });
  std::vector<char> reply;
  ASSERT_EQ(0, ExeCmdClient::Control(socket_, PrinterURI("Packet", "D1"), kOBRIIOCTL_D4CTRL,
                                     std::string("\x01\x02\x03", 3), &reply))
      << run_.Output();
  EXPECT_TRUE(answering.get());
  ASSERT_EQ(516u, reply.size());
  uint32_t count = 0;
  std::memcpy(&count, reply.data(), sizeof count);
  ASSERT_EQ(answer.size(), count);
  EXPECT_EQ(answer, std::string(reply.data() + 4, count));
  EXPECT_TRUE(std::all_of(reply.begin() + 4 + count, reply.end(), [](char c) { return c == 0; }));
  const std::vector<uint8_t> sent = packet_->printer().channel("ZORVA-CTRL").data;
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), sent);
}

// A device ID without command sets does not make a printer: the lookup finds
// no device by its deadline (about 10 s) and the answer is -2 with no reply
// record.
TEST_F(ExeCmdDaemon, ControlOnAPrinterWithoutCommandSets) {
  std::vector<char> reply;
  EXPECT_EQ(-2, ExeCmdClient::Control(socket_, PrinterURI("NoCmd", "N1"), kOBRIIOCTL_D4CTRL, "\x01", &reply));
  EXPECT_TRUE(reply.empty());
}

// Operations this service does not offer.
TEST_F(ExeCmdDaemon, OperationsNotOffered) {
  std::vector<char> out;
  ExeCmdClient search;
  ASSERT_TRUE(search.Connect(socket_));
  EXPECT_EQ(-1, search.Request(kOBRIUDOp_SearchDevice, nullptr, 0, &out));

  // status and device ID requests carrying the printer's address
  struct {
    OBRIUSBDevice device;
    int32_t timeout;
    char uri[64];
  } __attribute__((packed)) status = {};
  const uint64_t uriOffset = offsetof(decltype(status), uri);
  std::memcpy(&status.device.deviceURI, &uriOffset, sizeof uriOffset);
  snprintf(status.uri, sizeof status.uri, "%s", printerURI_.c_str());
  for (uint16_t op : {kOBRIUDOp_GetStatus, kOBRIUDOp_GetDeviceID}) {
    ExeCmdClient client;
    ASSERT_TRUE(client.Connect(socket_));
    EXPECT_EQ(-1, client.Request(op, &status, sizeof status, &out)) << op;
  }
  ExeCmdClient cancel;
  ASSERT_TRUE(cancel.Connect(socket_));
  EXPECT_EQ(0, cancel.Request(kOBRIUDOp_Cancel, &status, sizeof status, &out));
}

}  // namespace
