// The IEEE 1284.4 engine against the emulated printer, in-process: link
// open and close, channels, packets on the wire, credit in both directions,
// received data taken apart, and failures that break the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Primitives/XGTimer.h"
#include "RNXPLX/PLX/XPLX.h"
#include "d4printer/D4Printer.h"
#include "support/FakeD4Link.h"
#include "testdata/TestPattern.h"

namespace {

using d4printer::kCmdCredit;
using d4printer::kCmdCreditRequest;
using d4printer::kCmdEntry;
using d4printer::kCmdGetSocketID;
using d4printer::kCmdInit;
using d4printer::kCmdOpenChannel;

const char kCtrl[] = "ZORVA-CTRL";
const char kXCtrl[] = "ZORVA-XCTRL";
const char kData[] = "ZORVA-DATA";

std::vector<uint8_t> Pattern(size_t n, unsigned seed = 1) { return testdata::Pattern<uint8_t>(n, seed); }

// Brings an engine of a table's case up with the data channel open: the
// channel's socket id, or 0 (the failure reported) when a step fails.
unsigned char OpenWithData(XPLX& engine) {
  unsigned char sid = 0;
  EXPECT_EQ(0, engine.Open(-1));
  EXPECT_EQ(0, engine.OpenChannel(&sid, kData, -1, true, false));
  return sid;
}

class EngineTest : public ::testing::Test {
 protected:
  // Opens a channel and checks the socket id is the device's.
  unsigned char OpenChannel(const char* name, bool dataFlag = true) {
    unsigned char sid = 0;
    EXPECT_EQ(0, engine->OpenChannel(&sid, name, -1, dataFlag, false)) << name;
    EXPECT_EQ(printer.sidOf(name), sid) << name;
    return sid;
  }

  int Write(unsigned char sid, const std::vector<uint8_t>& data, int* sent, int timeout = -1, char control = 1) {
    *sent = static_cast<int>(data.size());
    return engine->WriteChannel(sid, reinterpret_cast<const char*>(data.data()), sent, control, timeout);
  }

  d4printer::D4Printer printer;
  FakeD4Link link{printer};
  std::unique_ptr<XPLX> engine = std::make_unique<XPLX>(&link);
};

TEST_F(EngineTest, OpenRunsEntryAndInitThenCloses) {
  printer.queueStale({1, 2, 3, 4, 5});   // left over from an earlier session
  ASSERT_EQ(0, engine->Open(-1));
  EXPECT_TRUE(printer.entered());
  EXPECT_EQ(1u, printer.initCount());
  EXPECT_EQ((std::vector<int>{kCmdEntry, kCmdInit}), printer.commandLog());
  EXPECT_EQ(0u, printer.protocolErrors());
  // The mode switch goes out as the 27 bytes of the maker's sequence.
  const std::vector<char> entry = link.writes().at(0);
  const std::string expected = std::string("\x00\x00\x00\x1B\x01\x40", 6) + "QJV 1284.4\n@QJV\n@QJV\n";
  EXPECT_EQ(expected, std::string(entry.begin(), entry.end()));

  // Already open: refused, and the link in use goes on as it was.
  EXPECT_EQ(-1, engine->Open(-1));
  OpenChannel(kData);
  EXPECT_EQ((std::vector<int>{kCmdEntry, kCmdInit, kCmdGetSocketID, kCmdOpenChannel}), printer.commandLog());
  EXPECT_EQ(0, engine->Close());
  EXPECT_EQ(0, engine->Close());     // closing a closed engine is harmless
}

TEST_F(EngineTest, CloseOfNeverOpenedEngine) {
  EXPECT_EQ(0, engine->Close());
  EXPECT_TRUE(link.writes().empty());
}

// The entry reply counts only when it ends the bytes read so far.
TEST_F(EngineTest, EntryReplyAfterOtherBytes) {
  printer.setEntryPreamble({0xAA, 0xBB, 0x00, 0x00, 0x00, 0x08, 0x00});
  EXPECT_EQ(0, engine->Open(-1));
}

TEST_F(EngineTest, RefusedEntryOrInitFailsTheOpen) {
  struct Case {
    const char* what;
    void (*arm)(d4printer::D4Printer&);
    unsigned inits;
  } cases[] = {
      {"entry refused", [](d4printer::D4Printer& p) { p.setResult(kCmdEntry, 1); }, 0},
      {"fatal error", [](d4printer::D4Printer& p) { p.answerEntryWithFatalError(true); }, 0},
      {"init refused", [](d4printer::D4Printer& p) { p.setResult(kCmdInit, 1); }, 1},
  };
  for (const Case& c : cases) {
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    c.arm(printer);
    EXPECT_EQ(-1, engine.Open(-1)) << c.what;
    EXPECT_EQ(c.inits, printer.initCount()) << c.what;
    unsigned char sid = 0;
    EXPECT_EQ(-1, engine.OpenChannel(&sid, kData, -1, true, false)) << c.what;
  }
}

TEST_F(EngineTest, DrainFailureEndsTheOpen) {
  link.mGone = true;
  EXPECT_EQ(kRNXPLXErr_NoDevice, engine->Open(-1));
  EXPECT_TRUE(link.writes().empty());
}

// A lost entry reply is answered by a second try after the transaction's
// 10 s (the open's own time-out is longer).
TEST_F(EngineTest, EntryRetriedAfterSilence) {
  printer.dropReplies(kCmdEntry, 1);
  EXPECT_EQ(0, engine->Open(-1));
  EXPECT_EQ((std::vector<int>{kCmdEntry, kCmdEntry, kCmdInit}), printer.commandLog());
}

TEST_F(EngineTest, ChannelsOpenWithTheirPacketSizes) {
  ASSERT_EQ(0, engine->Open(-1));
  struct Case {
    const char* name;
    bool dataFlag;
    int write, read;
  } cases[] = {
      {kCtrl, false, 506, 506},
      {kXCtrl, false, 16378, 4090},
      {kData, false, 4090, 4096},
  };
  for (const Case& c : cases) {
    const unsigned char sid = OpenChannel(c.name, c.dataFlag);
    int w = 0, r = 0;
    EXPECT_EQ(0, engine->GetPacketSize(sid, &w, &r)) << c.name;
    EXPECT_EQ(c.write, w) << c.name;
    EXPECT_EQ(c.read, r) << c.name;
    EXPECT_TRUE(printer.channel(c.name).open);
  }
  unsigned char sid = 0;
  EXPECT_EQ(-1, engine->OpenChannel(&sid, kData, -1, true, false));   // open already
  EXPECT_EQ(0, engine->CloseChannel(printer.sidOf(kData)));
  EXPECT_FALSE(printer.channel(kData).open);
  EXPECT_EQ(-1, engine->GetPacketSize(printer.sidOf(kData), nullptr, nullptr));
  OpenChannel(kData, true);
  int w = 0;
  EXPECT_EQ(0, engine->GetPacketSize(printer.sidOf(kData), &w, nullptr));
  EXPECT_EQ(16378, w);
  // The link's close closes what is still open.
  EXPECT_EQ(0, engine->Close());
  EXPECT_FALSE(printer.channel(kCtrl).open);
  EXPECT_FALSE(printer.channel(kData).open);
}

TEST_F(EngineTest, ChannelArgumentsAreChecked) {
  unsigned char sid = 0;
  EXPECT_EQ(-1, engine->OpenChannel(&sid, kData, -1, true, false));   // link not open
  ASSERT_EQ(0, engine->Open(-1));
  const size_t before = link.writes().size();
  for (const char* name : {"", "ZORVA-OTHER", "zorva-data"}) EXPECT_EQ(-1, engine->OpenChannel(&sid, name, -1, true, false));
  EXPECT_EQ(-1, engine->OpenChannel(&sid, std::string(41, 'A').c_str(), -1, true, false));
  EXPECT_EQ(-1, engine->OpenChannel(&sid, nullptr, -1, true, false));
  EXPECT_EQ(-1, engine->OpenChannel(nullptr, kData, -1, true, false));
  EXPECT_EQ(before, link.writes().size());   // nothing was sent

  const unsigned char data = OpenChannel(kData);
  char buf[8] = {};
  int size = 8;
  char control = 0;
  EXPECT_EQ(-1, engine->WriteChannel(0x77, buf, &size, 1, -1));   // no such channel
  size = 0;
  EXPECT_EQ(-1, engine->WriteChannel(data, buf, &size, 1, -1));
  size = 1;
  EXPECT_EQ(-1, engine->WriteChannel(data, nullptr, &size, 1, -1));
  size = 4;
  EXPECT_EQ(-1, engine->ReadChannel(data, nullptr, &size, &control, -1));
  size = 0;
  EXPECT_EQ(-1, engine->ReadChannel(data, buf, &size, &control, -1));
  size = 8;
  EXPECT_EQ(-1, engine->ReadChannel(data, buf, &size, nullptr, -1));
  EXPECT_EQ(0, engine->CloseChannel(0x77));
}

TEST_F(EngineTest, WriteArrivesByteExactWithCredit) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  const std::vector<uint8_t> data = Pattern(1 << 20);
  int sent = 0;
  ASSERT_EQ(0, Write(sid, data, &sent));
  EXPECT_EQ(static_cast<int>(data.size()), sent);
  const d4printer::ChannelStats s = printer.channel(kData);
  EXPECT_TRUE(s.data == data);
  EXPECT_EQ((data.size() + 16377) / 16378, s.packets);
  EXPECT_EQ(16384u, s.largestPacket);
  EXPECT_EQ(0u, s.creditViolations);
  EXPECT_EQ(std::vector<size_t>{data.size()}, s.messageEnds);   // one message
}

