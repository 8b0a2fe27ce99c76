// The VRD4 engine against the emulated VRD4 printer, in-process: the entry
// and DDS fill, packet framing both ways, status reports, the write thread's
// hand-over and time-outs, sticky failures, and closing with callers inside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RNXPLX/PLX/VRD4.h"
#include "support/FakeVRD4Link.h"
#include "support/TestData.h"
#include "vrd4printer/VRD4Printer.h"

namespace {

using namespace std::chrono_literals;
using vrd4printer::kSidCtrl;
using vrd4printer::kSidXCtrl;
using vrd4printer::VRD4Printer;

uint32_t BE32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

class VRD4Test : public ::testing::Test {
 protected:
  explicit VRD4Test(uint32_t dds = 0) : printer(dds), link(printer, dds) {}

  void SetUp() override {
    ASSERT_EQ(0, engine->GetVRD4Channel("ZORVA-CTRL", &ctrl));
    ASSERT_EQ(0, engine->GetVRD4Channel("ZORVA-XCTRL", &xctrl));
  }

  int Write(_VRD4Channel* ch, const std::vector<char>& data, int* size, int timeout = -1) {
    *size = static_cast<int>(data.size());
    return engine->Write(ch, data.data(), size, 1, timeout);
  }

  // Opens the engine and waits for the end of its start-up drain (the device
  // answered a read with nothing), which would drop bytes queued meanwhile.
  void OpenDrained() {
    ASSERT_EQ(0, engine->Open(false));
    ASSERT_TRUE(printer.waitIdleReads(1, 10s));
  }

  // Reads one whole message: 0 and the bytes, or the engine's result.
  int ReadMessage(_VRD4Channel* ch, std::string* out, int timeout = 2000) {
    char control = 0;
    int size = 0;
    int err = engine->Read(ch, nullptr, &size, &control, timeout);   // peek
    if (err != 0) return err;
    std::vector<char> buf(static_cast<size_t>(std::max(size, 1)));
    int room = static_cast<int>(buf.size());
    err = engine->Read(ch, buf.data(), &room, &control, timeout);
    if (err == 0) *out = std::string(buf.data(), static_cast<size_t>(room));
    if (err == 0 && control != 1) return 99;   // not handed out whole
    return err;
  }

  VRD4Printer printer;
  FakeVRD4Link link;
  std::unique_ptr<VRD4> engine = std::make_unique<VRD4>(&link);
  _VRD4Channel* ctrl = nullptr;
  _VRD4Channel* xctrl = nullptr;
};

class VRD4FillTest : public VRD4Test {
 protected:
  VRD4FillTest() : VRD4Test(40000) {}
};

// A printer, link and engine of their own, for tables whose every case
// needs a fresh set.
struct FreshEngine {
  FreshEngine() : link(printer), engine(&link) {}

  // Opens the engine and waits for the end of its start-up drain.
  void Open() {
    ASSERT_EQ(0, engine.GetVRD4Channel("ZORVA-CTRL", &ctrl));
    ASSERT_EQ(0, engine.GetVRD4Channel("ZORVA-XCTRL", &xctrl));
    ASSERT_EQ(0, engine.Open(false));
    ASSERT_TRUE(printer.waitIdleReads(1, 10s));
  }

  // Opens it and writes the entry byte on CTRL.
  void Enter() {
    ASSERT_NO_FATAL_FAILURE(Open());
    int size = 1;
    ASSERT_EQ(0, engine.Write(ctrl, "x", &size, 1, -1));
  }

