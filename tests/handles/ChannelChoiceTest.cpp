// The channel choice as one table: address scheme x channel bits x command
// sets, with the device lookup replaced by a fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OBRIUDChannelManager.h"
#include "OBRIUDCmdBase.h"

namespace {

using CMDList = OBRIUDChannelManager::CMDList;

// What the fake lookup answers, and what it was asked.
struct FakeLookup {
  OBRI_Err result = 0;
  CMDList cmds;
  int calls = 0;
  std::string askedURI;
  int askedTimeout = 0;
};
FakeLookup g_lookup;

OBRI_Err FakeGetCMDList(const char* uri, CMDList& cmds, int timeoutMs) {
  ++g_lookup.calls;
  g_lookup.askedURI = uri;
  g_lookup.askedTimeout = timeoutMs;
  if (g_lookup.result != 0) return g_lookup.result;
  cmds.insert(cmds.end(), g_lookup.cmds.begin(), g_lookup.cmds.end());
  return 0;
}

// The fake lookup's next answers, with its record of calls cleared.
void LookupAnswers(OBRI_Err result, const CMDList& cmds) {
  g_lookup = FakeLookup();
  g_lookup.result = result;
  g_lookup.cmds = cmds;
}

const char* const kPrinter = "zorvaUSB://ZORVA/Model%20X?serial=S123";
const char* const kScanner = "zorvaUSBScanner://ZORVA/4660?serial=7";
const OBRIUD_Command kUnchanged = -77;  // sentinel: a failed choice leaves the kind alone

struct Case {
  const char* what;
  const char* uri;
  OBRI_Err lookupResult;
  CMDList cmds;
  OBRI_OpenChChannel channel;
  OBRI_Err expectErr;
  OBRIUD_Command expectKind;
};

const std::vector<Case> kCases = {
    // printer: the lookup's own failure comes back unchanged
    {"lookup fails", kPrinter, -2, {}, 0x1000, -2, kUnchanged},
    {"lookup fails other code", kPrinter, -99, {}, 0x2, -99, kUnchanged},
    // printer without "CMD:" (empty list) cannot be opened, not even direct
    {"no CMD, direct", kPrinter, 0, {}, 0x1000, -2, kUnchanged},
    {"no CMD, general", kPrinter, 0, {}, 0x2, -2, kUnchanged},
    {"no CMD, label", kPrinter, 0, {}, 0x1, -2, kUnchanged},
    // no common bit with the offered set
    {"channel 0", kPrinter, 0, {"D4"}, 0, -3, kUnchanged},
    {"label channel without VKSLABEL", kPrinter, 0, {"D4"}, 0x1, -3, kUnchanged},
    {"unknown bit only", kPrinter, 0, {"D4"}, 0x4000, -3, kUnchanged},
    {"label bit, blank before VKSLABEL", kPrinter, 0, {" VKSLABEL"}, 0x1, -3, kUnchanged},
    {"label bit, VKSLABEL cut short", kPrinter, 0, {"VKSLAB"}, 0x1, -3, kUnchanged},
    // only exactly 0x1000 forces the direct kind
    {"direct on D4 printer", kPrinter, 0, {"D4"}, 0x1000, 0, kOBRIUDCmd_Direct},
    {"direct on label printer", kPrinter, 0, {"VKSLABEL"}, 0x1000, 0, kOBRIUDCmd_Direct},
    {"0x1001 on D4 printer", kPrinter, 0, {"D4"}, 0x1001, 0, kOBRIUDCmd_D4},
    {"0x1002 on label printer", kPrinter, 0, {"VKSLABEL"}, 0x1002, 0, kOBRIUDCmd_Label},
    // the command sets choose: label before D4 before direct
    {"general on D4", kPrinter, 0, {"D4"}, 0x2, 0, kOBRIUDCmd_D4},
    {"general on VKSLABEL", kPrinter, 0, {"VKSLABEL"}, 0x2, 0, kOBRIUDCmd_Label},
    {"label on VKSLABEL", kPrinter, 0, {"VKSLABEL"}, 0x1, 0, kOBRIUDCmd_Label},
    {"D4 then VKSLABEL", kPrinter, 0, {"D4", "VKSLABEL"}, 0x2, 0, kOBRIUDCmd_Label},
    {"VKSLABEL then D4", kPrinter, 0, {"VKSLABEL", "D4"}, 0x3, 0, kOBRIUDCmd_Label},
    {"VKSLABEL with suffix", kPrinter, 0, {"PCL", "VKSLABEL2"}, 0x1, 0, kOBRIUDCmd_Label},
    {"entry begins with D4", kPrinter, 0, {"D4PLUS"}, 0x2, 0, kOBRIUDCmd_D4},
    {"lower-case d4", kPrinter, 0, {"d4"}, 0x2, 0, kOBRIUDCmd_Direct},
    {"blank before VKSLABEL", kPrinter, 0, {" VKSLABEL"}, 0x2, 0, kOBRIUDCmd_Direct},
    {"neither set", kPrinter, 0, {"PCL", "ESC"}, 0x2, 0, kOBRIUDCmd_Direct},
    {"one empty entry", kPrinter, 0, {""}, 0x2, 0, kOBRIUDCmd_Direct},
    // scanner: only exactly 0x1000, decided without a lookup
    {"scanner direct", kScanner, -2, {}, 0x1000, 0, kOBRIUDCmd_Direct},
    {"scanner 0x1001", kScanner, 0, {"D4"}, 0x1001, -7, kUnchanged},
    {"scanner general", kScanner, 0, {"D4"}, 0x2, -7, kUnchanged},
    {"scanner channel 0", kScanner, 0, {"D4"}, 0, -7, kUnchanged},
    // neither scheme
    {"upper-case scheme", "ZORVAUSB://ZORVA/M?serial=1", 0, {"D4"}, 0x1000, -7, kUnchanged},
    {"lower-case scanner scheme", "zorvausbscanner://ZORVA/1?serial=1", 0, {"D4"}, 0x1000, -7, kUnchanged},
    {"scheme cut short", "zorvaUSB:/ZORVA/M?serial=1", 0, {"D4"}, 0x1000, -7, kUnchanged},
    {"empty address", "", 0, {"D4"}, 0x1000, -7, kUnchanged},
    {"no address", nullptr, 0, {"D4"}, 0x1000, -7, kUnchanged},
};

TEST(ChannelChoice, DecisionTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LookupAnswers(c.lookupResult, c.cmds);
    OBRIUD_Command kind = kUnchanged;
    EXPECT_EQ(c.expectErr, OBRIUDChannelManager::GetUseCommand(c.uri, c.channel, kind, &FakeGetCMDList));
    EXPECT_EQ(c.expectKind, kind);
    const bool printer = c.uri != nullptr && std::string(c.uri).rfind("zorvaUSB://", 0) == 0;
    // Only a printer address is looked up, with the lookup's default deadline.
    EXPECT_EQ(printer ? 1 : 0, g_lookup.calls);
    if (printer) {
      EXPECT_EQ(c.uri, g_lookup.askedURI);
      EXPECT_EQ(-1, g_lookup.askedTimeout);
    }
  }
}

