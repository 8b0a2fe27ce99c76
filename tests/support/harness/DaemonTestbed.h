// A test fixture for the real daemon over emulated devices: the test adds its
// devices to `bed_`, then StartDaemon runs Porthold in a private mount
// namespace with the emulator's environment and waits for one of its sockets.
// Also the helpers these tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ExeCmdClient.h"
#include "PortholdRun.h"
#include "WaitOnProgress.h"
#include "testdata/TestPattern.h"
#include "usbemu/SinkModel.h"
#include "usbemu/Testbed.h"

namespace harness {

// A printer's device address (blanks as "%20").
inline std::string PrinterURI(const std::string& model, const std::string& serial) {
  std::string uri = "zorvaUSB://ZORVA/";
  for (char c : model) uri += c == ' ' ? std::string("%20") : std::string(1, c);
  return uri + "?serial=" + serial;
}

// A scanner's device address: product ID and bus address.
inline std::string ScannerURI(const usbemu::Device& d) {
  return "zorvaUSBScanner://ZORVA/" + std::to_string(d.profile().productId) + "?serial=" + std::to_string(d.address());
}

class DaemonTestbed : public testing::Test {
 protected:
  // Starts the daemon on the bed's devices and waits for the socket `name`,
  // whose path goes to socket_. Fails the test when either does not happen.
  void StartDaemon(const char* name, bool debugMarker = false) {
    PortholdRun::Options options;
    options.debugMarker = debugMarker;
    StartDaemon(name, options);
  }
  // The same with the test's own options; the emulator's variables are added.
  void StartDaemon(const char* name, PortholdRun::Options options) {
    for (const auto& kv : bed_.environment()) options.env.push_back(kv.first + "=" + kv.second);
    ASSERT_TRUE(run_.Start(options)) << run_.Error();
    ASSERT_TRUE(run_.WaitForSocket(name)) << run_.Output();
    socket_ = run_.SocketPath(name);
  }
  void TearDown() override { run_.Stop(); }

  // On socket_: opens the direct channel to `uri` (a device with the sink
  // model) with interface type `ifType`, writes 4 MiB, reads the reply the
  // device queued and closes. The device must get the data byte for byte and
  // be released.
  void ExpectDirectExchange(usbemu::Device& device, const std::string& uri, OBRI_OpenIFType ifType) {
    usbemu::SinkModel& sink = device.modelAs<usbemu::SinkModel>();
    sink.clear();
    const std::vector<char> data = testdata::Pattern(4 << 20, ifType);
    sink.queueIn("REPLY:" + uri);

    ExeCmdClient client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(uri, kOBRIOpenCh_Direct, ifType));
    EXPECT_NE(0u, client.Handle());
    uint32_t written = 0;
    ASSERT_EQ(0, client.Write(data.data(), data.size(), written));
    EXPECT_EQ(data.size(), written);
    std::vector<char> reply;
    ASSERT_EQ(0, client.Read(512, reply));
    EXPECT_EQ("REPLY:" + uri, std::string(reply.begin(), reply.end()));
    EXPECT_EQ(0, client.Close());

    const std::vector<uint8_t> got = sink.data();
    ASSERT_EQ(data.size(), got.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const char*>(got.data())));
    EXPECT_TRUE(Eventually([&] { return !device.claimed(0); }));
  }

  // On socket_: unplugged in the middle of a direct-channel write to `uri`
  // (a device with the sink model), the write answers -2 (no device) and the
  // channel closes; once the device is back, the next client is served.
  void ExpectUnplugDuringWriteThenServeOn(usbemu::Device& device, const std::string& uri) {
    device.setDrainRate(1 << 20);
    ExeCmdClient client;
    ASSERT_TRUE(client.Connect(socket_));
    ASSERT_EQ(0, client.Open(uri, kOBRIOpenCh_Direct, 0));
    const std::vector<char> data = testdata::Pattern(4 << 20, 7);
    auto writing = std::async(std::launch::async, [&] {
      uint32_t written = 0;
      return client.Write(data.data(), data.size(), written, 30000);
    });
    ASSERT_TRUE(device.waitInFlight(0x01, 1, std::chrono::milliseconds(kHangGuardMs)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // part of it has gone out
    device.unplug();
    ASSERT_EQ(std::future_status::ready, writing.wait_for(std::chrono::milliseconds(kHangGuardMs)));
    EXPECT_EQ(-2, writing.get());
    EXPECT_EQ(0, client.Close());

    device.setDrainRate(0);
    device.replug();
    usbemu::SinkModel& sink = device.modelAs<usbemu::SinkModel>();
    sink.clear();
    ExeCmdClient next;
    ASSERT_TRUE(next.Connect(socket_));
    ASSERT_EQ(0, next.Open(uri, kOBRIOpenCh_Direct, 0));
    uint32_t written = 0;
    EXPECT_EQ(0, next.Write("again", 5, written));
    EXPECT_EQ(5u, written);
    EXPECT_EQ(0, next.Close());
    const std::vector<uint8_t> got = sink.data();
    EXPECT_EQ("again", std::string(got.begin(), got.end()));
  }

  usbemu::Testbed bed_;  // outlives the daemon
  PortholdRun run_;
  std::string socket_;
};

}  // namespace harness
