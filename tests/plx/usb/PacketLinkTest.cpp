// The facade's packet link over the real libusb on an emulated IEEE 1284.4
// printer: open, named channels, a job through the data channel, a reply,
// time-outs, credit that stops, unplug, close; what the device starts on its
// own (credit, exit, error), packets split and coalesced across transfers,
// a CreditRequest reply the printer loses, and a device that goes silent in
// the middle of a transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RNXPLX/RNXPLX.h"
#include "d4printer/D4PrinterModel.h"
#include "testdata/TestPattern.h"
#include "usbemu/Testbed.h"

using namespace std::chrono_literals;
using d4printer::D4Printer;
using d4printer::Direction;
using d4printer::D4PrinterModel;
using usbemu::DeviceSpec;

namespace {

const char kCtrl[] = "ZORVA-CTRL";
const char kXCtrl[] = "ZORVA-XCTRL";
const char kData[] = "ZORVA-DATA";
const char kAddress[] = "zorvaUSB://ZORVA/D4%20Model?serial=P1";

// Longer than any bounded wait of the code under test.
constexpr auto kBound = 25s;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) { return testdata::Pattern<uint8_t>(n, seed); }

class PacketLink : public ::testing::Test {
 protected:
  PacketLink() : model(std::make_shared<D4PrinterModel>()), device(&bed.add(DeviceSpec::printer("D4 Model", "P1", "PJL,D4"), model)) {
    EXPECT_EQ(kRNXPLXErr_Success, plx.Initialize(kAddress));
  }
  ~PacketLink() override {
    plx.Close();
    plx.Terminate();
  }

  D4Printer& printer() { return model->printer(); }

  void* OpenChannel(const char* name, bool dataFlag) {
    void* handle = nullptr;
    EXPECT_EQ(kRNXPLXErr_Success, plx.OpenChannel(&handle, name, dataFlag, -1)) << name;
    EXPECT_NE(nullptr, handle) << name;
    return handle;
  }

  // Writes as the packet-protocol handle does: one packet's payload per call.
  RNXPLXErr WriteJob(void* channel, const std::vector<uint8_t>& job, size_t* sent) {
    int32_t packet = 0;
    EXPECT_EQ(kRNXPLXErr_Success, plx.GetPacketSize(channel, &packet, nullptr));
    *sent = 0;
    while (*sent < job.size()) {
      int32_t size = static_cast<int32_t>(std::min<size_t>(packet, job.size() - *sent));
      RNXPLXErr err = plx.Write(channel, job.data() + *sent, &size, -1);
      *sent += static_cast<size_t>(size);
      if (err != kRNXPLXErr_Success) return err;
    }
    return kRNXPLXErr_Success;
  }

  // Reads one message of at most `capacity` bytes from a channel.
  RNXPLXErr ReadMessage(void* channel, size_t capacity, std::vector<uint8_t>* out, int timeout = 5000) {
    out->assign(capacity, 0);
    int32_t size = static_cast<int32_t>(capacity);
    const RNXPLXErr err = plx.Read(channel, out->data(), &size, timeout);
    out->resize(err == kRNXPLXErr_Success ? static_cast<size_t>(size) : 0);
    return err;
  }

  // The link is sound: a job arrives byte exact and a reply comes back.
  void ExpectSoundLink(void* data, uint32_t seed) {
    printer().clearData();
    const std::vector<uint8_t> job = Pattern(200000, seed);
    size_t sent = 0;
    ASSERT_EQ(kRNXPLXErr_Success, WriteJob(data, job, &sent));
    EXPECT_TRUE(printer().channel(kData).data == job);
    const std::vector<uint8_t> reply = Pattern(400, seed + 1);   // one packet: one message on the data channel
    printer().queueMessage(kData, reply);
    std::vector<uint8_t> got;
    ASSERT_EQ(kRNXPLXErr_Success, ReadMessage(data, 4096, &got, 20000));
    EXPECT_EQ(reply, got);
    EXPECT_EQ(0u, printer().protocolErrors()) << ::testing::PrintToString(printer().violations());
  }

  usbemu::Testbed bed;
  std::shared_ptr<D4PrinterModel> model;
  usbemu::Device* device;
  RNXPLX plx;
};