// End of message goes on the last packet of a write only.
TEST_F(EngineTest, EndOfMessageOnTheLastPacket) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData, false);   // 4090-byte payloads
  struct Case {
    size_t bytes;
    char control;
    size_t packets;
    std::vector<size_t> ends;
  } cases[] = {
      {4090, 1, 1, {4090}},
      {4091, 1, 2, {4091}},
      {4091, 0, 2, {}},
  };
  for (const Case& c : cases) {
    printer.clearData();
    int sent = 0;
    EXPECT_EQ(0, Write(sid, Pattern(c.bytes), &sent, -1, c.control));
    const d4printer::ChannelStats s = printer.channel(kData);
    EXPECT_EQ(c.packets, s.packets) << c.bytes;
    EXPECT_EQ(c.ends, s.messageEnds) << c.bytes;
  }
}

TEST_F(EngineTest, ReadPeekThenWholeMessage) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  const std::vector<uint8_t> reply = Pattern(300, 7);
  printer.queueMessage(kData, reply);
  int size = 0;
  char control = 5;
  ASSERT_EQ(0, engine->ReadChannel(sid, nullptr, &size, &control, -1));
  EXPECT_EQ(300, size);
  EXPECT_EQ(0, control);
  std::vector<char> buf(300);
  ASSERT_EQ(0, engine->ReadChannel(sid, buf.data(), &size, &control, -1));
  EXPECT_EQ(300, size);
  EXPECT_EQ(1, control);
  EXPECT_TRUE(std::equal(reply.begin(), reply.end(), reinterpret_cast<uint8_t*>(buf.data())));
  // The read granted the device one packet of credit first.
  const std::vector<int> log = printer.commandLog();
  EXPECT_EQ(1, std::count(log.begin(), log.end(), kCmdCredit));
}

// Packets that the device splits across bulk reads are put together again.
TEST_F(EngineTest, PacketsSplitAcrossReads) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  printer.setInChunk(5);
  const std::vector<uint8_t> reply = Pattern(4096 * 2 + 100, 9);
  printer.queueMessage(kData, reply);
  std::vector<uint8_t> got;
  char control = 0;
  while (got.size() < reply.size()) {
    std::vector<char> buf(4096);
    int size = 4096;
    ASSERT_EQ(0, engine->ReadChannel(sid, buf.data(), &size, &control, 5000));
    got.insert(got.end(), buf.begin(), buf.begin() + size);
  }
  EXPECT_TRUE(got == reply);
  EXPECT_EQ(0u, printer.protocolErrors());
}

TEST_F(EngineTest, MessageBoundariesPerChannel) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char xctrl = OpenChannel(kXCtrl);
  const unsigned char ctrl = OpenChannel(kCtrl);
  auto readAll = [&](unsigned char sid, char* control) {
    char buf[64];
    int size = sizeof(buf);
    EXPECT_EQ(0, engine->ReadChannel(sid, buf, &size, control, 2000));
    return std::string(buf, static_cast<size_t>(size > 0 ? size : 0));
  };
  // The extended control channel joins packets until end of message...
  printer.queuePacket(kXCtrl, {'a', 'b'}, false);
  printer.queuePacket(kXCtrl, {'c', 'd'}, true);
  char control = 0;
  EXPECT_EQ("abcd", readAll(xctrl, &control));
  EXPECT_EQ(1, control);
  // ...the control channel takes every packet as a message.
  printer.queuePacket(kCtrl, {'x'}, false);
  printer.queuePacket(kCtrl, {'y'}, false);
  EXPECT_EQ("x", readAll(ctrl, &control));
  EXPECT_EQ(1, control);
  EXPECT_EQ("y", readAll(ctrl, &control));
}

TEST_F(EngineTest, ReadTimesOutWithSizeUnchanged) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  char buf[16];
  int size = 16;
  char control = 0;
  EXPECT_EQ(-1, engine->ReadChannel(sid, buf, &size, &control, 300));
  EXPECT_EQ(16, size);
  // The link is still sound.
  printer.queueMessage(kData, {'o', 'k'});
  EXPECT_EQ(0, engine->ReadChannel(sid, buf, &size, &control, 2000));
  EXPECT_EQ(2, size);
}

// When the device's CreditRequests arrived, in order.
std::vector<std::chrono::steady_clock::time_point> CreditRequestTimes(const d4printer::D4Printer& printer) {
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const d4printer::HostPacket& p : printer.hostPackets())
    if (p.command == kCmdCreditRequest) times.push_back(p.arrived);
  return times;
}

