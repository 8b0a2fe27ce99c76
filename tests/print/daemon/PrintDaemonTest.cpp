// The print service of the real daemon, in a private mount namespace, on
// emulated devices: channels shared between connections, byte-exact jobs,
// status, device ID, control, cancel, connections that go away and an
// unplugged printer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestbed.h"
#include "ExeCmdClient.h"
#include "PrintRequests.h"
#include "d4printer/D4PrinterModel.h"
#include "testdata/TestPattern.h"
#include "usbemu/SinkModel.h"

namespace {

using Client = harness::ExeCmdClient;
using harness::Eventually;
using harness::PrinterURI;
using testdata::Pattern;
using usbemu::Device;
using usbemu::DeviceSpec;
using usbemu::SinkModel;

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string Bytes(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// One daemon per test over a printer that takes plain bulk data, one that
// speaks the packet protocol and a scanner.
class PrintDaemon : public harness::DaemonTestbed {
 protected:
  void SetUp() override {
    printer_ = &bed_.add(DeviceSpec::printer("Model X", "S123", "PJL"));
    d4Model_ = std::make_shared<d4printer::D4PrinterModel>();
    d4_ = &bed_.add(DeviceSpec::printer("D4 Model", "P1", "PJL,D4"), d4Model_);
    scanner_ = &bed_.add(DeviceSpec::scanner(0x0201));
    StartDaemon(harness::kPrintSocket);
  }

  SinkModel& Sink() { return printer_->modelAs<SinkModel>(); }
  // Starts writing `job` to the plain printer, draining at 1 MiB/s, and
  // returns once its first transfer is in flight.
  std::future<OBRI_Err> SlowWrite(Client& client, const std::vector<char>& job) {
    printer_->setDrainRate(1 << 20);
    auto writing = std::async(std::launch::async, [&client, &job] {
      uint32_t written = 0;
      return client.Write(job.data(), job.size(), written, 60000);
    });
    EXPECT_TRUE(printer_->waitInFlight(0x01, 1, std::chrono::seconds(60)));
    return writing;
  }
  bool Released(Device* d) {
    return Eventually([d] { return !d->claimed(0); });
  }

  Device* printer_ = nullptr;
  Device* d4_ = nullptr;
  Device* scanner_ = nullptr;
  std::shared_ptr<d4printer::D4PrinterModel> d4Model_;
  const std::string printerURI_ = PrinterURI("Model X", "S123");
  const std::string d4URI_ = PrinterURI("D4 Model", "P1");
};

// The direct channel carries a 4 MiB job byte for byte and brings the
// device's reply back, on a printer and on a scanner; the close releases the
// device.
TEST_F(PrintDaemon, DirectChannelCarries4MiBAndTheReply) {
  struct Target {
    Device* device;
    std::string uri;
    OBRI_OpenIFType ifType;
  };
  const std::string scannerURI = harness::ScannerURI(*scanner_);
  for (const Target& t : {Target{printer_, printerURI_, 0}, Target{scanner_, scannerURI, 2}}) {
    SCOPED_TRACE(t.uri);
    ExpectDirectExchange(*t.device, t.uri, t.ifType);
    if (HasFatalFailure()) return;
  }
}

// Two connections that open the same printer share one handle: the same
// value, one claim. Their jobs, written at once, arrive whole, one after the
// other. The first close leaves the printer open for the second connection.
TEST_F(PrintDaemon, ConnectionsShareOneHandle) {
  Client a, b;
  ASSERT_TRUE(a.Connect(socket_));
  ASSERT_TRUE(b.Connect(socket_));
  ASSERT_EQ(0, a.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  ASSERT_EQ(0, b.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  EXPECT_EQ(a.Handle(), b.Handle());

  const std::vector<char> jobA = Pattern(1 << 20, 2), jobB = Pattern(1 << 20, 3);
  auto write = [](Client& c, const std::vector<char>& job) {
    uint32_t written = 0;
    OBRI_Err err = c.Write(job.data(), job.size(), written);
    return err == 0 && written == job.size();
  };
  auto writingA = std::async(std::launch::async, write, std::ref(a), std::cref(jobA));
  auto writingB = std::async(std::launch::async, write, std::ref(b), std::cref(jobB));
  EXPECT_TRUE(writingA.get());
  EXPECT_TRUE(writingB.get());
  const std::string got = Bytes(Sink().data());
  EXPECT_TRUE(got == Bytes(jobA) + Bytes(jobB) || got == Bytes(jobB) + Bytes(jobA)) << "jobs interleaved or lost";

  EXPECT_EQ(0, a.Close());
  EXPECT_TRUE(printer_->claimed(0)) << "closed with a holder left";
  uint32_t written = 0;
  EXPECT_EQ(0, b.Write("tail", 4, written));
  EXPECT_EQ(0, b.Close());
  EXPECT_TRUE(Released(printer_));
  EXPECT_EQ("tail", Bytes(Sink().data()).substr(2 << 20));
}

// A direct handle is shared only on its own interface: a connection that
// names the utility interface of a printer already held on its printer
// interface gets a handle of its own, and its bytes go out on the utility
// interface.
TEST_F(PrintDaemon, DirectHandlesOfTwoInterfaces) {
  DeviceSpec profile = DeviceSpec::printer("Model U", "U1", "PJL");
  profile.config().interfaces.push_back(DeviceSpec::utilityInterface(0x03, 0x84));
  Device& device = bed_.add(profile);
  const std::string uri = PrinterURI("Model U", "U1");
  SinkModel& sink = device.modelAs<SinkModel>();

  Client printer, utility;
  ASSERT_TRUE(printer.Connect(socket_));
  ASSERT_TRUE(utility.Connect(socket_));
  ASSERT_EQ(0, printer.Open(uri, kOBRIOpenCh_Direct, 1));
  ASSERT_EQ(0, utility.Open(uri, kOBRIOpenCh_Direct, 3));
  EXPECT_NE(printer.Handle(), utility.Handle());
  uint32_t written = 0;
  ASSERT_EQ(0, printer.Write("to-printer", 10, written));
  ASSERT_EQ(0, utility.Write("to-utility", 10, written));
  EXPECT_EQ(10u, sink.receivedOn(0x01));
  EXPECT_EQ(10u, sink.receivedOn(0x03));
  EXPECT_EQ(0, printer.Close());
  EXPECT_EQ(0, utility.Close());
  EXPECT_TRUE(Eventually([&] { return !device.claimed(0) && !device.claimed(1); }));
}

// Many connections open, write and close on one printer at once, each on a
// thread of the daemon, sharing the handle while they overlap: every job
// arrives whole and once, and the printer is released after the last close.
TEST_F(PrintDaemon, ManyConnectionsAtOnce) {
  const int kClients = 8;
  const size_t kJob = 64 << 10;
  std::vector<std::future<uint64_t>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i]() -> uint64_t {
      Client c;
      const std::vector<char> job = Pattern(kJob, 100 + i);
      uint32_t written = 0;
      if (!c.Connect(socket_) || c.Open(printerURI_, kOBRIOpenCh_Direct, 0) != 0) return 0;
      const uint64_t handle = c.Handle();
      if (c.Write(job.data(), job.size(), written) != 0 || written != job.size() || c.Close() != 0) return 0;
      return handle;
    }));
  }
  std::vector<uint64_t> handles;
  for (auto& c : clients) handles.push_back(c.get());
  for (uint64_t h : handles) EXPECT_NE(0u, h) << "a client failed";
  EXPECT_TRUE(Released(printer_));