TEST_F(PacketLink, JobAndReplyOverNamedChannels) {
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  EXPECT_TRUE(device->claimed(0));
  void* ctrl = OpenChannel(kCtrl, false);
  void* xctrl = OpenChannel(kXCtrl, false);
  void* data = OpenChannel(kData, true);
  // Handles are the facade's socket-id slots 0, 1 and 3.
  EXPECT_EQ(static_cast<char*>(ctrl) + 1, xctrl);
  EXPECT_EQ(static_cast<char*>(ctrl) + 3, data);

  int32_t w = 0, r = 0;
  ASSERT_EQ(kRNXPLXErr_Success, plx.GetPacketSize(data, &w, &r));
  EXPECT_EQ(16378, w);
  EXPECT_EQ(4096, r);
  ASSERT_EQ(kRNXPLXErr_Success, plx.GetPacketSize(ctrl, &w, &r));
  EXPECT_EQ(506, w);
  EXPECT_EQ(506, r);

  const std::vector<uint8_t> job = Pattern(4 << 20, 3);
  size_t sent = 0;
  ASSERT_EQ(kRNXPLXErr_Success, WriteJob(data, job, &sent));
  const d4printer::ChannelStats s = printer().channel(kData);
  EXPECT_TRUE(s.data == job);
  EXPECT_EQ(0u, s.creditViolations);
  EXPECT_EQ(s.packets, s.messages);   // every Write is one message

  const std::vector<uint8_t> reply = Pattern(300, 5);
  printer().queueMessage(kData, reply);
  std::vector<uint8_t> buf(4096);
  int32_t size = 4096;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Read(data, buf.data(), &size, 5000));
  ASSERT_EQ(300, size);
  EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buf.begin()));

  EXPECT_EQ(kRNXPLXErr_Other, plx.Status(data, buf.data(), &size, -1));
  EXPECT_EQ(kRNXPLXErr_Other, plx.Open(true, -1));   // open already; the link stays
  size = 1;
  EXPECT_EQ(kRNXPLXErr_Success, plx.Write(data, "x", &size, -1));

  EXPECT_EQ(kRNXPLXErr_Success, plx.CloseChannel(data));
  EXPECT_FALSE(printer().channel(kData).open);
  size = 1;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(data, "x", &size, -1));
  void* other = &plx;
  EXPECT_EQ(kRNXPLXErr_Other, plx.OpenChannel(&other, "ZORVA-SCAN", false, -1));
  EXPECT_EQ(&plx, other);
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.OpenChannel(&other, nullptr, false, -1));

  plx.Close();
  EXPECT_FALSE(printer().channel(kCtrl).open);
  EXPECT_FALSE(device->claimed(0));
  // The next open starts a new session on the same object.
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  OpenChannel(kData, true);
}

// A handle of a link that was closed reaches no channel of the next one and
// sends nothing; a handle that is no channel at all is a bad parameter. A
// write that sends nothing reports nothing sent.
TEST_F(PacketLink, StaleAndForeignHandles) {
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  void* data = OpenChannel(kData, true);
  const uint8_t dataSid = printer().sidOf(kData);
  plx.Close();
  // The next session gives the control channel the id the data channel had.
  printer().setSocketId(kData, 0x41);
  printer().setSocketId(kCtrl, dataSid);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  OpenChannel(kCtrl, false);
  int32_t size = 1;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(data, "x", &size, -1));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0u, printer().channel(kData).packets);
  EXPECT_EQ(0u, printer().channel(kCtrl).packets);

  int stranger = 0;
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&stranger)}) {
    size = 1;
    EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.Write(handle, "x", &size, -1));
    EXPECT_EQ(0, size);
    char buf[8];
    size = sizeof(buf);
    EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.Read(handle, buf, &size, 100));
    int32_t w = 0, r = 0;
    EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.GetPacketSize(handle, &w, &r));
    EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.CloseChannel(handle));
  }
}