// Credit that stops coming ends a write short at its deadline, with the
// count of what the device took. Meanwhile the engine keeps asking, backing
// off 1, 2, 4 ... 50 ms between the refused requests, and a write goes on
// once credit comes back.
TEST_F(EngineTest, WithheldCreditEndsTheWriteShort) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  printer.setCreditPerRequest(1);
  printer.setCreditBudget(3);   // three packets, then nothing
  const size_t granted = 3;     // the first three requests
  int sent = 0;
  const XGTimerTime start = XGTimerGetCurrent();
  EXPECT_EQ(-2, Write(sid, Pattern(10 * 16378), &sent, 600));
  EXPECT_GE(XGTimerElapseTimeFromStart(start), 600);   // not before its deadline
  EXPECT_EQ(3 * 16378, sent);
  EXPECT_EQ(3u, printer.channel(kData).packets);
  EXPECT_EQ(0u, printer.channel(kData).creditViolations);

  // With a far deadline the next write keeps asking until credit comes
  // back: it has done so once the device has refused ten requests in all,
  // three of them to this write.
  const size_t askedBefore = CreditRequestTimes(printer).size();
  const size_t refusals = std::max<size_t>(granted + 10, askedBefore + 3);
  std::atomic<int> result{1};
  std::thread writer([&] { result = Write(sid, Pattern(10 * 16378), &sent, 60000); });
  EXPECT_TRUE(printer.waitFor([&] { return CreditRequestTimes(printer).size() >= refusals; },
                              std::chrono::seconds(60)));
  printer.setCreditBudget(-1);
  writer.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(10 * 16378, sent);
  EXPECT_EQ(0u, printer.channel(kData).creditViolations);

  // Every refused request waited out the back-off before it (load only
  // stretches the gaps).
  const std::vector<std::chrono::steady_clock::time_point> asked = CreditRequestTimes(printer);
  ASSERT_GE(asked.size(), refusals);
  int backOffMs = 1;
  for (size_t i = granted + 1; i < refusals; ++i) {
    EXPECT_GE(asked[i] - asked[i - 1], std::chrono::milliseconds(backOffMs)) << "request " << i;
    backOffMs = std::min(backOffMs * 2, 50);
  }
}

TEST_F(EngineTest, NoCreditAtAllSendsNothing) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  printer.setCreditPerRequest(0);
  int sent = 0;
  EXPECT_EQ(-2, Write(sid, Pattern(1000), &sent, 300));
  EXPECT_EQ(0, sent);
  EXPECT_EQ(0u, printer.channel(kData).packets);
}

// Credit the device grants on its own is answered, and refused when it
// names no channel or would overflow.
TEST_F(EngineTest, CreditCommandsFromTheDevice) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  printer.setCreditPerRequest(0);
  printer.setCoalesce(true);   // all three in the transfer that ends the credit request
  printer.sendCredit(kData, 2);
  printer.sendCreditForSid(0x77, 1);
  printer.sendCredit(kData, 65535);
  int sent = 0;
  EXPECT_EQ(0, Write(sid, Pattern(2 * 16378), &sent, 2000));
  EXPECT_EQ(2 * 16378, sent);
  EXPECT_EQ((std::vector<uint8_t>{0, 8, 7}), printer.creditReplies());
}

TEST_F(EngineTest, BusyDeviceOpensLater) {
  ASSERT_EQ(0, engine->Open(-1));
  printer.setResult(kCmdOpenChannel, 4, 1);
  OpenChannel(kData);
  const std::vector<int> log = printer.commandLog();
  EXPECT_EQ(1, std::count(log.begin(), log.end(), kCmdGetSocketID));   // not asked again
  EXPECT_EQ(2, std::count(log.begin(), log.end(), kCmdOpenChannel));
}

TEST_F(EngineTest, BusyUntilTheTimeOut) {
  ASSERT_EQ(0, engine->Open(-1));
  printer.setResult(kCmdOpenChannel, 4, -1);
  unsigned char sid = 0;
  EXPECT_EQ(1, engine->OpenChannel(&sid, kData, 1500, true, false));
  printer.setResult(kCmdOpenChannel, 0, 0);
  OpenChannel(kData);   // the channel was closed again
}

TEST_F(EngineTest, RefusedSocketIdIsNotSticky) {
  ASSERT_EQ(0, engine->Open(-1));
  printer.setResult(kCmdGetSocketID, 1, 1);
  unsigned char sid = 0;
  EXPECT_EQ(-1, engine->OpenChannel(&sid, kData, -1, true, false));
  OpenChannel(kData);
}

// Bytes that break the protocol end the link for good.
TEST_F(EngineTest, MalformedDataIsSticky) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    void (*send)(d4printer::D4Printer&) = nullptr;   // instead of the bytes
  } cases[] = {
      {"length below 6", {0x00, 0x00, 0x00, 0x03, 0x00, 0x00}},
      {"transport packet over 256", [] {
         std::vector<uint8_t> p{0x00, 0x00, 0x01, 0x01, 0x00, 0x00};
         p.resize(257, 0);
         return p;
       }()},
      {"unknown socket", {0x55, 0x55, 0x00, 0x07, 0x00, 0x01, 'x'}},
      {"exit from the device", {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x08}},
      {"unknown command", {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x42}},
      // Not in the host's reply table either.
      {"credit request from the device", {}, [](d4printer::D4Printer& p) { p.sendCreditRequest(kData); }},
  };
  for (const Case& c : cases) {
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    const unsigned char sid = OpenWithData(engine);
    ASSERT_NE(0, sid) << c.what;
    if (c.send)
      c.send(printer);
    else
      printer.queueRaw(c.bytes);
    char buf[16];
    int size = 16;
    char control = 0;
    EXPECT_EQ(-1, engine.ReadChannel(sid, buf, &size, &control, 2000)) << c.what;
    int sent = 1;
    EXPECT_EQ(-1, engine.WriteChannel(sid, "x", &sent, 1, -1)) << c.what;
    EXPECT_EQ(0, engine.CloseChannel(sid)) << c.what;   // no action on a broken link
    EXPECT_EQ(-1, engine.Close()) << c.what;
  }
}

// The device may send packets as large as the channel negotiated (16384
// bytes on the vendor control channel), split or not; a packet whose header
// claims more than that breaks the link at once. Every read is whole packets
// of the endpoint, carried-over bytes included.
TEST_F(EngineTest, PacketSizesFromTheDevice) {
  struct Case {
    size_t payload;
    size_t inChunk;   // 0: the packet in one transfer
  } cases[] = {{10234, 0}, {10235, 0}, {16378, 0}, {16378, 700}};
  for (const Case& c : cases) {
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    link.mVendor = true;
    printer.setMaxPacketSizes(16384, 16384);
    printer.setInChunk(c.inChunk);
    XPLX engine(&link);
    ASSERT_EQ(0, engine.Open(-1));
    unsigned char sid = 0;
    ASSERT_EQ(0, engine.OpenChannel(&sid, kCtrl, -1, false, false));
    const std::vector<uint8_t> message = Pattern(c.payload, 5);
    printer.queueMessage(kCtrl, message);
    std::vector<char> buf(16384);
    int size = static_cast<int>(buf.size());
    char control = 0;
    ASSERT_EQ(0, engine.ReadChannel(sid, buf.data(), &size, &control, 5000)) << c.payload;
    ASSERT_EQ(static_cast<int>(c.payload), size);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), reinterpret_cast<uint8_t*>(buf.data()))) << c.payload;
    for (long capacity : link.readCapacities()) EXPECT_EQ(0, capacity % FakeD4Link::kBulkInPacket) << capacity;
    EXPECT_EQ(0, engine.Close());
  }

  // The data channel negotiated 4102 bytes back: a 4103-byte packet is refused.
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  std::vector<uint8_t> tooLarge{sid, sid, 0x10, 0x07, 0x00, 0x01};
  tooLarge.resize(4103, 'x');
  printer.queueRaw(tooLarge);
  char buf[16];
  int size = 16;
  char control = 0;
  EXPECT_EQ(-1, engine->ReadChannel(sid, buf, &size, &control, 2000));
  EXPECT_EQ(-1, engine->Close());
}