TEST(ChannelChoice, OfferedChannels) {
  struct Offer {
    CMDList cmds;
    int channels;
  };
  const std::vector<Offer> offers = {
      {{}, 0},
      {{"D4"}, 0x1002},
      {{"D4", "VKSLABEL"}, 0x1003},
      {{" VKSLABEL"}, 0x1002},
  };
  for (const Offer& o : offers) {
    int channels = -1;
    EXPECT_EQ(0, OBRIUDChannelManager::GetAvailableChannel(o.cmds, channels));
    EXPECT_EQ(o.channels, channels);
  }
  OBRIUD_Command kind = kUnchanged;
  EXPECT_EQ(0, OBRIUDChannelManager::GetShouldUseCommand({}, kind));
  EXPECT_EQ(kOBRIUDCmd_None, kind);
}

// The kind a control exchange is judged by. A device that is found but has
// an empty command-set list gets -2 of its own, before anything is opened;
// a failed lookup passes its code on.
TEST(ChannelChoice, DeviceCommand) {
  struct Row {
    const char* what;
    OBRI_Err lookupResult;
    CMDList cmds;
    OBRI_Err expectErr;
    OBRIUD_Command expectKind;
  };
  const Row rows[] = {
      {"found, empty list", 0, {}, -2, kUnchanged},
      {"lookup times out", -9, {}, -9, kUnchanged},
      {"packet protocol", 0, {"PJL", "D4"}, 0, kOBRIUDCmd_D4},
      {"label", 0, {"VKSLABEL"}, 0, kOBRIUDCmd_Label},
      {"neither", 0, {""}, 0, kOBRIUDCmd_Direct},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LookupAnswers(r.lookupResult, r.cmds);
    OBRIUD_Command kind = kUnchanged;
    EXPECT_EQ(r.expectErr, OBRIUDChannelManager::GetDeviceCommand(kPrinter, kind, &FakeGetCMDList));
    EXPECT_EQ(r.expectKind, kind);
    EXPECT_EQ(1, g_lookup.calls);
  }
}