TEST_F(PacketLink, ReadTimesOut) {
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  void* data = OpenChannel(kData, true);
  char buf[64];
  int32_t size = sizeof(buf);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kRNXPLXErr_Other, plx.Read(data, buf, &size, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(64, size);
  printer().queueMessage(kData, {'o', 'k'});
  EXPECT_EQ(kRNXPLXErr_Success, plx.Read(data, buf, &size, 5000));
  EXPECT_EQ(2, size);
}

// A printer that stops granting credit: the write ends at its time-out with
// what went out, and the link stays usable.
TEST_F(PacketLink, CreditStops) {
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  void* data = OpenChannel(kData, true);
  printer().setCreditPerRequest(1);
  printer().setCreditBudget(5);
  const std::vector<uint8_t> job = Pattern(10 * 16378, 11);
  int32_t size = static_cast<int32_t>(job.size());
  EXPECT_EQ(kRNXPLXErr_Timeout, plx.Write(data, job.data(), &size, 500));
  EXPECT_EQ(5 * 16378, size);
  EXPECT_TRUE(std::equal(job.begin(), job.begin() + size, printer().channel(kData).data.begin()));
  printer().setCreditBudget(-1);
  size = 10;
  EXPECT_EQ(kRNXPLXErr_Success, plx.Write(data, job.data(), &size, -1));
}

// Unplugged during a job: the write fails without hanging, the failure
// stays, and closing does not hang either.
TEST_F(PacketLink, UnplugMidWrite) {
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  void* data = OpenChannel(kData, true);
  printer().setKeepData(false);
  device->setDrainRate(5 * 1000 * 1000);
  std::thread unplug([&] {
    while (printer().channel(kData).packets < 30) std::this_thread::sleep_for(1ms);
    device->unplug();
  });
  const std::vector<uint8_t> job = Pattern(16 << 20, 13);
  const auto start = std::chrono::steady_clock::now();
  int32_t size = static_cast<int32_t>(job.size());
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(data, job.data(), &size, 20000));
  unplug.join();
  EXPECT_GE(size, 30 * 16378);
  EXPECT_LT(size, static_cast<int32_t>(job.size()));
  size = 1;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(data, "x", &size, -1));
  char buf[8];
  size = 8;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Read(data, buf, &size, -1));
  plx.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);

  // Plugged in again, the same facade opens a new link on it.
  device->setDrainRate(0);
  device->replug();
  printer().reset();
  printer().setKeepData(true);
  printer().clearData();
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  data = OpenChannel(kData, true);
  const std::vector<uint8_t> again = Pattern(100000, 17);
  size_t sent = 0;
  EXPECT_EQ(kRNXPLXErr_Success, WriteJob(data, again, &sent));
  EXPECT_TRUE(printer().channel(kData).data == again);
}

TEST_F(PacketLink, OpenFailures) {
  // A refused mode switch: nothing stays claimed.
  printer().setResult(d4printer::kCmdEntry, 1, 1);
  EXPECT_EQ(kRNXPLXErr_Other, plx.Open(true, -1));
  EXPECT_FALSE(device->claimed(0));
  void* handle = &plx;
  EXPECT_EQ(kRNXPLXErr_Other, plx.OpenChannel(&handle, kData, true, -1));
  EXPECT_EQ(&plx, handle);
  // The next try works.
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  plx.Close();

  RNXPLX absent;
  ASSERT_EQ(kRNXPLXErr_Success, absent.Initialize("zorvaUSB://ZORVA/Absent?serial=0"));
  EXPECT_EQ(kRNXPLXErr_NoDevice, absent.Open(true, -1));
  EXPECT_EQ(kRNXPLXErr_Other, absent.OpenChannel(&handle, kData, true, -1));
  absent.Close();
  absent.Terminate();
}