// A device command or a bare header that arrives before the awaited reply
// is served without ending the wait: the reply that follows still counts,
// and is not left for a later transaction to drop. The printer grants 8
// once; its own Credit (1) comes first.
TEST_F(EngineTest, DevicePacketsBeforeTheReplyLoseNoGrant) {
  struct Case {
    const char* what;
    void (*arm)(d4printer::D4Printer&);
    int packetsAfter;   // the credit left after the first packet
  } cases[] = {
      {"device Credit", [](d4printer::D4Printer& p) { p.creditBeforeReply(kCmdCreditRequest, kData, 1); }, 8},
      {"6-byte packet", [](d4printer::D4Printer& p) { p.emptyPacketBeforeReply(kCmdCreditRequest); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    const unsigned char sid = OpenWithData(engine);
    ASSERT_NE(0, sid);
    printer.setCreditPerRequest(8);
    printer.setCreditBudget(8);
    c.arm(printer);
    const std::vector<uint8_t> first = Pattern(16378), rest = Pattern(c.packetsAfter * 16378, 2);
    int sent = static_cast<int>(first.size());
    ASSERT_EQ(0, engine.WriteChannel(sid, reinterpret_cast<const char*>(first.data()), &sent, 1, 2000));
    printer.queueMessage(kData, {'m'});
    char buf[8];
    int size = sizeof(buf);
    char control = 0;
    ASSERT_EQ(0, engine.ReadChannel(sid, buf, &size, &control, 2000));
    sent = static_cast<int>(rest.size());
    EXPECT_EQ(0, engine.WriteChannel(sid, reinterpret_cast<const char*>(rest.data()), &sent, 1, 2000));
    EXPECT_EQ(static_cast<int>(rest.size()), sent);
    EXPECT_EQ(static_cast<size_t>(1 + c.packetsAfter), printer.channel(kData).packets);
    EXPECT_EQ(0u, printer.protocolErrors());
    EXPECT_EQ(0, engine.Close());
  }
}

// A reply that comes after its transaction gave up names a record that has
// moved on: it is dropped as a reply, and the link goes on. A grant it
// carries for a channel still open under that socket id counts.
TEST_F(EngineTest, LateRepliesAreDroppedTheirGrantCounts) {
  ASSERT_EQ(0, engine->Open(-1));
  printer.holdReplies(kCmdOpenChannel);
  unsigned char sid = 0;
  EXPECT_EQ(-1, engine->OpenChannel(&sid, kData, -1, true, false));   // after the transaction's 10 s
  printer.releaseHeldReplies();
  OpenChannel(kCtrl);
  const unsigned char data = OpenChannel(kData);

  printer.setCreditPerRequest(8);
  printer.setCreditBudget(8);   // the late reply's grant is all there is
  printer.holdReplies(kCmdCreditRequest);
  int sent = 0;
  EXPECT_EQ(-1, Write(data, Pattern(10), &sent, 60000));
  EXPECT_EQ(0, sent);
  printer.releaseHeldReplies();
  // The read's Credit transaction meets the late reply first.
  printer.queueMessage(kData, {'m'});
  char buf[8];
  int size = sizeof(buf);
  char control = 0;
  ASSERT_EQ(0, engine->ReadChannel(data, buf, &size, &control, 2000));
  const std::vector<uint8_t> job = Pattern(8 * 16378);
  EXPECT_EQ(0, Write(data, job, &sent, 2000));
  EXPECT_EQ(static_cast<int>(job.size()), sent);
  EXPECT_TRUE(printer.channel(kData).data == job);
  EXPECT_EQ(0u, printer.protocolErrors());
  EXPECT_EQ(0, engine->Close());
}

// A CreditRequest reply that comes after its channel was closed belongs to
// that channel: the channel opened next under the same socket id gets no
// credit from it, whether a read's Credit transaction or the new channel's
// own CreditRequest meets it first. The device grants 8 once, to the
// channel that closed, and nothing to the new one.
TEST(EngineLateGrant, GrantOfAClosedChannelIsNotCarriedOver) {
  struct Case {
    const char* what;
    bool readFirst;
  } cases[] = {{"a read meets it", true}, {"the new channel's request meets it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    const unsigned char data = OpenWithData(engine);
    ASSERT_NE(0, data);
    printer.setCreditPerRequest(8);
    printer.setCreditBudget(8);
    printer.holdReplies(kCmdCreditRequest);
    int sent = 10;
    EXPECT_EQ(-1, engine.WriteChannel(data, "0123456789", &sent, 1, 60000));   // after the transaction's 10 s
    EXPECT_EQ(0, sent);
    ASSERT_EQ(0, engine.CloseChannel(data));
    unsigned char again = 0;
    ASSERT_EQ(0, engine.OpenChannel(&again, kData, -1, true, false));
    ASSERT_EQ(data, again);
    printer.releaseHeldReplies();
    if (c.readFirst) {
      printer.queueMessage(kData, {'m'});
      char buf[8];
      int size = sizeof(buf);
      char control = 0;
      ASSERT_EQ(0, engine.ReadChannel(again, buf, &size, &control, 2000));
    }
    const std::vector<uint8_t> job = Pattern(4 * 16378);
    sent = static_cast<int>(job.size());
    EXPECT_EQ(-2, engine.WriteChannel(again, reinterpret_cast<const char*>(job.data()), &sent, 1, 1000));
    EXPECT_EQ(0, sent);
    EXPECT_EQ(0u, printer.channel(kData).packets);
    EXPECT_EQ(0u, printer.channel(kData).creditViolations);
    EXPECT_EQ(0u, printer.protocolErrors()) << ::testing::PrintToString(printer.violations());
    EXPECT_EQ(0, engine.Close());
  }
}

// A CreditRequest reply the device loses costs one CreditRequest, once: the
// write that met the loss fails; the next channel under that socket id that
// asks for credit may lose its first reply in its place, and asks again;
// every later channel writes at once. A job on the data channel (after a
// channel that closed without writing), and the status exchange on the
// control channel as the packet-protocol handle makes it (open, command,
// answer, close).
struct LostReplyCase {
  const char* what;
  const char* service;
  bool statusExchange;
  bool idleChannelBetween;   // opened and closed after the loss, before the next exchange
};
void PrintTo(const LostReplyCase& c, std::ostream* os) { *os << c.what; }

class LostCreditReply : public ::testing::TestWithParam<LostReplyCase> {};

TEST_P(LostCreditReply, CostsOneCreditRequestOnce) {
  const LostReplyCase& c = GetParam();
  d4printer::D4Printer printer;
  FakeD4Link link(printer);
  XPLX engine(&link);
  ASSERT_EQ(0, engine.Open(-1));
  const std::vector<uint8_t> status{0x73, 0x74, 0x01, 0x00, 0x01};
  const std::vector<uint8_t> answer = Pattern(120, 31);
  printer.setResponder(kCtrl, [&](const std::vector<uint8_t>& message) {
    return message == status ? answer : std::vector<uint8_t>{};
  });
  const std::vector<uint8_t> message = c.statusExchange ? status : Pattern(3 * 16378, 7);
  auto creditRequests = [&] {
    const std::vector<int> log = printer.commandLog();
    return std::count(log.begin(), log.end(), kCmdCreditRequest);
  };
  // One channel's life; the write's result, its bytes sent and the
  // CreditRequests it took.
  struct Outcome {
    int err = -1;
    int sent = 0;
    long requests = 0;
  };
  // Time enough for a write that loses one CreditRequest: every write
  // that loses none asks once.
  auto exchange = [&] {
    Outcome o;
    unsigned char sid = 0;
    EXPECT_EQ(0, engine.OpenChannel(&sid, c.service, -1, true, false));
    const long before = creditRequests();
    o.sent = static_cast<int>(message.size());
    o.err = engine.WriteChannel(sid, reinterpret_cast<const char*>(message.data()), &o.sent, 1, 60000);
    o.requests = creditRequests() - before;
    if (o.err == 0 && c.statusExchange) {
      std::vector<char> reply(512);
      int size = static_cast<int>(reply.size());
      char control = 0;
      EXPECT_EQ(0, engine.ReadChannel(sid, reply.data(), &size, &control, 20000));
      EXPECT_EQ(std::vector<char>(answer.begin(), answer.end()), std::vector<char>(reply.begin(), reply.begin() + size));
    }
    EXPECT_EQ(0, engine.CloseChannel(sid));
    EXPECT_EQ(0, engine.LinkError());
    return o;
  };

  printer.dropReplies(kCmdCreditRequest, 1);
  const Outcome lost = exchange();   // fails after the transaction's 10 s
  EXPECT_EQ(-1, lost.err);
  EXPECT_EQ(0, lost.sent);
  if (c.idleChannelBetween) {
    unsigned char sid = 0;
    ASSERT_EQ(0, engine.OpenChannel(&sid, c.service, -1, true, false));
    ASSERT_EQ(0, engine.CloseChannel(sid));
  }

  const Outcome next = exchange();
  EXPECT_EQ(0, next.err);
  EXPECT_EQ(static_cast<int>(message.size()), next.sent);
  EXPECT_EQ(2, next.requests);   // the one whose reply went in the lost one's place, and one more

  for (int round = 0; round < 3; ++round) {
    const Outcome later = exchange();
    EXPECT_EQ(0, later.err) << round;
    EXPECT_EQ(static_cast<int>(message.size()), later.sent) << round;
    EXPECT_EQ(1, later.requests) << round;   // none lost
  }
  std::vector<uint8_t> expected;
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), message.begin(), message.end());
  EXPECT_TRUE(printer.channel(c.service).data == expected);
  EXPECT_EQ(0u, printer.protocolErrors()) << ::testing::PrintToString(printer.violations());
  EXPECT_EQ(0, engine.Close());
}

INSTANTIATE_TEST_SUITE_P(EngineLateGrant, LostCreditReply,
                         ::testing::Values(LostReplyCase{"DataJob", kData, false, true},
                                           LostReplyCase{"ControlStatus", kCtrl, true, false}),
                         [](const ::testing::TestParamInfo<LostReplyCase>& info) { return info.param.what; });

// Two transport replies that never come use up the transport credit (the
// host gets it back only with replies). The link then reports itself
// broken, so that the layers above open it again, rather than looking open
// while every operation fails at once and sends nothing.
TEST_F(EngineTest, LostTransportRepliesBreakTheLink) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char data = OpenChannel(kData);
  printer.dropReplies(kCmdCreditRequest, 2);
  int sent = 0;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(-1, Write(data, Pattern(10), &sent, 60000)) << i;   // after the transaction's 10 s
    EXPECT_EQ(0, sent) << i;
  }
  const size_t packets = printer.hostPackets().size();
  for (int i = 0; i < 2; ++i) {
    char buf[8];
    int size = sizeof(buf);
    char control = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, engine->ReadChannel(data, buf, &size, &control, 20000)) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << i;   // not its time-out
    EXPECT_NE(0, engine->LinkError()) << i;
  }
  const int broken = engine->LinkError();
  EXPECT_EQ(broken, Write(data, Pattern(10), &sent));
  unsigned char ctrl = 0;
  EXPECT_EQ(broken, engine->OpenChannel(&ctrl, kCtrl, -1, false, false));
  EXPECT_EQ(packets, printer.hostPackets().size());   // nothing more was sent
  EXPECT_EQ(broken, engine->Close());
  // Opened again, the link is sound.
  ASSERT_EQ(0, engine->Open(-1));
  EXPECT_EQ(0, engine->LinkError());
  EXPECT_EQ(0, Write(OpenChannel(kData), Pattern(10), &sent));
  EXPECT_EQ(0, engine->Close());
}