  VRD4Printer printer;
  FakeVRD4Link link;
  VRD4 engine;
  _VRD4Channel* ctrl = nullptr;
  _VRD4Channel* xctrl = nullptr;
};

TEST_F(VRD4Test, ChannelsAndPacketSizes) {
  _VRD4Channel* ch = nullptr;
  EXPECT_EQ(0, engine->GetVRD4Channel("zorva-xctrl", &ch));   // case does not matter
  EXPECT_EQ(xctrl, ch);
  EXPECT_EQ(0x21, xctrl->socketID);
  EXPECT_EQ(2, ctrl->socketID);
  ch = nullptr;
  EXPECT_EQ(-1, engine->GetVRD4Channel("ZORVA-DATA", &ch));   // no data channel
  EXPECT_EQ(nullptr, ch);
  EXPECT_EQ(-1, engine->GetVRD4Channel("", &ch));
  EXPECT_EQ(-1, engine->GetVRD4Channel(nullptr, &ch));
  EXPECT_EQ(-1, engine->GetVRD4Channel("ZORVA-CTRL", nullptr));

  int w = 0, r = 0;
  EXPECT_EQ(0, engine->GetPacketSize(ctrl, &w, &r));
  EXPECT_EQ(16370, w);
  EXPECT_EQ(8182, r);
  EXPECT_EQ(-1, engine->GetPacketSize(ctrl, nullptr, &r));
  // A pointer that is not one of the engine's channels is refused, not used.
  _VRD4Channel foreign;
  EXPECT_EQ(-1, engine->GetPacketSize(&foreign, &w, &r));
  ASSERT_EQ(0, engine->Open(false));
  int size = 3;
  EXPECT_EQ(-1, engine->Write(&foreign, "abc", &size, 1, 1000));
  EXPECT_EQ(0, size);
  char control = 0;
  size = 0;
  EXPECT_EQ(-1, engine->Read(&foreign, nullptr, &size, &control, 100));
  engine->Close();
}

TEST_F(VRD4Test, OpenTwiceAndWithoutAdapter) {
  ASSERT_EQ(0, engine->Open(false));
  EXPECT_EQ(-1, engine->Open(false));
  EXPECT_EQ(0, engine->Close());
  EXPECT_EQ(0, engine->Close());
  ASSERT_EQ(0, engine->Open(false));   // opens again after a close
  engine->Close();
  EXPECT_TRUE(link.writes().empty());  // nothing goes out before the first write

  VRD4 orphan(nullptr);
  EXPECT_EQ(-1, orphan.Open(false));
}

// The entry sequence, the DDS fill in pieces, then the data packets; only the
// first write after Open sends the entry.
TEST_F(VRD4FillTest, FirstWriteSendsEntryAndFillThenPackets) {
  ASSERT_EQ(0, engine->Open(false));
  const std::vector<char> job = Pattern(40000);
  int size = 0;
  ASSERT_EQ(0, Write(ctrl, job, &size));
  EXPECT_EQ(40000, size);

  const auto writes = link.writes();
  ASSERT_EQ(7u, writes.size());
  const std::string entry = std::string("\x00\x00\x00\x1B\x01\x40", 6) + "QJV 1284.4\n@QJV\t\t\t\t\t\n";
  EXPECT_EQ(entry, std::string(writes[0].begin(), writes[0].end()));
  const size_t fill[] = {16384, 16384, 7232};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fill[i], writes[1 + i].size());
    EXPECT_EQ(std::vector<char>(fill[i], 0x11), writes[1 + i]);
  }
  const int payloads[] = {16370, 16370, 7260};
  for (int i = 0; i < 3; ++i) {
    const std::vector<char>& p = writes[4 + i];
    ASSERT_EQ(static_cast<size_t>(payloads[i] + 14), p.size());
    EXPECT_EQ("VRD4", std::string(p.data(), 4));
    EXPECT_EQ(2, p[4]);
    EXPECT_EQ(i == 2 ? 1 : 0, p[5]);   // the caller's control on the last packet only
    EXPECT_EQ(static_cast<uint32_t>(p.size()), BE32(&p[6]));
    EXPECT_EQ(8192u, BE32(&p[10]));
  }
  EXPECT_TRUE(printer.entered());
  EXPECT_EQ(40000u, printer.ddsBytes());
  EXPECT_EQ(0u, printer.protocolErrors());
  EXPECT_EQ(std::vector<uint8_t>(job.begin(), job.end()), printer.channel(kSidCtrl).data);

  ASSERT_EQ(0, Write(xctrl, Pattern(10, 2), &size));
  EXPECT_EQ(8u, link.writes().size());   // one packet, no second entry
  EXPECT_EQ(1u, printer.entryCount());
  EXPECT_EQ(1u, printer.channel(kSidXCtrl).messages);
  engine->Close();
}

TEST_F(VRD4Test, EmptyWriteSendsOneEmptyPacket) {
  ASSERT_EQ(0, engine->Open(false));
  int size = 0;
  ASSERT_EQ(0, engine->Write(ctrl, nullptr, &size, 0, -1));
  const auto s = printer.channel(kSidCtrl);
  EXPECT_EQ(1u, s.packets);
  EXPECT_EQ(1u, s.emptyPackets);
  EXPECT_EQ(std::vector<uint8_t>{1}, s.controls);
  // Data and count that do not fit are refused.
  size = 1;
  EXPECT_EQ(-1, engine->Write(ctrl, nullptr, &size, 1, -1));
  size = 0;
  EXPECT_EQ(-1, engine->Write(ctrl, "x", &size, 1, -1));
  EXPECT_EQ(-1, engine->Write(ctrl, "x", nullptr, 1, -1));
  engine->Close();
}