// Credit the device grants on its own lets the host send without asking;
// an Exit or an Error from the device ends the link, and the next open
// brings it up again on the same device without a replug.
TEST_F(PacketLink, DeviceInitiatedCreditExitAndError) {
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  void* data = OpenChannel(kData, true);
  printer().setCreditPerRequest(0);
  printer().sendCredit(kData, 3);
  const std::vector<uint8_t> job = Pattern(3 * 16378, 21);
  size_t sent = 0;
  ASSERT_EQ(kRNXPLXErr_Success, WriteJob(data, job, &sent));
  EXPECT_TRUE(printer().channel(kData).data == job);
  EXPECT_EQ(std::vector<uint8_t>{0}, printer().creditReplies());   // taken
  printer().setCreditPerRequest(8);
  plx.Close();

  struct Case {
    const char* what;
    std::function<void(D4Printer&)> send;
  } cases[] = {
      {"exit", [](D4Printer& p) { p.sendExit(); }},
      {"error", [](D4Printer& p) { p.sendError(kData, 0x05); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
    data = OpenChannel(kData, true);
    c.send(printer());
    std::vector<uint8_t> got;
    EXPECT_EQ(kRNXPLXErr_Other, ReadMessage(data, 4096, &got));   // the read meets it
    int32_t size = 1;
    EXPECT_EQ(kRNXPLXErr_Other, plx.Write(data, "x", &size, -1));   // and the link stays down
    plx.Close();
    ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
    ExpectSoundLink(OpenChannel(kData, true), 23);
    plx.Close();
  }
}

// Whatever the device's transfers look like, the host takes every packet:
// the entry reply, transport replies and data split into small pieces or
// several packets sharing one transfer.
TEST_F(PacketLink, PacketsSplitAndCoalescedAcrossTransfers) {
  struct Case {
    const char* what;
    bool coalesce;
    size_t chunk;
  } cases[] = {{"split in 5-byte pieces", false, 5}, {"split at 1000 bytes", false, 1000},
               {"coalesced", true, 0}, {"coalesced and split", true, 3000}};
  // Small packets towards the host: messages of a few packets stay short
  // even when they come 5 bytes per transfer.
  printer().setMaxPacketSizes(16384, 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    printer().setCoalesce(c.coalesce);
    printer().setInChunk(c.chunk);
    ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
    void* data = OpenChannel(kData, true);
    void* xctrl = OpenChannel(kXCtrl, false);
    ExpectSoundLink(data, 31);

    // Three messages of several packets each, queued at once; on the
    // extended control channel packets join until the end of message.
    std::vector<std::vector<uint8_t>> replies;
    for (uint32_t i = 0; i < 3; ++i) {
      replies.push_back(Pattern(1200 + 300 * i, 40 + i));
      printer().queueMessage(kXCtrl, replies.back());
    }
    for (const std::vector<uint8_t>& reply : replies) {
      std::vector<uint8_t> got;
      ASSERT_EQ(kRNXPLXErr_Success, ReadMessage(xctrl, 16384, &got, 20000));
      EXPECT_EQ(reply, got);
    }
    plx.Close();
    EXPECT_EQ(0u, printer().protocolErrors()) << ::testing::PrintToString(printer().violations());
  }
}

// A printer that loses one CreditRequest reply: the write that met the loss
// fails, the next channel under that socket id may lose one CreditRequest
// in its place, and every later channel writes at once. A job on the data
// channel, and the status exchange on the control channel as the
// packet-protocol handle makes it (open, command, answer, close).
struct LostReply {
  const char* what;
  const char* service;
  bool statusExchange;
};
void PrintTo(const LostReply& c, std::ostream* os) { *os << c.what; }

class LostCreditReply : public PacketLink, public ::testing::WithParamInterface<LostReply> {};

TEST_P(LostCreditReply, CostsOneCreditRequestOnce) {
  const LostReply& c = GetParam();
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  const std::vector<uint8_t> status{0x73, 0x74, 0x01, 0x00, 0x01};
  const std::vector<uint8_t> answer = Pattern(120, 61);
  printer().setResponder(kCtrl, [&](const std::vector<uint8_t>& message) {
    return message == status ? answer : std::vector<uint8_t>{};
  });
  const std::vector<uint8_t> message = c.statusExchange ? status : Pattern(3 * 16378, 62);
  auto creditRequests = [&] {
    const std::vector<int> log = printer().commandLog();
    return std::count(log.begin(), log.end(), d4printer::kCmdCreditRequest);
  };
  // One channel's life; the write's result, its bytes sent and the
  // CreditRequests it took.
  struct Outcome {
    RNXPLXErr err = kRNXPLXErr_Other;
    int32_t sent = 0;
    long requests = 0;
  };
  // Time enough for a write that loses one CreditRequest: every write
  // that loses none asks once.
  auto exchange = [&] {
    Outcome o;
    void* channel = OpenChannel(c.service, true);
    const long before = creditRequests();
    o.sent = static_cast<int32_t>(message.size());
    o.err = plx.Write(channel, message.data(), &o.sent, 60000);
    o.requests = creditRequests() - before;
    if (o.err == kRNXPLXErr_Success && c.statusExchange) {
      std::vector<uint8_t> got;
      EXPECT_EQ(kRNXPLXErr_Success, ReadMessage(channel, 4096, &got, 20000));
      EXPECT_EQ(answer, got);
    }
    EXPECT_EQ(kRNXPLXErr_Success, plx.CloseChannel(channel));
    return o;
  };

  printer().dropReplies(d4printer::kCmdCreditRequest, 1);
  const Outcome lost = exchange();   // fails after the transaction's 10 s
  EXPECT_EQ(kRNXPLXErr_Other, lost.err);
  EXPECT_EQ(0, lost.sent);

  const Outcome next = exchange();
  EXPECT_EQ(kRNXPLXErr_Success, next.err);
  EXPECT_EQ(static_cast<int32_t>(message.size()), next.sent);
  EXPECT_EQ(2, next.requests);   // the one whose reply went in the lost one's place, and one more

  for (int round = 0; round < 3; ++round) {
    const Outcome later = exchange();
    EXPECT_EQ(kRNXPLXErr_Success, later.err) << round;
    EXPECT_EQ(static_cast<int32_t>(message.size()), later.sent) << round;
    EXPECT_EQ(1, later.requests) << round;   // none lost
  }
  std::vector<uint8_t> expected;
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), message.begin(), message.end());
  EXPECT_TRUE(printer().channel(c.service).data == expected);
  EXPECT_EQ(0u, printer().protocolErrors()) << ::testing::PrintToString(printer().violations());
}