// A device that hands out a socket id another open channel has: the open
// fails as a refused one does, and the channel that has the id goes on.
TEST_F(EngineTest, SocketIdHandedOutTwice) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char data = OpenChannel(kData);
  printer.giveWrongSocketId(kCtrl, data);
  unsigned char ctrl = 0;
  EXPECT_EQ(-1, engine->OpenChannel(&ctrl, kCtrl, -1, false, false));
  int sent = 0;
  EXPECT_EQ(0, Write(data, Pattern(100), &sent));
  printer.queueMessage(kData, {'d'});
  char buf[8];
  int size = sizeof(buf);
  char control = 0;
  ASSERT_EQ(0, engine->ReadChannel(data, buf, &size, &control, 2000));
  EXPECT_EQ('d', buf[0]);
  // Not sticky: the next open gets the device's own id.
  OpenChannel(kCtrl);
  EXPECT_EQ(0u, printer.protocolErrors());
  EXPECT_EQ(0, engine->Close());
}

// Credit the device gives beyond its CreditRequest replies: in the credit
// byte of its data packets (spent before any CreditRequest) and of its
// transport replies (more than one each); the credit of the OpenChannel
// reply is not counted, so it never makes the host send without credit.
TEST_F(EngineTest, CreditCarriedInPackets) {
  printer.setReplyCredit(3);
  printer.setOpenChannelCredit(5);
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  printer.setCreditPerRequest(0);
  int sent = 0;
  EXPECT_EQ(-2, Write(sid, Pattern(10), &sent, 300));
  EXPECT_EQ(0, sent);

  printer.setDataPacketCredit(2);
  printer.queueMessage(kData, {'a'});
  char buf[8];
  int size = sizeof(buf);
  char control = 0;
  ASSERT_EQ(0, engine->ReadChannel(sid, buf, &size, &control, 2000));
  const std::vector<uint8_t> job = Pattern(2 * 16378);
  const std::vector<int> before = printer.commandLog();
  EXPECT_EQ(0, Write(sid, job, &sent, 2000));
  EXPECT_EQ(static_cast<int>(job.size()), sent);
  const std::vector<int> after = printer.commandLog();
  EXPECT_EQ(std::count(before.begin(), before.end(), kCmdCreditRequest),
            std::count(after.begin(), after.end(), kCmdCreditRequest));
  EXPECT_EQ(0u, printer.channel(kData).creditViolations);
  EXPECT_EQ(0u, printer.protocolErrors());
  EXPECT_EQ(0, engine->Close());
}

// A device that names packet sizes above what the host asked for: the host
// keeps to its request for the packets it takes, and refuses a larger one.
TEST_F(EngineTest, NegotiatedSizesAboveTheRequest) {
  printer.setNegotiatedSizes(16384, 8192);
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  int w = 0, r = 0;
  EXPECT_EQ(0, engine->GetPacketSize(sid, &w, &r));
  EXPECT_EQ(4096, r);   // asked for 4102 with the header
  const std::vector<uint8_t> fits = Pattern(4096, 3);
  printer.queuePacket(kData, fits, true);
  std::vector<char> buf(8192);
  int size = static_cast<int>(buf.size());
  char control = 0;
  ASSERT_EQ(0, engine->ReadChannel(sid, buf.data(), &size, &control, 2000));
  EXPECT_EQ(4096, size);
  printer.queuePacket(kData, Pattern(4097, 4), true);
  size = static_cast<int>(buf.size());
  EXPECT_EQ(-1, engine->ReadChannel(sid, buf.data(), &size, &control, 2000));
  EXPECT_EQ(-1, engine->Close());
}