// Packets from the device: "ZORVA-CTRL" makes every packet a message,
// "ZORVA-XCTRL" joins packets until control bit 0; packets of unknown
// sockets, incomplete packets and other bytes are dropped.
TEST_F(VRD4Test, ReceivedPacketsBecomeMessages) {
  ASSERT_NO_FATAL_FAILURE(OpenDrained());
  printer.queuePacket(kSidXCtrl, Bytes("hel"), 0);
  printer.queuePacket(0x33, Bytes("nobody"), 1);
  printer.queueRaw(Bytes("noise"));
  printer.queuePacket(kSidXCtrl, Bytes("lo"), 1);
  printer.queuePacket(kSidCtrl, Bytes("a"), 0);
  printer.queuePacket(kSidCtrl, Bytes("b"), 0);

  std::string got;
  EXPECT_EQ(0, ReadMessage(xctrl, &got));
  EXPECT_EQ("hello", got);
  EXPECT_EQ(0, ReadMessage(ctrl, &got));
  EXPECT_EQ("a", got);
  EXPECT_EQ(0, ReadMessage(ctrl, &got));
  EXPECT_EQ("b", got);

  // A message read in pieces: control 1 only with its last piece.
  printer.queueMessage(kSidCtrl, Bytes(std::string(100, 'm')));
  char buf[40];
  char control = 7;
  int size = 40;
  EXPECT_EQ(0, engine->Read(ctrl, buf, &size, &control, 2000));
  EXPECT_EQ(40, size);
  EXPECT_EQ(0, control);
  size = 40;
  EXPECT_EQ(0, engine->Read(ctrl, buf, &size, &control, 2000));
  size = 40;
  EXPECT_EQ(0, engine->Read(ctrl, buf, &size, &control, 2000));
  EXPECT_EQ(20, size);
  EXPECT_EQ(1, control);

  // Nothing arrives: -1 at the time-out.
  size = 40;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, engine->Read(ctrl, buf, &size, &control, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  engine->Close();
}

// Status reports: one larger than 256 bytes is ignored, one of 200 is
// captured; a peek gives its size, a read the report; a report that comes
// between data packets is captured as well.
TEST_F(VRD4Test, StatusReports) {
  ASSERT_NO_FATAL_FAILURE(OpenDrained());
  printer.queueStatus(std::vector<uint8_t>(288, 'x'));   // 300 bytes
  char control = 0;
  int size = 0;
  EXPECT_EQ(-1, engine->Status(ctrl, nullptr, &size, &control, 500));

  const std::vector<uint8_t> report = VRD4Printer::statusReport(std::vector<uint8_t>(188, 's'));
  ASSERT_EQ(200u, report.size());
  printer.queueRaw(report);
  size = 0;
  EXPECT_EQ(0, engine->Status(ctrl, nullptr, &size, &control, 2000));
  EXPECT_EQ(200, size);
  EXPECT_EQ(1, control);
  std::vector<char> buf(256, 'z');
  size = 256;
  EXPECT_EQ(0, engine->Status(ctrl, buf.data(), &size, &control, 2000));
  ASSERT_EQ(200, size);
  EXPECT_EQ(std::string(report.begin(), report.end()), std::string(buf.data(), 200));
  EXPECT_EQ(std::string(56, '\0'), std::string(buf.data() + 200, 56));
  // Still fresh: answered without a new report; too little room fails.
  size = 100;
  EXPECT_EQ(-1, engine->Status(ctrl, buf.data(), &size, &control, 2000));

  const std::vector<uint8_t> second = VRD4Printer::statusReport(Bytes("busy"));
  printer.queueRaw(second);
  printer.queuePacket(kSidCtrl, Bytes("data"), 1);
  std::string got;
  EXPECT_EQ(0, ReadMessage(ctrl, &got));
  EXPECT_EQ("data", got);
  size = 256;
  EXPECT_EQ(0, engine->Status(ctrl, buf.data(), &size, &control, 2000));
  EXPECT_EQ(std::string(second.begin(), second.end()), std::string(buf.data(), static_cast<size_t>(size)));
  engine->Close();
}

TEST_F(VRD4Test, StaleBytesBeforeOpenAreDiscardedStatusKept) {
  printer.queuePacket(kSidCtrl, Bytes("stale"), 1);
  printer.queueStatus(Bytes("old"));
  ASSERT_EQ(0, engine->Open(false));
  char control = 0;
  int size = 0;
  EXPECT_EQ(0, engine->Status(ctrl, nullptr, &size, &control, 2000));
  EXPECT_EQ(15, size);
  char buf[16];
  size = sizeof(buf);
  EXPECT_EQ(-1, engine->Read(ctrl, buf, &size, &control, 300));
  engine->Close();
}

TEST_F(VRD4Test, WriteOnlyEngineCannotRead) {
  ASSERT_EQ(0, engine->Open(true));
  printer.queuePacket(kSidCtrl, Bytes("x"), 1);
  char buf[8];
  char control = 0;
  int size = sizeof(buf);
  EXPECT_EQ(-1, engine->Read(ctrl, buf, &size, &control, 200));
  size = 0;
  EXPECT_EQ(-1, engine->Status(ctrl, nullptr, &size, &control, 200));
  size = 2;
  EXPECT_EQ(0, engine->Write(ctrl, "ok", &size, 1, -1));
  engine->Close();
}

// A write whose time-out passes counts only the packets the device has
// taken, and reports the time-out when bytes are left unsent; the rest of
// its data is not sent, nor read from the caller's buffer, once it has
// returned. Another write meanwhile waits for the slot and takes nothing.
TEST_F(VRD4Test, TimedOutWriteCountsOnlyWhatTheDeviceTook) {
  const struct {
    const char* what;
    long passBeforeHold;   // -1: the device takes everything
    int timeout;
    int result;
    int count;
  } cases[] = {
      {"held from its first packet", 0, 300, 1, 0},
      {"held after two packets", 2, 300, 1, 2 * 16370},
      {"taken whole", -1, 10000, 0, 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshEngine e;
    ASSERT_NO_FATAL_FAILURE(e.Enter());
    e.link.holdAfter(c.passBeforeHold);
    std::vector<char> job = Pattern(50000, 3);
    const std::vector<char> original = job;
    int size = static_cast<int>(job.size());
    EXPECT_EQ(c.result, e.engine.Write(e.ctrl, job.data(), &size, 1, c.timeout));
    EXPECT_EQ(c.count, size);
    std::fill(job.begin(), job.end(), '!');   // the caller reuses its buffer
    if (c.result != 0) {
      int otherSize = 5;
      EXPECT_EQ(1, e.engine.Write(e.xctrl, "other", &otherSize, 1, 200));
      EXPECT_EQ(0, otherSize);
    }
    e.link.unplug();   // ends the held transfer: the device took no more
    e.engine.Close();
    std::vector<uint8_t> expected(original.begin(), original.begin() + c.count);
    expected.insert(expected.begin(), 'x');
    EXPECT_EQ(expected, e.printer.channel(kSidCtrl).data);
    EXPECT_TRUE(e.printer.channel(kSidXCtrl).data.empty());
  }
}

// An empty write that times out holds back no byte: the next write reports
// only what it really sent, and a caller that writes until all is taken
// loses nothing.
TEST_F(VRD4Test, TimedOutEmptyWriteLosesNoByte) {
  ASSERT_EQ(0, engine->Open(false));
  int size = 1;
  ASSERT_EQ(0, engine->Write(ctrl, "x", &size, 1, -1));   // entry done
  link.hold(true);
  size = 0;
  EXPECT_EQ(1, engine->Write(ctrl, nullptr, &size, 1, 200));
  EXPECT_EQ(0, size);
  link.hold(false);

  const std::string job = "ABC";
  size_t taken = 0;
  for (int round = 0; taken < job.size() && round < 10; ++round) {
    size = static_cast<int>(job.size() - taken);
    ASSERT_EQ(0, engine->Write(ctrl, job.data() + taken, &size, 1, 5000));
    taken += static_cast<size_t>(size);
  }
  EXPECT_EQ(job.size(), taken);
  EXPECT_EQ(Bytes("xABC"), printer.channel(kSidCtrl).data);
  engine->Close();
}

// A packet in flight when a write times out is cancelled, and the write
// waits for its outcome: a packet the device took whole counts (also when
// its transfer then reports the cancel), one that moved nothing does not,
// and either way the link goes on, so a client that resumes from the count
// sends no byte twice. A transfer that does not end leaves the count
// unknown: the write fails with the packets known taken, and so does every
// later write.
TEST_F(VRD4Test, TimedOutWriteCancelsThePacketInFlight) {
  using KillEnds = FakeVRD4Link::KillEnds;
  const int kPacket = VRD4::kWritePayload;
  const struct {
    const char* what;
    KillEnds ends;
    int jobSize;
    int result;
    int count;
  } cases[] = {
      {"taken whole", KillEnds::kTookWhole, 50000, 1, 3 * kPacket},
      {"last packet taken whole", KillEnds::kTookWhole, 2 * kPacket + 100, 0, 2 * kPacket + 100},
      {"moved nothing", KillEnds::kMovedNothing, 50000, 1, 2 * kPacket},
      {"never ends", KillEnds::kNeverEnds, 50000, -1, 2 * kPacket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshEngine e;
    ASSERT_NO_FATAL_FAILURE(e.Enter());
    e.link.killEnds(c.ends);
    e.link.holdAfter(2);   // the third packet's transfer hangs
    const std::vector<char> job = Pattern(static_cast<size_t>(c.jobSize), 5);
    int size = c.jobSize;
    EXPECT_EQ(c.result, e.engine.Write(e.ctrl, job.data(), &size, 1, 1000));
    EXPECT_EQ(c.count, size);
    EXPECT_GE(e.link.killCalls(), 1u);

    // The client resumes from the count.
    std::vector<uint8_t> expected = Bytes("x");
    expected.insert(expected.end(), job.begin(), job.begin() + c.count);
    int rest = c.jobSize - c.count;
    if (c.result == -1) {
      EXPECT_EQ(-1, e.engine.Write(e.ctrl, job.data() + c.count, &rest, 1, 1000));
      EXPECT_EQ(-1, e.engine.Flush(1000));
    } else if (rest > 0) {
      e.link.hold(false);
      EXPECT_EQ(0, e.engine.Write(e.ctrl, job.data() + c.count, &rest, 1, 5000));
      EXPECT_EQ(c.jobSize - c.count, rest);
      expected.insert(expected.end(), job.begin() + c.count, job.end());
    }
    e.link.unplug();   // ends a transfer still held: the device took no more
    e.engine.Close();
    EXPECT_EQ(expected, e.printer.channel(kSidCtrl).data);
  }
}

// A write whose transfer fails before the write's own time-out still
// counts the packets the device took whole, and the failure sticks, so a
// client that resumes from the count learns that the rest cannot go.
TEST_F(VRD4Test, FailedWriteCountsWhatTheDeviceTook) {
  const int kPacket = VRD4::kWritePayload;
  const struct {
    const char* what;
    long packetsTaken;   // the packets before the failing transfer
    RNXPLXErr code;
    long moved;          // bytes the failing transfer moved
  } cases[] = {
      {"the third packet's transfer times out having moved nothing", 2, kRNXPLXErr_Timeout, 0},
      {"the third packet's transfer times out having moved part of it", 2, kRNXPLXErr_Timeout, 5000},
      {"the device goes during the third packet", 2, kRNXPLXErr_NoDevice, 0},
      {"the first packet's transfer fails", 0, kRNXPLXErr_Other, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshEngine e;
    ASSERT_NO_FATAL_FAILURE(e.Enter());
    e.link.failAfter(c.packetsTaken, c.code, c.moved);
    const std::vector<char> job = Pattern(50000, 6);
    int size = static_cast<int>(job.size());
    EXPECT_EQ(static_cast<int>(c.code), e.engine.Write(e.ctrl, job.data(), &size, 1, 60000));
    const int taken = static_cast<int>(c.packetsTaken) * kPacket;
    EXPECT_EQ(taken, size);
    std::vector<uint8_t> expected = Bytes("x");
    expected.insert(expected.end(), job.begin(), job.begin() + taken);
    EXPECT_EQ(expected, e.printer.channel(kSidCtrl).data);

    int rest = static_cast<int>(job.size()) - taken;
    EXPECT_EQ(-1, e.engine.Write(e.ctrl, job.data() + taken, &rest, 1, 1000));
    EXPECT_EQ(0, rest);
    e.engine.Close();
    EXPECT_EQ(expected, e.printer.channel(kSidCtrl).data);
  }
}

// Transfers as a device may make them: several packets in one, a packet cut
// anywhere (in its header too) and carried over to the next read, and a
// transfer that ends one packet and holds the next. Every read is whole
// packets of the endpoint, carried-over bytes included.
TEST_F(VRD4Test, PacketsAcrossTransfers) {
  ASSERT_NO_FATAL_FAILURE(OpenDrained());
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<uint8_t> big = VRD4Printer::packet(kSidCtrl, Bytes(std::string(8182, 'L')), 1);
  const std::vector<uint8_t> split = VRD4Printer::packet(kSidXCtrl, Bytes("split"), 1);
  printer.queueRaw(join({VRD4Printer::packet(kSidCtrl, Bytes("a"), 0), VRD4Printer::packet(0x33, Bytes("?"), 1),
                         VRD4Printer::packet(kSidXCtrl, Bytes("b"), 1), VRD4Printer::packet(kSidCtrl, Bytes("c"), 0)}));
  printer.queueRaw({split.begin(), split.begin() + 3});
  printer.queueRaw({split.begin() + 3, split.begin() + 12});
  printer.queueRaw(join({{split.begin() + 12, split.end()}, {big.begin(), big.begin() + 8000}}));
  printer.queueRaw(join({{big.begin() + 8000, big.end()}, VRD4Printer::packet(kSidCtrl, Bytes("z"), 0)}));

  const struct {
    _VRD4Channel* channel;
    std::string message;
  } expected[] = {{ctrl, "a"}, {xctrl, "b"}, {ctrl, "c"}, {xctrl, "split"}, {ctrl, std::string(8182, 'L')}, {ctrl, "z"}};
  for (const auto& e : expected) {
    std::string got;
    EXPECT_EQ(0, ReadMessage(e.channel, &got)) << e.message.substr(0, 8);
    EXPECT_EQ(e.message, got);
  }
  for (long capacity : link.readCapacities()) EXPECT_EQ(0, capacity % FakeVRD4Link::kBulkInPacket) << capacity;
  engine->Close();
}

// A packet longer than the read area cannot be taken: the message it
// belongs to is dropped whole, never handed out with a hole, and the packets
// after it are read in step, however the transfers cut them.
TEST_F(VRD4Test, MessageThatLostAPacketIsDroppedWhole) {
  ASSERT_NO_FATAL_FAILURE(OpenDrained());
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto oversized = [](uint8_t sid, uint8_t control) {
    return VRD4Printer::packet(sid, std::vector<uint8_t>(8990, 'B'), control);   // 9000 bytes
  };
  const struct {
    const char* what;
    uint8_t sid;
    std::vector<std::vector<uint8_t>> transfers;
    std::vector<std::string> messages;   // what the channel hands out, in order
  } cases[] = {
      {"the rest of the message in a transfer of its own",
       kSidXCtrl,
       {VRD4Printer::packet(kSidXCtrl, Bytes("AAAA"), 0), oversized(kSidXCtrl, 0),
        VRD4Printer::packet(kSidXCtrl, Bytes("CCCC"), 1), VRD4Printer::packet(kSidXCtrl, Bytes("next"), 1)},
       {"next"}},
      {"the rest of the message in the same transfer",
       kSidXCtrl,
       {VRD4Printer::packet(kSidXCtrl, Bytes("AAAA"), 0),
        join({oversized(kSidXCtrl, 0), VRD4Printer::packet(kSidXCtrl, Bytes("CCCC"), 1),
              VRD4Printer::packet(kSidXCtrl, Bytes("next"), 1)})},
       {"next"}},
      {"the long packet ends the message",
       kSidXCtrl,
       {VRD4Printer::packet(kSidXCtrl, Bytes("AAAA"), 0),
        join({oversized(kSidXCtrl, 1), VRD4Printer::packet(kSidXCtrl, Bytes("next"), 1)})},
       {"next"}},
      {"a channel whose every packet is a message",
       kSidCtrl,
       {VRD4Printer::packet(kSidCtrl, Bytes("one"), 0),
        join({oversized(kSidCtrl, 0), VRD4Printer::packet(kSidCtrl, Bytes("two"), 0)})},
       {"one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& t : c.transfers) printer.queueRaw(t);
    _VRD4Channel* ch = c.sid == kSidCtrl ? ctrl : xctrl;
    for (const std::string& m : c.messages) {
      std::string got;
      EXPECT_EQ(0, ReadMessage(ch, &got, 5000));
      EXPECT_EQ(m, got);
    }
    std::string rest;
    EXPECT_EQ(-1, ReadMessage(ch, &rest, 200)) << rest;
  }
  engine->Close();
}

// A reader whose message arrives while another request holds the read
// thread gets it at once, whatever that request waits for.
TEST_F(VRD4Test, QueuedMessageIsNotHeldUpByAnotherRead) {
  enum Kind { kCtrlRead, kXCtrlRead, kStatus };
  const struct {
    const char* what;
    Kind holder;   // waits for something that never comes
    Kind reader;   // its message or report comes
  } cases[] = {
      {"extended channel behind a control-channel read", kCtrlRead, kXCtrlRead},
      {"extended channel behind a status read", kStatus, kXCtrlRead},
      {"status behind an extended-channel read", kXCtrlRead, kStatus},
  };
  const std::vector<uint8_t> report = VRD4Printer::statusReport(Bytes("ST:IDLE;"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VRD4Printer printer;
    FakeVRD4Link link(printer);
    VRD4 engine(&link);
    _VRD4Channel* channels[2] = {};
    ASSERT_EQ(0, engine.GetVRD4Channel("ZORVA-CTRL", &channels[0]));
    ASSERT_EQ(0, engine.GetVRD4Channel("ZORVA-XCTRL", &channels[1]));
    ASSERT_EQ(0, engine.Open(false));
    ASSERT_TRUE(printer.waitIdleReads(1, 10s));
    auto read = [&](Kind kind, int timeout) {
      std::vector<char> buf(256);
      int size = static_cast<int>(buf.size());
      char control = 0;
      const int err = kind == kStatus ? engine.Status(channels[0], buf.data(), &size, &control, timeout)
                                      : engine.Read(channels[kind], buf.data(), &size, &control, timeout);
      return std::make_pair(err, std::string(buf.data(), static_cast<size_t>(std::max(size, 0))));
    };
    auto holder = std::async(std::launch::async, read, c.holder, 6000);
    // The holder's request is served: the thread keeps asking the device.
    const size_t asked = printer.idleReads();
    ASSERT_TRUE(printer.waitIdleReads(asked + 2, 10s));
    auto reader = std::async(std::launch::async, read, c.reader, 3000);
    std::this_thread::sleep_for(200ms);   // the reader waits behind the holder
    const auto start = std::chrono::steady_clock::now();
    if (c.reader == kStatus)
      printer.queueRaw(report);
    else
      printer.queuePacket(kSidXCtrl, Bytes("mine"), 1);
    const auto got = reader.get();
    EXPECT_EQ(0, got.first);
    EXPECT_EQ(c.reader == kStatus ? std::string(report.begin(), report.end()) : "mine", got.second);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    engine.Close();   // ends the holder's wait
    EXPECT_EQ(-1, holder.get().first);
  }
}

// The device goes away while messages wait for their reader: every message
// received whole, in the channel's queue or held back behind a full one, is
// handed out before the failure is reported, and a message still without
// its end is not. A reader waiting meanwhile on something else learns of
// the unplug at once, also while the read side holds back and takes nothing
// from the device.
TEST_F(VRD4Test, UnplugWhileMessagesWait) {
  enum Waiting { kCtrlRead, kStatusRead };
  const struct {
    const char* what;
    int messages;      // whole ones for "ZORVA-XCTRL", all in one transfer
    bool readBefore;   // its reader has just read: a full queue holds the rest back
    Waiting waiting;
  } cases[] = {
      {"five queued while the other channel was read", 5, false, kCtrlRead},
      {"a full queue and three held back, while the other channel is read", 18, true, kCtrlRead},
      {"a full queue and three held back, while a status read waits", 18, true, kStatusRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshEngine e;
    ASSERT_NO_FATAL_FAILURE(e.Open());
    auto readX = [&]() {
      char buf[64];
      int size = sizeof(buf);
      char control = 0;
      const int err = e.engine.Read(e.xctrl, buf, &size, &control, 5000);
      return std::make_pair(err, std::string(buf, static_cast<size_t>(err == 0 ? size : 0)));
    };
    if (c.readBefore) {
      e.printer.queuePacket(kSidXCtrl, Bytes("before"), 1);
      ASSERT_EQ(std::make_pair(0, std::string("before")), readX());
    }
    auto waiting = std::async(std::launch::async, [&] {
      char buf[256];
      int size = sizeof(buf);
      char control = 0;
      return c.waiting == kStatusRead ? e.engine.Status(e.ctrl, buf, &size, &control, 60000)
                                      : e.engine.Read(e.ctrl, buf, &size, &control, 60000);
    });
    ASSERT_TRUE(e.printer.waitIdleReads(e.printer.idleReads() + 2, 10s));   // its request is served

    std::vector<std::string> sent;
    std::vector<uint8_t> all;
    for (int i = 0; i < c.messages; ++i) {
      sent.push_back("m" + std::to_string(i));
      const std::vector<uint8_t> p = VRD4Printer::packet(kSidXCtrl, Bytes(sent.back()), 1);
      all.insert(all.end(), p.begin(), p.end());
    }
    const std::vector<uint8_t> unended = VRD4Printer::packet(kSidXCtrl, Bytes("no end"), 0);
    all.insert(all.end(), unended.begin(), unended.end());
    e.printer.queueRaw(all);
    ASSERT_TRUE(e.printer.waitFor([&] { return e.printer.pendingIn() == 0; }, 10s));   // the host has it

    const auto unplugged = std::chrono::steady_clock::now();
    e.link.unplug();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 5s);
    EXPECT_EQ(-1, waiting.get());

    std::vector<std::string> got;
    for (auto r = readX(); r.first == 0 && got.size() <= sent.size(); r = readX()) got.push_back(r.second);
    EXPECT_EQ(sent, got);
    EXPECT_EQ(-1, readX().first);   // the failure sticks
    e.engine.Close();
  }
}

// More messages reach a channel than its queue holds (there is no credit
// to stop the device): every message of a channel that is read is handed
// out in order, a channel nobody reads keeps its newest 15, and the other
// channel and the status reports go on.
TEST_F(VRD4Test, FullQueueNeverEndsTheReads) {
  enum Other { kNone, kXCtrlReader, kStatusReader };
  const struct {
    const char* what;
    uint8_t sid;      // the channel that gets the messages
    int messages;
    bool oneTransfer;
    bool read;        // a reader takes them as they come
    Other other;      // waits meanwhile for what comes after them
  } cases[] = {
      {"one-byte messages in one transfer, to their reader", kSidCtrl, 16, true, true, kNone},
      {"a channel nobody reads, while the other one is read", kSidCtrl, 16, false, false, kXCtrlReader},
      {"a stream while a status reader waits", kSidXCtrl, 20, false, true, kStatusReader},
  };
  const std::vector<uint8_t> report = VRD4Printer::statusReport(Bytes("ST:SCAN;"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshEngine e;
    ASSERT_NO_FATAL_FAILURE(e.Open());
    _VRD4Channel* const channel = c.sid == kSidCtrl ? e.ctrl : e.xctrl;

    auto readAll = [&](_VRD4Channel* ch, int count, int timeout) {
      std::vector<std::string> got;
      for (int i = 0; i < count; ++i) {
        char buf[64];
        int size = sizeof(buf);
        char control = 0;
        if (e.engine.Read(ch, buf, &size, &control, timeout) != 0) break;
        got.emplace_back(buf, static_cast<size_t>(size));
      }
      return got;
    };
    std::future<std::string> other;
    if (c.other == kXCtrlReader) {
      other = std::async(std::launch::async, [&] {
        const auto got = readAll(e.xctrl, 1, 10000);
        return got.empty() ? std::string("(none)") : got[0];
      });
    } else if (c.other == kStatusReader) {
      other = std::async(std::launch::async, [&] {
        char buf[256];
        int size = sizeof(buf);
        char control = 0;
        const int err = e.engine.Status(e.ctrl, buf, &size, &control, 10000);
        return err == 0 ? std::string(buf, static_cast<size_t>(size)) : std::string("(none)");
      });
    }
    // The other request is served first (the thread keeps asking the device),
    // then the reader is inside its read, behind it.
    if (c.other != kNone) {
      ASSERT_TRUE(e.printer.waitIdleReads(e.printer.idleReads() + 2, 10s));
    }
    std::future<std::vector<std::string>> reader;
    if (c.read) {
      reader = std::async(std::launch::async, readAll, channel, c.messages, 5000);
      ASSERT_TRUE(e.printer.waitFor([&] { return channel->readers.load() > 0; }, 10s));
      ASSERT_TRUE(e.printer.waitIdleReads(e.printer.idleReads() + 2, 10s));
    }

    std::vector<std::string> sent;
    std::vector<uint8_t> all;
    for (int i = 0; i < c.messages; ++i) {
      sent.push_back(c.oneTransfer ? std::string(1, static_cast<char>('a' + i)) : "m" + std::to_string(i));
      const std::vector<uint8_t> p = VRD4Printer::packet(c.sid, Bytes(sent.back()), 1);
      if (c.oneTransfer)
        all.insert(all.end(), p.begin(), p.end());
      else
        e.printer.queueRaw(p);
    }
    if (c.oneTransfer) e.printer.queueRaw(all);
    if (c.other == kXCtrlReader) e.printer.queuePacket(kSidXCtrl, Bytes("after"), 1);
    if (c.other == kStatusReader) e.printer.queueRaw(report);

    if (c.other == kXCtrlReader) {
      EXPECT_EQ("after", other.get());
    } else if (c.other == kStatusReader) {
      EXPECT_EQ(std::string(report.begin(), report.end()), other.get());
    }
    if (c.read) {
      EXPECT_EQ(sent, reader.get());
    } else {
      // Nobody read them: the oldest went, the newest 15 wait in order.
      EXPECT_EQ(std::vector<std::string>(sent.end() - 15, sent.end()), readAll(channel, 16, 300));
    }
    // The read side goes on for both channels.
    e.printer.queuePacket(kSidCtrl, Bytes("c-end"), 1);
    e.printer.queuePacket(kSidXCtrl, Bytes("x-end"), 1);
    EXPECT_EQ(std::vector<std::string>{"c-end"}, readAll(e.ctrl, 1, 5000));
    EXPECT_EQ(std::vector<std::string>{"x-end"}, readAll(e.xctrl, 1, 5000));
    e.engine.Close();
  }
}

// A packet split so that the partial part nearly fills a read still gets
// room for its rest, whatever the endpoint's packet size: every read asks
// for whole endpoint packets, and never for none.
TEST_F(VRD4Test, PartialPacketGetsRoomForAnyEndpointPacketSize) {
  for (int endpointPacket : {512, 1023, 2047}) {
    SCOPED_TRACE(endpointPacket);
    VRD4Printer printer;
    FakeVRD4Link link(printer);
    link.mBulkInPacket = endpointPacket;
    VRD4 engine(&link);
    _VRD4Channel* channel = nullptr;
    ASSERT_EQ(0, engine.GetVRD4Channel("ZORVA-CTRL", &channel));
    ASSERT_EQ(0, engine.Open(false));
    ASSERT_TRUE(printer.waitIdleReads(1, 10s));
    const std::vector<uint8_t> big = VRD4Printer::packet(kSidCtrl, std::vector<uint8_t>(8182, 'B'), 1);
    printer.queueRaw({big.begin(), big.begin() + 7300});
    printer.queueRaw({big.begin() + 7300, big.end()});
    std::vector<char> buf(8182);
    int size = static_cast<int>(buf.size());
    char control = 0;
    ASSERT_EQ(0, engine.Read(channel, buf.data(), &size, &control, 5000));
    EXPECT_EQ(8182, size);
    for (long capacity : link.readCapacities()) {
      EXPECT_GT(capacity, 0);
      EXPECT_EQ(0, capacity % endpointPacket) << capacity;
    }
    engine.Close();
  }
}

// The device goes away under a write that timed out: the next write fails,
// and the failure sticks for both directions.
TEST_F(VRD4Test, FailuresStick) {
  ASSERT_EQ(0, engine->Open(false));
  link.hold(true);
  std::vector<char> job = Pattern(50000);
  int size = 0;
  EXPECT_EQ(1, Write(ctrl, job, &size, 200));
  EXPECT_EQ(0, size);
  link.unplug();
  size = static_cast<int>(job.size());
  EXPECT_GT(0, engine->Write(ctrl, job.data(), &size, 1, 5000));
  EXPECT_EQ(0, size);
  size = 1;
  EXPECT_EQ(-1, engine->Write(xctrl, "y", &size, 1, 5000));
  char buf[8];
  char control = 0;
  size = sizeof(buf);
  EXPECT_EQ(-1, engine->Read(ctrl, buf, &size, &control, 2000));
  size = sizeof(buf);
  EXPECT_EQ(-1, engine->Read(xctrl, buf, &size, &control, 2000));
  engine->Close();
  ASSERT_EQ(0, engine->Open(false));   // a new Open starts clean
  engine->Close();
}

// The start-up drain's read stays pending and ends in a bulk time-out: a
// read posted meanwhile fails with the link at once, with nothing read,
// instead of starting a transfer that waits out a second time-out.
TEST_F(VRD4Test, ReadPostedWhileTheDrainFailsEndsWithIt) {
  link.stallReads(true);
  ASSERT_EQ(0, engine->Open(false));
  ASSERT_TRUE(link.waitReadsStalled(1));   // the drain
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    char control = 0;
    int size = sizeof(buf);
    const int err = engine->Read(ctrl, buf, &size, &control, 60000);
    return std::make_pair(err, size);
  });
  std::this_thread::sleep_for(100ms);   // the request is posted
  link.timeOutStalledReads();
  EXPECT_EQ(std::future_status::ready, reader.wait_for(10s));
  EXPECT_EQ(1u, link.readsStalled());
  link.unplug();   // ends a transfer that the engine should not have started
  EXPECT_EQ(std::make_pair(-1, 0), reader.get());
  engine->Close();
}

// A transfer that the device took only in part lost the rest of a packet:
// the write fails instead of reporting every byte sent.
TEST_F(VRD4Test, ShortTransferFailsTheWrite) {
  ASSERT_EQ(0, engine->Open(false));
  link.mShort = true;
  int size = 0;
  EXPECT_EQ(-1, Write(ctrl, Pattern(100), &size));
  EXPECT_EQ(0, size);
  link.mShort = false;
  EXPECT_EQ(-1, Write(ctrl, Pattern(100), &size));   // and the failure sticks
  engine->Close();
}

// Close ends the waits of callers in both directions and does not return
// (nor does the engine go away) while they are still inside.
TEST_F(VRD4Test, CloseReleasesWaitingCallers) {
  ASSERT_EQ(0, engine->Open(false));
  link.hold(true);
  int readErr = 0, writeErr = 0, writeSize = 0;
  std::vector<char> job = Pattern(20000);
  VRD4* e = engine.get();
  std::thread reader([&] {
    char buf[64];
    char control = 0;
    int size = sizeof(buf);
    readErr = e->Read(xctrl, buf, &size, &control, 60000);
  });
  std::thread writer([&] {
    writeSize = static_cast<int>(job.size());
    writeErr = e->Write(ctrl, job.data(), &writeSize, 1, 60000);
  });
  ASSERT_TRUE(link.waitWritesStarted(1));
  std::this_thread::sleep_for(100ms);
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    link.unplug();   // lets the held transfer end, as the bulk time-out would
  });
  const auto start = std::chrono::steady_clock::now();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  reader.join();
  writer.join();
  release.join();
  EXPECT_EQ(-1, readErr);
  EXPECT_EQ(-1, writeErr);
  EXPECT_EQ(0, writeSize);
}

// A writer and readers on both channels at once.
TEST_F(VRD4Test, WriterAndReadersAtOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenDrained());
  printer.setReply(kSidCtrl, Bytes("ack"));
  const std::vector<char> job = Pattern(300000, 9);
  std::thread writer([&] {
    for (size_t off = 0; off < job.size(); off += 30000) {
      int size = 30000;
      EXPECT_EQ(0, engine->Write(ctrl, job.data() + off, &size, 1, 5000));
      EXPECT_EQ(30000, size);
    }
  });
  std::thread xreader([&] {
    for (int i = 0; i < 5; ++i) {
      std::string got;
      EXPECT_EQ(0, ReadMessage(xctrl, &got, 5000));
      EXPECT_EQ("x" + std::to_string(i), got);
    }
  });
  for (int i = 0; i < 5; ++i) printer.queueMessage(kSidXCtrl, Bytes("x" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) {
    std::string got;
    EXPECT_EQ(0, ReadMessage(ctrl, &got, 5000));
    EXPECT_EQ("ack", got);
  }
  writer.join();
  xreader.join();
  EXPECT_EQ(std::vector<uint8_t>(job.begin(), job.end()), printer.channel(kSidCtrl).data);
  engine->Close();
}

}  // namespace