INSTANTIATE_TEST_SUITE_P(PacketLink, LostCreditReply,
                         ::testing::Values(LostReply{"DataJob", kData, false}, LostReply{"ControlStatus", kCtrl, true}),
                         [](const ::testing::TestParamInfo<LostReply>& info) { return info.param.what; });

// A device that stops answering in the middle of a transfer, towards it or
// from it: the caller whose transfer hangs fails once the bus deadline has
// passed, a caller waiting on another channel is released too, closing does
// not hang, and the next open brings the link up cleanly without a replug.
class SilentDevice : public PacketLink, public ::testing::WithParamInterface<Direction> {};

TEST_P(SilentDevice, MidTransfer) {
  const Direction direction = GetParam();
  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  void* data = OpenChannel(kData, true);
  void* ctrl = OpenChannel(kCtrl, false);
  const auto start = std::chrono::steady_clock::now();
  // Writes to the device, or a long reply read from it, stop after a few transfers.
  printer().silenceAfter(direction, 4);
  std::future<RNXPLXErr> busy;
  if (direction == Direction::Out) {
    busy = std::async(std::launch::async, [&] {
      size_t sent = 0;
      return WriteJob(data, Pattern(4 << 20, 51), &sent);
    });
  } else {
    printer().queueMessage(kData, Pattern(20 * 4096, 52));
    busy = std::async(std::launch::async, [&] {
      RNXPLXErr err = kRNXPLXErr_Success;
      std::vector<uint8_t> got;
      while (err == kRNXPLXErr_Success) err = ReadMessage(data, 4096, &got, 60000);
      return err;
    });
  }
  ASSERT_TRUE(printer().waitFor([&] { return printer().silent(direction); }, kBound));
  // Another caller waits on the control channel meanwhile.
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got;
    return ReadMessage(ctrl, 4096, &got, 60000);
  });
  ASSERT_EQ(std::future_status::ready, busy.wait_for(kBound));
  EXPECT_EQ(kRNXPLXErr_Other, busy.get());
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(kBound));
  EXPECT_NE(kRNXPLXErr_Success, waiting.get());
  printer().wake();
  plx.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kBound);
  EXPECT_FALSE(device->claimed(0));

  ASSERT_EQ(kRNXPLXErr_Success, plx.Open(true, -1));
  ExpectSoundLink(OpenChannel(kData, true), 53);
  plx.Close();
}

INSTANTIATE_TEST_SUITE_P(PacketLink, SilentDevice, ::testing::Values(Direction::Out, Direction::In),
                         [](const ::testing::TestParamInfo<Direction>& info) {
                           return info.param == Direction::Out ? "TowardsTheDevice" : "FromTheDevice";
                         });

}  // namespace