// Every path of a write that sends nothing reports nothing sent.
TEST_F(EngineTest, WriteThatSendsNothingReportsZero) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  int sent = 0;
  ASSERT_EQ(0, engine->CloseChannel(sid));
  EXPECT_EQ(-1, Write(sid, Pattern(10), &sent));   // closed channel
  EXPECT_EQ(0, sent);
  const unsigned char data = OpenChannel(kData);
  printer.queueRaw({0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x42});   // breaks the link
  char buf[4];
  int size = 4;
  char control = 0;
  EXPECT_EQ(-1, engine->ReadChannel(data, buf, &size, &control, 2000));
  EXPECT_EQ(-1, Write(data, Pattern(10), &sent));   // sticky link error
  EXPECT_EQ(0, sent);
  EXPECT_EQ(-1, engine->Close());
  EXPECT_EQ(-1, Write(data, Pattern(10), &sent));   // closed link
  EXPECT_EQ(0, sent);
}

TEST_F(EngineTest, ExitAtCloseByInterface) {
  struct Case {
    bool vendor, vrd4;
    unsigned exits;
    bool rawExit;
  } cases[] = {{false, false, 0, false}, {true, false, 1, false}, {false, true, 0, true}};
  for (const Case& c : cases) {
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    link.mVendor = c.vendor;
    link.mVRD4 = c.vrd4;
    XPLX engine(&link);
    ASSERT_EQ(0, engine.Open(-1));
    unsigned char sid = 0;
    ASSERT_EQ(0, engine.OpenChannel(&sid, kCtrl, -1, false, false));
    int w = 0;
    engine.GetPacketSize(sid, &w, nullptr);
    EXPECT_EQ(c.vendor ? 16378 : 506, w);
    EXPECT_EQ(0, engine.Close());
    EXPECT_EQ(c.exits, printer.exitCount());
    EXPECT_EQ(c.rawExit, printer.rawExitSeen());
    EXPECT_FALSE(printer.channel(kCtrl).open);
  }
}

// Unplugged during a write: the write ends with the bus error and reports
// what went out; every later call gives the same error at once.
TEST_F(EngineTest, UnplugMidWrite) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  printer.setKeepData(false);
  std::thread unplug([&] {
    while (printer.channel(kData).packets < 20) std::this_thread::yield();
    link.mGone = true;
  });
  const std::vector<uint8_t> data = Pattern(32 << 20);
  int sent = 0;
  EXPECT_EQ(kRNXPLXErr_NoDevice, Write(sid, data, &sent));
  unplug.join();
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(data.size()));
  EXPECT_EQ(static_cast<size_t>(sent), printer.channel(kData).packets * 16378);
  EXPECT_EQ(kRNXPLXErr_NoDevice, Write(sid, data, &sent));
  char buf[4];
  int size = 4;
  char control = 0;
  EXPECT_EQ(kRNXPLXErr_NoDevice, engine->ReadChannel(sid, buf, &size, &control, -1));
  unsigned char other = 0;
  EXPECT_EQ(kRNXPLXErr_NoDevice, engine->OpenChannel(&other, kCtrl, -1, false, false));
  EXPECT_EQ(kRNXPLXErr_NoDevice, engine->Close());
}

// Callers of different channels at once: a long write on the data channel
// and control exchanges beside it.
TEST_F(EngineTest, ChannelsServedSideBySide) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char data = OpenChannel(kData);
  const unsigned char ctrl = OpenChannel(kCtrl);
  const std::vector<uint8_t> job = Pattern(4 << 20);
  std::atomic<int> writeResult{1};
  std::thread writer([&] {
    int sent = 0;
    writeResult = Write(data, job, &sent, 20000);
  });
  for (int i = 0; i < 20; ++i) {
    printer.queueMessage(kCtrl, {static_cast<uint8_t>(i)});
    char buf[8];
    int size = sizeof(buf);
    char control = 0;
    // The worker may finish the whole job before it comes round to this
    // read: as long a bound as the write's (sanitizer builds are slow).
    ASSERT_EQ(0, engine->ReadChannel(ctrl, buf, &size, &control, 20000)) << i;
    ASSERT_EQ(1, size);
    EXPECT_EQ(i, buf[0]);
  }
  writer.join();
  EXPECT_EQ(0, writeResult.load());
  EXPECT_TRUE(printer.channel(kData).data == job);
}

// A long write does not hold up the other channels, whatever credit the
// device grants: while a control read waits, the worker looks at the link
// for it after at most a fixed number of data packets, and the read is
// answered while the write is still going out.
TEST_F(EngineTest, LongWriteDoesNotStarveOtherChannels) {
  for (uint16_t credit : {8, 64, 65535}) {
    SCOPED_TRACE(credit);
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    const unsigned char data = OpenWithData(engine);
    ASSERT_NE(0, data);
    unsigned char ctrl = 0;
    ASSERT_EQ(0, engine.OpenChannel(&ctrl, kCtrl, -1, false, false));
    printer.setKeepData(false);
    printer.setCreditPerRequest(credit);
    std::atomic<int> readResult{1};
    std::thread reader([&] {
      char buf[8];
      int size = sizeof(buf);
      char control = 0;
      readResult = engine.ReadChannel(ctrl, buf, &size, &control, 60000);
    });
    // The read is posted once its Credit has gone out.
    ASSERT_TRUE(printer.waitFor([&] {
      const std::vector<int> log = printer.commandLog();
      return std::count(log.begin(), log.end(), kCmdCredit) > 0;
    }, std::chrono::seconds(20)));
    const std::vector<uint8_t> job = Pattern(32 << 20);
    std::atomic<int> writeResult{1};
    std::thread writer([&] {
      int sent = static_cast<int>(job.size());
      writeResult = engine.WriteChannel(data, reinterpret_cast<const char*>(job.data()), &sent, 1, 60000);
    });
    ASSERT_TRUE(printer.waitFor([&] { return printer.channel(kData).packets >= 100; }, std::chrono::seconds(20)));
    const size_t queuedAt = link.transfers().size();
    printer.queueMessage(kCtrl, {'s'});
    reader.join();
    writer.join();
    EXPECT_EQ(0, readResult.load());
    EXPECT_EQ(0, writeResult.load());

    // The order of the link's transfers tells what happened, however late
    // this thread ran: once the reply was there, the worker looked at the
    // link within a turn or two of data packets and took it.
    const std::vector<FakeD4Link::Transfer> transfers = link.transfers();
    auto isReply = [&](const FakeD4Link::Transfer& t) { return !t.out && t.size > 0 && t.first == ctrl; };
    const auto reply = std::find_if(transfers.begin(), transfers.end(), isReply);
    ASSERT_NE(transfers.end(), reply);
    ASSERT_LE(queuedAt, static_cast<size_t>(reply - transfers.begin()));
    const auto dataBefore = std::count_if(transfers.begin() + static_cast<long>(queuedAt), reply,
                                          [&](const FakeD4Link::Transfer& t) { return t.out && t.first == data; });
    EXPECT_LE(dataBefore, 2 * XPLX::kFairTurnPackets);

    // Until the control packet was taken, no more than a turn's packets
    // went out between two looks at the link.
    int run = 0, longest = 0;
    for (const FakeD4Link::Transfer& t : transfers) {
      if (!t.out && t.size > 0 && t.first == ctrl) break;
      run = t.out && t.first == data ? run + 1 : t.out ? run : 0;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, XPLX::kFairTurnPackets);
    EXPECT_EQ(0, engine.Close());
  }
}