  const std::string got = Bytes(Sink().data());
  ASSERT_EQ(kClients * kJob, got.size());
  std::vector<bool> seen(kClients, false);
  for (size_t at = 0; at < got.size(); at += kJob) {
    bool matched = false;
    for (int i = 0; i < kClients && !matched; ++i) {
      if (!seen[i] && got.compare(at, kJob, Bytes(Pattern(kJob, 100 + i))) == 0) seen[i] = matched = true;
    }
    EXPECT_TRUE(matched) << "bytes at " << at << " are no whole job";
  }
}

// A connection that ends while it holds a channel gives its reference back:
// the others keep the handle, and the last one to go releases the printer.
TEST_F(PrintDaemon, EndedConnectionReleasesItsReference) {
  Client keeper, leaver;
  ASSERT_TRUE(keeper.Connect(socket_));
  ASSERT_TRUE(leaver.Connect(socket_));
  ASSERT_EQ(0, keeper.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  ASSERT_EQ(0, leaver.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  leaver.Disconnect();
  // The next open of the printer waits for the lock behind the leaver's
  // close, and must find the handle still shared.
  Client next;
  ASSERT_TRUE(next.Connect(socket_));
  ASSERT_EQ(0, next.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  EXPECT_EQ(keeper.Handle(), next.Handle());
  EXPECT_EQ(0, next.Close());
  EXPECT_TRUE(printer_->claimed(0));
  uint32_t written = 0;
  EXPECT_EQ(0, keeper.Write("kept", 4, written));
  EXPECT_EQ("kept", Bytes(Sink().data()));
  keeper.Disconnect();
  EXPECT_TRUE(Released(printer_));

  // and the printer opens afresh afterwards
  Client again;
  ASSERT_TRUE(again.Connect(socket_));
  ASSERT_EQ(0, again.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  EXPECT_EQ(0, again.Close());
}

// Device ID comes from the device search; status goes through the handle
// kind that the command sets choose: a direct handle has none (-1), opened
// for the request and closed again, also while a channel shares it.
TEST_F(PrintDaemon, DeviceIDAndStatus) {
  harness::DataReply id = harness::DeviceID(socket_, printerURI_);
  ASSERT_EQ(0, id.err);
  EXPECT_EQ(printer_->profile().deviceId, id.data);
  EXPECT_EQ(id.data.size(), id.size);
  EXPECT_EQ(516u, id.whole);

  // A direct printer has no status query: the request asks the device no
  // more than the lookup of the device-ID request does, and opens nothing.
  printer_->clearControlLog();
  ASSERT_EQ(0, harness::DeviceID(socket_, printerURI_).err);
  const size_t lookup = printer_->controlLog().size();
  printer_->clearControlLog();
  EXPECT_EQ(-1, harness::Status(socket_, printerURI_).err);
  EXPECT_EQ(lookup, printer_->controlLog().size());
  EXPECT_TRUE(Released(printer_));

  Client holder;
  ASSERT_TRUE(holder.Connect(socket_));
  ASSERT_EQ(0, holder.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  EXPECT_EQ(-1, harness::Status(socket_, printerURI_).err);
  EXPECT_TRUE(printer_->claimed(0)) << "the status request closed a shared handle";
  uint32_t written = 0;
  EXPECT_EQ(0, holder.Write("still", 5, written));
  EXPECT_EQ(0, holder.Close());
  EXPECT_TRUE(Released(printer_));
}

// Cancel from another connection stops a write in progress on the shared
// handle; the writer's connection goes on. An address without handles gives 0.
TEST_F(PrintDaemon, CancelStopsAWriteInProgress) {
  EXPECT_EQ(0, harness::Cancel(socket_, d4URI_));

  Client writer;
  ASSERT_TRUE(writer.Connect(socket_));
  ASSERT_EQ(0, writer.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  const std::vector<char> job = Pattern(8 << 20, 4);
  auto writing = SlowWrite(writer, job);
  EXPECT_EQ(0, harness::Cancel(socket_, printerURI_));
  ASSERT_EQ(std::future_status::ready, writing.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(-6, writing.get());
  EXPECT_LT(Sink().received(), job.size());

  printer_->setDrainRate(0);
  uint32_t written = 0;
  EXPECT_EQ(0, writer.Write("after", 5, written));
  EXPECT_EQ(5u, written);
  EXPECT_EQ(0, writer.Close());
  EXPECT_TRUE(Released(printer_));
}

// Unplugged in the middle of a write: the write answers -2 (no device), the
// channel closes, and once the printer is back the service serves again.
TEST_F(PrintDaemon, UnplugDuringWriteThenServeOn) {
  ExpectUnplugDuringWriteThenServeOn(*printer_, printerURI_);
}

// Unplugged and plugged in again while a connection still holds its handle:
// that handle is dead, and a new open does not get it. It answers -9 (busy)
// until the old holder has closed, then gets a working channel.
TEST_F(PrintDaemon, ReplugWhileAHolderKeepsItsHandle) {
  Client holder, next;
  ASSERT_TRUE(holder.Connect(socket_));
  ASSERT_TRUE(next.Connect(socket_));
  ASSERT_EQ(0, holder.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  printer_->unplug();
  printer_->replug();
  EXPECT_EQ(-9, next.Open(printerURI_, kOBRIOpenCh_Direct, 0));

  EXPECT_EQ(0, holder.Close());
  ASSERT_EQ(0, next.Open(printerURI_, kOBRIOpenCh_Direct, 0));
  uint32_t written = 0;
  EXPECT_EQ(0, next.Write("again", 5, written));
  EXPECT_EQ(5u, written);
  EXPECT_EQ(0, next.Close());
  EXPECT_EQ("again", Bytes(Sink().data()));
}

// The general channel of a packet-protocol printer: the job goes over its
// data channel byte for byte; a control exchange runs on its control
// channel; a printer that does not speak the protocol answers -1 untouched.
TEST_F(PrintDaemon, PacketProtocolPrinter) {
  const std::vector<char> job = Pattern(1 << 20, 6);
  Client client;
  ASSERT_TRUE(client.Connect(socket_));
  ASSERT_EQ(0, client.Open(d4URI_, kOBRIOpenCh_General, 0));
  uint32_t written = 0;
  ASSERT_EQ(0, client.Write(job.data(), job.size(), written));
  EXPECT_EQ(job.size(), written);

  // The printer answers once `sent` bytes in all have arrived on its control
  // channel.
  d4printer::D4Printer& device = d4Model_->printer();
  auto answer = [&](size_t sent, std::vector<uint8_t> reply) {
    return std::async(std::launch::async, [&device, sent, reply] {
      if (!Eventually([&] { return device.channel("ZORVA-CTRL").data.size() == sent; })) return false;
      device.queueMessage("ZORVA-CTRL", reply);
      return true;
    });
  };
  // A status request borrows the open channel's handle: no second link.
  auto status = answer(5, {'S', 'T'});
  harness::DataReply reply = harness::Status(socket_, d4URI_);
  EXPECT_TRUE(status.get());
  ASSERT_EQ(0, reply.err);
  EXPECT_EQ("ST", reply.data);
  EXPECT_EQ(516u, reply.whole);
  EXPECT_EQ(1u, device.initCount());
  EXPECT_EQ(0, client.Close());
  EXPECT_EQ(Bytes(job), Bytes(device.channel("ZORVA-DATA").data));

  auto control = answer(7, {'O', 'K', 1, 2});
  reply = harness::Control(socket_, d4URI_, "\x10\x20");
  EXPECT_TRUE(control.get());
  ASSERT_EQ(0, reply.err);
  EXPECT_EQ(std::string("OK\x01\x02", 4), reply.data);
  EXPECT_EQ(516u, reply.whole);
  const std::vector<uint8_t> sent = device.channel("ZORVA-CTRL").data;
  EXPECT_EQ(std::vector<uint8_t>({0x10, 0x20}), std::vector<uint8_t>(sent.begin() + 5, sent.end()));

  EXPECT_EQ(-1, harness::Control(socket_, printerURI_, "\x10").err);
  EXPECT_FALSE(printer_->claimed(0));
}

}  // namespace