// A null request is refused like a request without an address.
TEST(ChannelChoice, NullRequest) {
  OBRIUD_Command kind = kUnchanged;
  EXPECT_EQ(-7, OBRIUDChannelManager::GetUseCommand(static_cast<OBRIUDOpenChInData*>(nullptr), kind));
  EXPECT_EQ(kUnchanged, kind);
}

}  // namespace

namespace {

// Handle creation: the direct kind maps the interface type, the label and
// packet-protocol kinds ignore it, other kinds are refused with -3.
TEST(ChannelChoice, HandleCreation) {
  struct Make {
    OBRIUD_Command kind;
    OBRI_OpenIFType ifType;
    OBRI_Err err;
  };
  const std::vector<Make> makes = {
      {kOBRIUDCmd_Direct, 0, 0}, {kOBRIUDCmd_Direct, 1, 0}, {kOBRIUDCmd_Direct, 2, 0},
      {kOBRIUDCmd_Direct, 3, 0}, {kOBRIUDCmd_Direct, 4, -7}, {kOBRIUDCmd_Direct, 0xFFFFFFFF, -7},
      {kOBRIUDCmd_D4, 0, 0},     {kOBRIUDCmd_Label, 0, 0},   {kOBRIUDCmd_None, 0, -3},
      {5, 0, -3},
  };
  for (const Make& m : makes) {
    SCOPED_TRACE(testing::Message() << "kind " << m.kind << " ifType " << m.ifType);
    OBRIUDCmdBase* handle = reinterpret_cast<OBRIUDCmdBase*>(1);
    EXPECT_EQ(m.err, OBRIUDChannelManager::CreateCmdHandle(m.kind, m.ifType, handle));
    if (m.err != 0) {
      EXPECT_EQ(nullptr, handle);
      continue;
    }
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(m.kind, handle->GetOpenedCMD());
    EXPECT_EQ(nullptr, handle->GetDeviceURI());
    delete handle;
  }
  const std::vector<std::pair<OBRI_OpenIFType, LMOpenOpt>> mapped = {
      {0, kLMOpenOpt_Printer}, {1, kLMOpenOpt_Printer}, {2, kLMOpenOpt_Scanner}, {3, kLMOpenOpt_Utility}};
  for (const auto& m : mapped) {
    LMOpenOpt type = static_cast<LMOpenOpt>(0);
    EXPECT_EQ(0, OBRIUDChannelManager::MapOpenIFType(m.first, type));
    EXPECT_EQ(m.second, type);
  }
}

}  // namespace