// Two callers of one channel are served one after the other: each write
// arrives whole, as one message.
TEST_F(EngineTest, CallersOfOneChannelTakeTurns) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  const std::vector<uint8_t> first = Pattern(1 << 20, 21), second = Pattern(1 << 20, 22);
  int results[2] = {1, 1};
  std::thread a([&] {
    int sent = 0;
    results[0] = Write(sid, first, &sent, 20000);
  });
  std::thread b([&] {
    int sent = 0;
    results[1] = Write(sid, second, &sent, 20000);
  });
  a.join();
  b.join();
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(0, results[1]);
  const d4printer::ChannelStats s = printer.channel(kData);
  EXPECT_EQ((std::vector<size_t>{first.size(), first.size() + second.size()}), s.messageEnds);
  std::vector<uint8_t> ab = first, ba = second;
  ab.insert(ab.end(), second.begin(), second.end());
  ba.insert(ba.end(), first.begin(), first.end());
  EXPECT_TRUE(s.data == ab || s.data == ba);
}

// Closing the link frees a caller that waits in a channel.
TEST_F(EngineTest, CloseFreesAWaitingReader) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  std::atomic<int> result{1};
  std::thread reader([&] {
    char buf[16];
    int size = sizeof(buf);
    char control = 0;
    result = engine->ReadChannel(sid, buf, &size, &control, 60000);
  });
  auto credited = [&] {
    const std::vector<int> log = printer.commandLog();
    return std::count(log.begin(), log.end(), kCmdCredit) > 0;
  };
  while (!credited()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  engine->Close();
  reader.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(printer.channel(kData).open);
  engine.reset();   // nobody is left inside
}

// A writer that waited for its channel while another caller closed it sends
// nothing: no packet goes out on a socket id that is no longer the
// channel's. A caller still waiting for the channel when the link closes is
// let out before Close returns.
TEST_F(EngineTest, CallersWaitingForAChannel) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  int sent = 0;
  ASSERT_EQ(0, Write(sid, Pattern(10), &sent));   // credit in hand
  auto credited = [&](long times) {
    for (int i = 0; i < 10000; ++i) {
      const std::vector<int> log = printer.commandLog();
      if (std::count(log.begin(), log.end(), kCmdCredit) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  auto read = [&](unsigned char s, int timeout) {
    char buf[16];
    int size = sizeof(buf);
    char control = 0;
    return engine->ReadChannel(s, buf, &size, &control, timeout);
  };
  std::atomic<int> readResult{1}, closeResult{1}, writeResult{1}, written{-1};
  std::thread reader([&] { readResult = read(sid, 10000); });   // holds the channel
  ASSERT_TRUE(credited(1));
  std::thread closer([&] { closeResult = engine->CloseChannel(sid); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread writer([&] {
    int n = 3;
    writeResult = engine->WriteChannel(sid, "abc", &n, 1, 5000);
    written = n;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  printer.queueMessage(kData, {'r'});
  reader.join();
  closer.join();
  writer.join();
  EXPECT_EQ(0, readResult.load());
  EXPECT_EQ(0, closeResult.load());
  if (writeResult == 0) {   // it was served before the close
    EXPECT_EQ(3, written.load());
  } else {
    EXPECT_EQ(-1, writeResult.load());
    EXPECT_EQ(0, written.load());
  }
  EXPECT_EQ(0u, printer.protocolErrors());

  const unsigned char data = OpenChannel(kData);
  std::atomic<bool> waiterDone{false};
  std::thread holder([&] { read(data, 60000); });
  ASSERT_TRUE(credited(2));
  std::thread waiter([&] {
    read(data, 60000);
    waiterDone = true;
  });
  // Close must find the waiter queued behind the holder, however late its
  // thread gets going.
  for (int i = 0; i < 20000 && engine->CallersInside() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(2, engine->CallersInside());
  engine->Close();
  EXPECT_TRUE(waiterDone.load());
  holder.join();
  waiter.join();
}

// A transfer that hangs past the bus deadline: the writer is let go, the
// link counts as failed, and when the transfer finally ends the worker does
// not touch the writer's (by then freed) data. The writer never reports a
// packet the device did not get, whether the hung transfer then goes
// through or fails.
TEST(EngineHang, HungTransferLetsTheWriterGo) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the transfer fails" : "the transfer goes through");
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    const unsigned char sid = OpenWithData(engine);
    ASSERT_NE(0, sid);
    int sent = 10;
    ASSERT_EQ(0, engine.WriteChannel(sid, "0123456789", &sent, 1, -1));   // credit in hand for the next packets
    link.mHang = true;
    {
      auto job = std::make_unique<std::vector<uint8_t>>(Pattern(200000));
      sent = static_cast<int>(job->size());
      EXPECT_EQ(-1, engine.WriteChannel(sid, reinterpret_cast<const char*>(job->data()), &sent, 1, 60000));
    }
    if (fails) link.mGone = true;
    link.mHang = false;
    int after = 1;
    EXPECT_NE(0, engine.WriteChannel(sid, "x", &after, 1, -1));
    EXPECT_NE(0, engine.Close());
    const size_t arrived = printer.channel(kData).data.size();
    EXPECT_LE(static_cast<size_t>(10 + sent), arrived);
    EXPECT_LE(arrived, static_cast<size_t>(10 + 16378));   // at most the packet in flight
  }
}

// A write whose transfer hangs past the bus deadline has that transfer
// cancelled and waits for its outcome, so the count it reports is what the
// device took: a client that resumes from it sends nothing twice. A
// transfer that does not end even then leaves the count unknown: the link
// stays failed, so nobody resumes on it.
TEST(EngineHang, HungWriteReportsWhatTheDeviceTook) {
  using Outcome = FakeD4Link::CancelOutcome;
  struct Case {
    const char* what;
    Outcome outcome;
    int taken;
  } cases[] = {
      {"the transfer goes through after all", Outcome::GoesThrough, 16378},
      {"the cancel ends it with nothing moved", Outcome::NothingMoved, 0},
      {"the transfer does not end", Outcome::NeverEnds, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    const unsigned char sid = OpenWithData(engine);
    ASSERT_NE(0, sid);
    int sent = 10;
    ASSERT_EQ(0, engine.WriteChannel(sid, "0123456789", &sent, 1, -1));   // credit in hand for the next packets
    link.mCancelOutcome = c.outcome;
    link.mHang = true;
    const std::vector<uint8_t> job = Pattern(200000);
    sent = static_cast<int>(job.size());
    EXPECT_NE(0, engine.WriteChannel(sid, reinterpret_cast<const char*>(job.data()), &sent, 1, 60000));
    EXPECT_EQ(c.taken, sent);
    const int broken = engine.LinkError();
    EXPECT_NE(0, broken);
    link.mHang = false;   // a transfer that did not end ends now
    int after = 1;
    EXPECT_EQ(broken, engine.WriteChannel(sid, "x", &after, 1, -1));
    EXPECT_NE(0, engine.Close());
    const std::vector<uint8_t> arrived = printer.channel(kData).data;
    if (c.outcome != Outcome::NeverEnds) {
      ASSERT_EQ(static_cast<size_t>(10 + sent), arrived.size());
      EXPECT_TRUE(std::equal(arrived.begin() + 10, arrived.end(), job.begin()));
    }
  }
}

// Close lets no caller stay inside the engine, so the engine may be deleted
// at once: here an opener that Close wakes from its pause between two tries
// of a busy device and that is then held up (its thread put aside) before
// it finds the link closed, and a reader queued behind it for the channel.
TEST(EngineClose, CloseWaitsForCallersInsideAndQueued) {
  d4printer::D4Printer printer;
  FakeD4Link link(printer);
  auto engine = std::make_unique<XPLX>(&link);
  ASSERT_EQ(0, engine->Open(-1));
  printer.setResult(kCmdOpenChannel, 4, -1);   // busy: the opener pauses a second between tries
  link.closeGate(2);
  std::thread opener([&] {
    unsigned char sid = 0;
    engine->OpenChannel(&sid, kData, 30000, true, false);
  });
  ASSERT_TRUE(printer.waitFor([&] {
    const std::vector<int> log = printer.commandLog();
    return std::count(log.begin(), log.end(), kCmdOpenChannel) > 0 && printer.pendingIn() == 0;
  }, std::chrono::seconds(20)));
  const unsigned char sid = printer.sidOf(kData);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));   // into the pause
  std::thread queued([&] {
    char buf[8];
    int size = sizeof(buf);
    char control = 0;
    engine->ReadChannel(sid, buf, &size, &control, 30000);
  });
  // The gate opens once Close has returned, or after a while when Close
  // (rightly) waits for the callers.
  std::atomic<bool> closed{false};
  std::thread gate([&] {
    for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    link.openGate();
  });
  engine->Close();
  EXPECT_EQ(0, link.atGate());
  closed = true;
  gate.join();
  opener.join();
  queued.join();
  engine.reset();
}

// A reader that waited for its channel while another caller closed it finds
// the channel closed: it asks the device for nothing on a socket id that is
// no longer the channel's, and the link stays sound.
TEST_F(EngineTest, ReaderQueuedBehindACloseAsksNothing) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData);
  printer.dropReplies(d4printer::kCmdCloseChannel, 1);   // the close holds the channel for 10 s
  std::atomic<int> closeResult{1}, readResult{1};
  std::thread closer([&] { closeResult = engine->CloseChannel(sid); });
  ASSERT_TRUE(printer.waitFor([&] {
    const std::vector<int> log = printer.commandLog();
    return std::count(log.begin(), log.end(), d4printer::kCmdCloseChannel) > 0;
  }, std::chrono::seconds(20)));
  std::thread reader([&] {
    char buf[8];
    int size = sizeof(buf);
    char control = 0;
    readResult = engine->ReadChannel(sid, buf, &size, &control, 3000);
  });
  closer.join();
  reader.join();
  EXPECT_EQ(-1, closeResult.load());   // the reply never came
  EXPECT_EQ(-1, readResult.load());
  for (const d4printer::HostPacket& p : printer.hostPackets())
    EXPECT_FALSE(p.command == kCmdCredit && p.raw.at(7) == 0) << "Credit for socket 0";
  int sent = 0;
  const unsigned char again = OpenChannel(kData);
  EXPECT_EQ(0, Write(again, Pattern(10), &sent));
  EXPECT_EQ(0, engine->Close());
}

// A transfer that fails, either way, fails the link for good with the
// adapter's result; a write that moves nothing is a failure too.
TEST(EngineFailures, TransferFailuresAreSticky) {
  using d4printer::Direction;
  struct Case {
    const char* what;
    Direction direction;
    int code;
    int expected;
  } cases[] = {
      {"write times out", Direction::Out, -1, -1}, {"write finds no device", Direction::Out, -3, -3},
      {"write takes nothing", Direction::Out, 0, -5}, {"read times out", Direction::In, -1, -1},
      {"read finds no device", Direction::In, -3, -3}, {"read fails", Direction::In, -5, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d4printer::D4Printer printer;
    FakeD4Link link(printer);
    XPLX engine(&link);
    const unsigned char sid = OpenWithData(engine);
    ASSERT_NE(0, sid);
    printer.failNext(c.direction, c.code);
    int sent = 3;
    if (c.direction == Direction::Out) {
      EXPECT_EQ(c.expected, engine.WriteChannel(sid, "abc", &sent, 1, -1));
    } else {
      char buf[16];
      int size = sizeof(buf);
      char control = 0;
      EXPECT_EQ(c.expected, engine.ReadChannel(sid, buf, &size, &control, 2000));
    }
    sent = 3;
    EXPECT_EQ(c.expected, engine.WriteChannel(sid, "abc", &sent, 1, -1));
    EXPECT_EQ(0u, printer.channel(kData).packets);
  }
}

// A control exchange as the packet-protocol handle makes it: open the
// control channel, send a command in one packet, read the printer's answer,
// close the channel again.
TEST_F(EngineTest, ControlExchange) {
  ASSERT_EQ(0, engine->Open(-1));
  const std::vector<uint8_t> status{0x73, 0x74, 0x01, 0x00, 0x01};
  const std::vector<uint8_t> answer = Pattern(120, 31);
  printer.setResponder(kCtrl, [&](const std::vector<uint8_t>& message) {
    return message == status ? answer : std::vector<uint8_t>{};
  });
  for (int round = 0; round < 2; ++round) {
    const unsigned char sid = OpenChannel(kCtrl, false);
    int sent = 0;
    ASSERT_EQ(0, Write(sid, status, &sent));
    std::vector<char> reply(512);
    int size = 512;
    char control = 0;
    ASSERT_EQ(0, engine->ReadChannel(sid, reply.data(), &size, &control, 5000)) << round;
    ASSERT_EQ(120, size);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), reinterpret_cast<uint8_t*>(reply.data())));
    EXPECT_EQ(0, engine->CloseChannel(sid));
  }
}

