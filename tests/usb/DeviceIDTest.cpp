// Reading values out of IEEE 1284 device IDs and string descriptors, text
// replacement and result conversion.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <string>

#include "RNXPLX/USBCommonFunction.h"

namespace {

// A single instance serves every test in this file.
USBCommonFunction common;

TEST(DeviceIDFormatter, ValueUpToTheNextSemicolon) {
  char out[512];
  EXPECT_EQ(kRNXPLXErr_Success, common.deviceIDFormatter("MFG:Z;CMD:D4,VKSLABEL;MDL:Model 1;", "CMD:", out, sizeof(out)));
  EXPECT_STREQ("D4,VKSLABEL", out);
  EXPECT_EQ(kRNXPLXErr_Success, common.deviceIDFormatter("MDL:;CMD:X;", "MDL:", out, sizeof(out)));
  EXPECT_STREQ("", out);
  // A value without a closing ';' counts as missing just like an absent key. An empty value before
  // ';' succeeds with "".
  EXPECT_EQ(kRNXPLXErr_Other, common.deviceIDFormatter("MFG:Z;CMD:D4", "CMD:", out, sizeof(out)));
  EXPECT_EQ(kRNXPLXErr_Other, common.deviceIDFormatter("MFG:Z;", "MDL:", out, sizeof(out)));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.deviceIDFormatter(nullptr, "MDL:", out, sizeof(out)));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.deviceIDFormatter("MDL:x;", nullptr, out, sizeof(out)));
}

// A model name longer than its 64-byte field is cut at 63 characters, never
// written past the field.
TEST(DeviceIDFormatter, CutsAtTheCapacity) {
  const std::string id = "MDL:" + std::string(100, 'L') + ";";
  char model[64 + 8];
  std::memset(model, '#', sizeof(model));
  // Capacity 64 is passed in a 72-byte buffer filled with '#'. The result must be 63 characters
  // plus terminator, with byte 64 left as '#'.
  ASSERT_EQ(kRNXPLXErr_Success, common.deviceIDFormatter(id.c_str(), "MDL:", model, 64));
  EXPECT_EQ(std::string(63, 'L'), model);
  EXPECT_EQ('#', model[64]);
}

