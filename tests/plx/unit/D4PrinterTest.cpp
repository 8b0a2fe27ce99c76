// The emulated printer itself, where the engine cannot show its behaviour:
// its modes, what it answers, and what it records of a host that breaks the
// protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d4printer/D4Printer.h"
#include "packetdevice/ModeSequences.h"

namespace {

using d4printer::D4Printer;
using d4printer::Mode;
using packetdevice::Magic;
using packetdevice::magicBytes;

using Bytes = std::vector<uint8_t>;

void Send(D4Printer& printer, const Bytes& bytes) { printer.hostBytes(bytes.data(), bytes.size()); }

// Every transfer the printer has for the host now.
std::vector<Bytes> Drain(D4Printer& printer) {
  std::vector<Bytes> out;
  for (;;) {
    Bytes buf(65536);
    const size_t n = printer.deviceBytes(buf.data(), buf.size());
    if (n == 0) return out;
    buf.resize(n);
    out.push_back(buf);
  }
}

const Bytes kInit{0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x10};
const Bytes kGetData = [] {
  Bytes p{0x00, 0x00, 0x00, 17, 0x01, 0x00, 0x09};
  const std::string name = "ZORVA-DATA";
  p.insert(p.end(), name.begin(), name.end());
  return p;
}();
const Bytes kOpenData{0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01, 0x40, 0x40, 0x40, 0x00, 0x10, 0x06, 0, 0, 0, 0};
const Bytes kCloseData{0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x02, 0x40, 0x40, 0x00};
const Bytes kCreditRequestData{0x00, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x04, 0x40, 0x40, 0xFF, 0xFF, 0xFF, 0xFF};

// Enters D4 and opens the data channel with 16384/4102-byte packets.
void OpenData(D4Printer& printer) {
  for (const Bytes& p : {magicBytes(Magic::D4Entry), kInit, kGetData, kOpenData}) Send(printer, p);
  ASSERT_TRUE(printer.channel("ZORVA-DATA").open);
  Drain(printer);
}

TEST(D4Printer, ModeMachine) {
  D4Printer printer;
  Send(printer, {'p', 'r', 'i', 'n', 't'});
  EXPECT_EQ(Mode::Raw, printer.mode());
  EXPECT_TRUE(Drain(printer).empty());   // RAW bytes are print data, not packets

  // The entry sequence after print data in one transfer; its reply alone.
  Bytes mixed{'!'};
  const Bytes entry = magicBytes(Magic::D4Entry);
  mixed.insert(mixed.end(), entry.begin(), entry.end());
  Send(printer, mixed);
  EXPECT_EQ((Bytes{'p', 'r', 'i', 'n', 't', '!'}), printer.rawData());
  EXPECT_EQ(Mode::D4, printer.mode());
  EXPECT_EQ((std::vector<Bytes>{{0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0xC5, 0x00}}), Drain(printer));

  // Exit goes back to RAW; a raw exit too; a new entry works from any mode.
  Send(printer, {0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x08});
  EXPECT_EQ((std::vector<Bytes>{{0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x88, 0x00}}), Drain(printer));
  EXPECT_EQ(Mode::Raw, printer.mode());
  OpenData(printer);
  Send(printer, magicBytes(Magic::RawExit));
  EXPECT_EQ(Mode::Raw, printer.mode());
  EXPECT_FALSE(printer.channel("ZORVA-DATA").open);
  EXPECT_TRUE(Drain(printer).empty());
  Send(printer, magicBytes(Magic::VRD4Entry));
  Send(printer, {'V', 'R', 'D', '4'});
  EXPECT_EQ(Mode::VRD4, printer.mode());
  EXPECT_EQ(4u, printer.vrd4Bytes());
  OpenData(printer);   // re-entry from the other variant
  Send(printer, entry);
  EXPECT_FALSE(printer.channel("ZORVA-DATA").open);   // a fresh session
  Drain(printer);
  EXPECT_EQ(0u, printer.protocolErrors()) << ::testing::PrintToString(printer.violations());
}

TEST(D4Printer, ChannelAnswers) {
  D4Printer printer;
  OpenData(printer);
  // Re-Init closes every channel.
  Send(printer, kInit);
  EXPECT_FALSE(printer.channel("ZORVA-DATA").open);
  Drain(printer);
  // CloseChannel and credit on a closed socket: 08.
  Send(printer, kCloseData);
  Send(printer, kCreditRequestData);
  EXPECT_EQ((std::vector<Bytes>{{0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x82, 0x08, 0x40, 0x40},
                                {0x00, 0x00, 0x00, 0x0C, 0x01, 0x00, 0x84, 0x08, 0x40, 0x40, 0x00, 0x00}}),
            Drain(printer));
  // Grants withheld for the first requests, then the usual grant.
  Send(printer, kOpenData);
  Drain(printer);
  printer.setCreditPerRequest(3);
  printer.grantNothingFor(2);
  std::vector<uint8_t> grants;
  for (int i = 0; i < 3; ++i) {
    Send(printer, kCreditRequestData);
    grants.push_back(Drain(printer).at(0).at(11));
  }
  EXPECT_EQ((Bytes{0, 0, 3}), grants);
}

// One packet per transfer unless the test asks to coalesce or split.
TEST(D4Printer, TransferShapes) {
  D4Printer printer;
  OpenData(printer);
  Send(printer, {0x00, 0x00, 0x00, 0x0B, 0x01, 0x00, 0x03, 0x40, 0x40, 0x00, 0x02});   // Credit 2
  printer.queueMessage("ZORVA-DATA", Bytes(5000, 'r'));   // 4096 + 904 payload bytes
  std::vector<size_t> sizes;
  for (const Bytes& t : Drain(printer)) sizes.push_back(t.size());
  EXPECT_EQ((std::vector<size_t>{10, 4102, 910}), sizes);

  Send(printer, {0x00, 0x00, 0x00, 0x0B, 0x01, 0x00, 0x03, 0x40, 0x40, 0x00, 0x02});
  printer.queueMessage("ZORVA-DATA", Bytes(5000, 'r'));
  printer.setCoalesce(true);
  printer.setInChunk(3000);
  sizes.clear();
  for (const Bytes& t : Drain(printer)) sizes.push_back(t.size());
  EXPECT_EQ((std::vector<size_t>{3000, 2022}), sizes);
}

TEST(D4Printer, HostViolations) {
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"no credit", {0x40, 0x40, 0x00, 0x07, 0x00, 0x01, 'x'}},
      {"PSID and SSID apart", {0x40, 0x02, 0x00, 0x07, 0x00, 0x01, 'x'}},
      {"closed socket", {0x21, 0x21, 0x00, 0x07, 0x00, 0x01, 'x'}},
      {"short packet without end of message", {0x40, 0x40, 0x00, 0x07, 0x00, 0x00, 'x'}},
      {"larger than negotiated", [] {
         Bytes p{0x40, 0x40, 0x40, 0x01, 0x00, 0x01};   // 16385 bytes
         p.resize(16385, 'x');
         return p;
       }()},
      {"unknown command", {0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x42}},
      {"CloseChannel of the wrong length", {0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x02, 0x40, 0x40}},
  };
  for (const Case& c : cases) {
    D4Printer printer;
    OpenData(printer);
    if (std::string(c.what) != "no credit") {
      Send(printer, kCreditRequestData);
      Drain(printer);
    }
    Send(printer, c.packet);
    EXPECT_EQ(1u, printer.protocolErrors()) << c.what << ": " << ::testing::PrintToString(printer.violations());
  }
}

// A new session after a host that died in the middle of a packet.
TEST(D4Printer, ModeSwitchAfterATruncatedPacket) {
  D4Printer printer;
  OpenData(printer);
  const Bytes truncated{0x40, 0x40, 0x40, 0x06, 0x00, 0x00, 1, 2, 3};   // claims 16390 bytes
  Send(printer, truncated);
  Send(printer, magicBytes(Magic::D4Entry));
  const std::vector<Bytes> replies = Drain(printer);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(0xC5, replies[0].at(6));
  EXPECT_EQ(1u, printer.protocolErrors());
}

}  // namespace