// Every command and data packet as it goes on the wire.
TEST_F(EngineTest, PacketsOnTheWire) {
  ASSERT_EQ(0, engine->Open(-1));
  const unsigned char sid = OpenChannel(kData, true);
  ASSERT_EQ(0x40, sid);
  int sent = 0;
  ASSERT_EQ(0, Write(sid, {'x'}, &sent));
  printer.queueMessage(kData, {'r'});
  char buf[8];
  int size = sizeof(buf);
  char control = 0;
  ASSERT_EQ(0, engine->ReadChannel(sid, buf, &size, &control, 2000));
  ASSERT_EQ(0, engine->CloseChannel(sid));
  using Bytes = std::vector<unsigned char>;
  const Bytes name{'Z', 'O', 'R', 'V', 'A', '-', 'D', 'A', 'T', 'A'};
  Bytes getSocketID{0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x09};
  getSocketID.insert(getSocketID.end(), name.begin(), name.end());
  const std::vector<Bytes> expected{
      {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x10},   // Init
      getSocketID,
      {0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01, 0x40, 0x40, 0x40, 0x00, 0x10, 0x06, 0x00, 0x00, 0x00, 0x00},
      {0x00, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x04, 0x40, 0x40, 0xFF, 0xFF, 0xFF, 0xFF},   // CreditRequest
      {0x40, 0x40, 0x00, 0x07, 0x00, 0x01, 'x'},                                      // data, end of message
      {0x00, 0x00, 0x00, 0x0B, 0x01, 0x00, 0x03, 0x40, 0x40, 0x00, 0x01},             // Credit: one packet
      {0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x02, 0x40, 0x40, 0x00},                   // CloseChannel
  };
  std::vector<Bytes> writes;
  for (const std::vector<char>& w : link.writes()) writes.emplace_back(w.begin(), w.end());
  ASSERT_EQ(expected.size() + 1, writes.size());   // after the 27-byte mode switch
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], writes[i + 1]) << i;
}

}  // namespace