TEST(CheckFaxoutService, Table) {
  // 1 means the CMD value contains FAXoutService, 0 means a value without it, and -1 covers an
  // empty value, a missing key or a value without ';'.
  const std::pair<const char*, int> cases[] = {
      {"CMD:D4,PJL;", 0},
      {"CMD:D4,FAXoutService;", 1},
      {"CMD:;MDL:x;", -1},
      {"MDL:x;", -1},
      {"CMD:D4", -1},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(expected, common.checkFaxoutServiceFromDeviceID(id, "CMD:")) << id;
}

TEST(HasVRD4, OnlyTheWholeToken) {
  // Tokens are comma-separated and trimmed of blanks and tabs, then compared whole. Only the CMD
  // key counts, and a list without its closing ';' gives false.
  const std::pair<const char*, bool> cases[] = {
      {"CMD:VRD4;", true},
      {"CMD:D4, \tVRD4\t ,PJL;", true},
      {"CMD:PJL,VRD4;", true},
      {"CMD:VRD4X;", false},
      {"CMD:XVRD4;", false},
      {"CMD:VRD;", false},
      {"CMD:PJL;", false},
      {"MDL:VRD4;", false},
      {"CMD:PJL,VRD4", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(expected, common.hasVRD4FromDeviceID(id)) << id;
}

TEST(VRD4DDSSize, HexValueOfUpToEightDigits) {
  // 0 is returned for every failure: more than eight digits, a non-hex digit, an empty value, a
  // missing key or ';', empty text or null. A real size of 0 therefore reads the same as none.
  const std::pair<const char*, uint32_t> cases[] = {
      {"DDS:1A2B;", 0x1A2B},       {"DDS:ffffffff;", 0xFFFFFFFFu}, {"DDS:123456789;", 0},
      {"DDS:12G4;", 0},            {"DDS:;", 0},                    {"MDL:x;", 0},
      {"DDS:10", 0},               {"", 0},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(expected, common.getVRD4DDSSize(id)) << id;
  EXPECT_EQ(0u, common.getVRD4DDSSize(nullptr));
}

TEST(UnicodeToAscii, LowByteOfEachCodeUnitUpToTheCountReceived) {
  // bLength claims more than arrived: the count received rules.
  const unsigned char descriptor[] = {20, 3, 'S', 0, 'N', 0, '1', 0x01};
  char out[256];
  ASSERT_EQ(kRNXPLXErr_Success, common.UnicodeToAscii(descriptor, 7, out, sizeof(out)));
  EXPECT_STREQ("SN", out);
  ASSERT_EQ(kRNXPLXErr_Success, common.UnicodeToAscii(descriptor, 8, out, sizeof(out)));
  EXPECT_STREQ("SN1", out);
  // Capacity 3 cannot hold "SN1" plus its terminator.
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.UnicodeToAscii(descriptor, 8, out, 3));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.UnicodeToAscii(nullptr, 8, out, sizeof(out)));
}

TEST(ReplaceCString, SizeThenReplacement) {
  size_t size = 0;
  // A null output only reports the size needed. "a b  c" has three blanks, each growing by two
  // characters, so 6 + 6 + 1 = 13.
  ASSERT_EQ(kRNXPLXErr_Success, common.ReplaceCString("a b  c", nullptr, &size, " ", "%20"));
  EXPECT_EQ(std::strlen("a%20b%20%20c") + 1, size);
  char out[32];
  ASSERT_EQ(kRNXPLXErr_Success, common.ReplaceCString("a b  c", out, &size, " ", "%20"));
  EXPECT_STREQ("a%20b%20%20c", out);

  // Non-overlapping occurrences, left to right.
  ASSERT_EQ(kRNXPLXErr_Success, common.ReplaceCString("%20%20%2", nullptr, &size, "%20", " "));
  ASSERT_EQ(kRNXPLXErr_Success, common.ReplaceCString("%20%20%2", out, &size, "%20", " "));
  EXPECT_STREQ("  %2", out);
}

TEST(ReplaceCString, RejectsBadArgumentsAndNeverOverflows) {
  size_t size = 0;
  char out[4];
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.ReplaceCString(nullptr, nullptr, &size, " ", "x"));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.ReplaceCString("", nullptr, &size, " ", "x"));
  // A source that does not contain the search text is refused as well.
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.ReplaceCString("ab", nullptr, &size, "%20", " "));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.ReplaceCString("ab", nullptr, nullptr, " ", "x"));
  // size carries the output capacity in. "a b c" needs 9 characters plus terminator, more than the
  // 4-byte buffer.
  size = sizeof(out);
  EXPECT_EQ(kRNXPLXErr_InvalidParam, common.ReplaceCString("a b c", out, &size, " ", "%20"));
}

TEST(ConvertResults, LibusbAndPacketEngine) {
  // BUSY is reported as a time-out like TIMEOUT. IO, ACCESS and OTHER all become Other.
  const std::pair<int, RNXPLXErr> libusb[] = {
      {0, kRNXPLXErr_Success},
      {LIBUSB_ERROR_INVALID_PARAM, kRNXPLXErr_InvalidParam},
      {LIBUSB_ERROR_NO_DEVICE, kRNXPLXErr_NoDevice},
      {LIBUSB_ERROR_BUSY, kRNXPLXErr_Timeout},
      {LIBUSB_ERROR_TIMEOUT, kRNXPLXErr_Timeout},
      {LIBUSB_ERROR_OTHER, kRNXPLXErr_Other},
      {LIBUSB_ERROR_IO, kRNXPLXErr_Other},
      {LIBUSB_ERROR_ACCESS, kRNXPLXErr_Other},
  };
  for (const auto& [in, out] : libusb) EXPECT_EQ(out, common.ConvertLibusbErr(in)) << in;
  // Only 1 and -2 mean a time-out. Every other nonzero value, positive or negative, becomes Other.
  const std::pair<int, RNXPLXErr> plx[] = {
      {0, kRNXPLXErr_Success}, {1, kRNXPLXErr_Timeout}, {-2, kRNXPLXErr_Timeout},
      {-1000, kRNXPLXErr_Other}, {-1, kRNXPLXErr_Other}, {2, kRNXPLXErr_Other},
  };
  for (const auto& [in, out] : plx) EXPECT_EQ(out, common.ConvertPLXErr(in)) << in;
}

}  // namespace
