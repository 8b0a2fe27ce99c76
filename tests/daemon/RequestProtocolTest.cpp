// The request records, the client-side builder, the offset fix-up and the
// wire checks that protect it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MalformedRequests.h"
#include "OBRIUDInData.h"
#include "OBRIUDRequestRules.h"
#include "Primitives/LocalAlloc.h"

namespace {

// Frees the encoder's buffer when the test returns, including an early return from a failed
// ASSERT.
struct Encoded {
  char* data = nullptr;
  unsigned int size = 0;
  ~Encoded() { LocalFree(data); }
};

void Encode(OBRIUDInData& builder, Encoded& out) { out.data = builder.Encode(&out.size); }

// On the wire, the device string fields hold 8-byte offsets rather than pointers. memcpy reads
// them without relying on alignment.
uint64_t OffsetAt(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

TEST(RequestBuilder, OpenRequestLaysTheAddressBehindTheFixedPart) {
  std::string address(40, 'a');
  OBRIUDInData builder(kOBRIUDOp_OpenChannel);
  OBRIUSBDevice device = {&address[0], nullptr, nullptr, nullptr};
  builder.SetDevice(device);
  builder.SetChannel(kOBRIOpenCh_General);
  builder.SetTimeout(3000);
  builder.SetOpenIFType(2);
  Encoded e;
  Encode(builder, e);
  ASSERT_NE(e.data, nullptr);
  // 85 = 44-byte fixed part + 40 address characters + NUL. The address offset is 44, right behind
  // the fixed part, and the three absent strings are offset 0.
  ASSERT_EQ(e.size, 85u);
  EXPECT_EQ(OffsetAt(e.data), 44u);
  EXPECT_EQ(OffsetAt(e.data + 8) | OffsetAt(e.data + 16) | OffsetAt(e.data + 24), 0u);
  EXPECT_EQ(OBRIUDRequestRules::Check(kOBRIUDOp_OpenChannel, e.data, e.size), 0);

  auto* in = reinterpret_cast<OBRIUDOpenChInData*>(e.data);
  // After the fix-up, the offset is counted from the record's start (e.data + 44), and a zero
  // offset becomes nullptr.
  OBRIUDInData::ReviseDeviceOffset(&in->device, kOBRIUDOp_OpenChannel);
  EXPECT_EQ(in->device.deviceURI, e.data + 44);
  EXPECT_EQ(address, in->device.deviceURI);
  EXPECT_EQ(in->device.statusCommand, nullptr);
  EXPECT_EQ(in->channel, kOBRIOpenCh_General);
  EXPECT_EQ(in->timeout, 3000);
  EXPECT_EQ(in->ifType, 2u);
}

TEST(RequestBuilder, ControlRequestCountsStringOffsetsFromItsBlock) {
  std::string address(20, 'z');
  OBRIUDInData builder(kOBRIUDOp_IOCTL);
  OBRIUSBDevice device = {&address[0], nullptr, nullptr, nullptr};
  builder.SetDevice(device);
  builder.SetIOCTLMode(kOBRIIOCTL_D4CTRL);
  builder.SetWriteBuffer("\x01\x02\x03\x04\x05", 5);
  builder.SetTimeout(700);
  Encoded e;
  Encode(builder, e);
  // The first 4 bytes hold the total size, 74. The control block starts at byte 8 with a 40-byte
  // fixed part, then the 5 command bytes. The address offset is therefore 40 + 5 = 45 from the
  // block, which is byte 8 + 45 = 53 of the request. 53 + 20 characters + NUL = 74.
  ASSERT_EQ(e.size, 74u);
  uint32_t total;
  std::memcpy(&total, e.data, 4);
  EXPECT_EQ(total, 74u);
  EXPECT_EQ(OffsetAt(e.data + 8), 45u);
  EXPECT_EQ(address, e.data + 53);
  ASSERT_EQ(OBRIUDRequestRules::Check(kOBRIUDOp_IOCTL, e.data, e.size), 0);

  // The loop reads a control request into its whole in-memory record.
  char record[sizeof(OBRIUDIOCTLInData)] = {0};
  // The wire request is shorter than OBRIUDIOCTLInData, so it is copied into a zeroed full-size
  // record before the fix-up, which works on that record.
  std::memcpy(record, e.data, e.size);
  auto* in = reinterpret_cast<OBRIUDIOCTLInData*>(record);
  OBRIUDInData::ReviseDeviceOffsetIOCTL(in);
  EXPECT_EQ(address, in->d4ctrl.device.deviceURI);
  EXPECT_EQ(in->d4ctrl.timeoutMilliSec, 700);
  EXPECT_EQ(in->d4ctrl.dataSize, 5u);
  EXPECT_EQ(in->d4ctrl.data[4], 5);
}

TEST(RequestBuilder, ControlModeOneIsNeitherBuiltNorFixedUp) {
  OBRIUDInData builder(kOBRIUDOp_IOCTL);
  builder.SetIOCTLMode(kOBRIIOCTL_StatusCommand);
  unsigned int size = 1;
  // Encode refuses this mode, returns null and overwrites the starting size of 1 with 0.
  EXPECT_EQ(builder.Encode(&size), nullptr);
  EXPECT_EQ(size, 0u);

  OBRIUDIOCTLInData in;
  std::memset(&in, 0, sizeof in);
  in.mode = kOBRIIOCTL_StatusCommand;
  uint64_t offset = 60;
  std::memcpy(&in.d4ctrl.device.deviceURI, &offset, 8);
  OBRIUDInData::ReviseDeviceOffsetIOCTL(&in);
  // For this mode the fix-up leaves the 8 offset bytes as they were: 60 is still read back as a
  // plain offset.
  EXPECT_EQ(OffsetAt(reinterpret_cast<char*>(&in.d4ctrl.device)), 60u);
}

TEST(RequestBuilder, CancelCarriesItsStringsInsideItsOwnRecord) {
  char address[] = "zorvaUSB://ZORVA/M1?serial=7";
  char command[] = "ST";
  OBRIUDInData builder(kOBRIUDOp_Cancel);
  OBRIUSBDevice device = {address, command, nullptr, nullptr};
  builder.SetDevice(device);
  Encoded e;
  Encode(builder, e);
  // The record has a 32-byte fixed part. The address follows at offset 32, and the command follows
  // at 32 + sizeof address, which counts the address's NUL.
  ASSERT_EQ(e.size, 32u + sizeof address + sizeof command);
  EXPECT_EQ(OffsetAt(e.data), 32u);
  EXPECT_EQ(OffsetAt(e.data + 8), 32u + sizeof address);
  ASSERT_EQ(OBRIUDRequestRules::Check(kOBRIUDOp_Cancel, e.data, e.size), 0);
  auto* in = reinterpret_cast<OBRIUDCancelInData*>(e.data);
  OBRIUDInData::ReviseDeviceOffset(&in->device, kOBRIUDOp_Cancel);
  EXPECT_STREQ(in->device.deviceURI, address);
  EXPECT_STREQ(in->device.statusCommand, command);
}

TEST(RequestBuilder, WriteAppendsAZeroByteAndReadIsSixteenBytes) {
  OBRIUDInData write(kOBRIUDOp_Write);
  write.SetWriteBuffer("abc", 3);
  Encoded w;
  Encode(write, w);
  // 20 = 16-byte fixed part + 3 data bytes + an appended zero byte.
  ASSERT_EQ(w.size, 20u);
  EXPECT_EQ(std::string(w.data + 16, 4), std::string("abc\0", 4));
  EXPECT_EQ(OBRIUDRequestRules::Check(kOBRIUDOp_Write, w.data, w.size), 0);

  OBRIUDInData read(kOBRIUDOp_Read);
  read.SetReadSize(-1);
  Encoded r;
  Encode(read, r);
  // A read record is 16 bytes whatever the size asked, even -1.
  EXPECT_EQ(r.size, 16u);

  for (auto op : {kOBRIUDOp_SearchDevice, kOBRIUDOp_CloseChannel}) {
    OBRIUDInData none(op);
    // Search and close have no encoded form. size starts non-zero to show that Encode resets it to
    // 0.
    unsigned int size = 9;
    EXPECT_EQ(none.Encode(&size), nullptr);
    EXPECT_EQ(size, 0u);
  }
}

// Wire checks: one row per rule, with the payload broken just so.
struct RuleCase {
  const char* name;
  uint16_t operation;
  std::string payload;
  // Check's answer: 0 for an accepted payload, -99 for a broken one, -1 for an unknown operation.
  OBRI_Err expected;
};

using looptest::Bytes;
using looptest::Set32;
using looptest::Set64;
// The length includes the terminating NUL, so the string counts as terminated inside the payload.
std::string Str(const char* s) { return std::string(s, std::strlen(s) + 1); }

TEST(RequestRules, EachSizeAndReferenceRule) {
  // Each minimal valid payload has its first string right behind its fixed part: 44 bytes for
  // open, 36 for status, 32 for cancel.
  const std::string open = Set64(Bytes(44) + Str("dev"), 0, 44);
  const std::string status = Set64(Bytes(36) + Str("dev"), 0, 36);
  const std::string cancel = Set64(Bytes(32) + Str("dev"), 0, 32);
  // The control payload sets mode 1001 at byte 4 and command count 2 at byte 44, then the command
  // bytes "ab". "dev" follows at byte 50, and its offset at byte 8 is 42 because it counts from
  // the block at byte 8.
  const std::string ioctl =
      Set64(Set32(Set32(Bytes(48) + "ab" + Str("dev"), 4, 1001), 44, 2), 8, 42);
  // Limits traced by the rows. A write accepts a count up to the payload minus 16, and at most 16
  // + kOBRIUDMaxData + 1 bytes. An offset must point past the fixed part, and for control past the
  // command bytes, to a NUL-terminated string within the payload. Offset 50 counted from byte 8
  // lands at 58, beyond the 54 bytes. Any mode other than 1001 needs only 8 bytes.
  const RuleCase cases[] = {
      {"search empty", kOBRIUDOp_SearchDevice, "", 0},
      {"search with payload", kOBRIUDOp_SearchDevice, Bytes(1), -99},
      {"open", kOBRIUDOp_OpenChannel, open, 0},
      {"open without strings", kOBRIUDOp_OpenChannel, Bytes(44), 0},
      {"open short", kOBRIUDOp_OpenChannel, Bytes(43), -99},
      {"open offset at end", kOBRIUDOp_OpenChannel, Set64(open, 0, open.size()), -99},
      {"open offset wraps", kOBRIUDOp_OpenChannel, Set64(open, 0, ~uint64_t(0) - 2), -99},
      {"open offset into record", kOBRIUDOp_OpenChannel, Set64(open, 0, 40), -99},
      {"open last key unterminated", kOBRIUDOp_OpenChannel,
       Set64(Bytes(44) + "dev", 24, 44), -99},
      {"close", kOBRIUDOp_CloseChannel, Bytes(8), 0},
      {"close short", kOBRIUDOp_CloseChannel, Bytes(7), -99},
      {"close long", kOBRIUDOp_CloseChannel, Bytes(9), -99},
      {"write", kOBRIUDOp_Write, Set32(Bytes(20), 12, 4), 0},
      {"write short", kOBRIUDOp_Write, Bytes(16), -99},
      {"write count beyond payload", kOBRIUDOp_Write, Set32(Bytes(20), 12, 5), -99},
      {"write count huge", kOBRIUDOp_Write, Set32(Bytes(20), 12, 0xFFFFFFFFu), -99},
      {"read", kOBRIUDOp_Read, Bytes(16), 0},
      {"read short", kOBRIUDOp_Read, Bytes(15), -99},
      {"read long", kOBRIUDOp_Read, Bytes(17), -99},
      {"status", kOBRIUDOp_GetStatus, status, 0},
      {"status short", kOBRIUDOp_GetStatus, Bytes(35), -99},
      {"device ID unterminated", kOBRIUDOp_GetDeviceID, Set64(Bytes(36) + "d", 0, 36), -99},
      {"cancel", kOBRIUDOp_Cancel, cancel, 0},
      {"cancel short", kOBRIUDOp_Cancel, Bytes(31), -99},
      {"cancel offset outside", kOBRIUDOp_Cancel, Set64(cancel, 0, 100), -99},
      {"control", kOBRIUDOp_IOCTL, ioctl, 0},
      {"control other mode", kOBRIUDOp_IOCTL, Set32(Bytes(8), 4, 1), 0},
      {"control short", kOBRIUDOp_IOCTL, Bytes(7), -99},
      {"control 1001 short", kOBRIUDOp_IOCTL, Set32(Bytes(47), 4, 1001), -99},
      {"control count beyond payload", kOBRIUDOp_IOCTL, Set32(ioctl, 44, 7), -99},
      {"control offset counted from the block", kOBRIUDOp_IOCTL, Set64(ioctl, 8, 50), -99},
      {"control string inside the command bytes", kOBRIUDOp_IOCTL, Set64(ioctl, 8, 40), -99},
      {"open with the most string bytes", kOBRIUDOp_OpenChannel, Bytes(44 + kOBRIUDMaxStrings), 0},
      {"open beyond them", kOBRIUDOp_OpenChannel, Bytes(44 + kOBRIUDMaxStrings + 1), -99},
      {"status beyond them", kOBRIUDOp_GetStatus, Bytes(36 + kOBRIUDMaxStrings + 1), -99},
      {"cancel beyond them", kOBRIUDOp_Cancel, Bytes(32 + kOBRIUDMaxStrings + 1), -99},
      {"write with the most data", kOBRIUDOp_Write,
       Set32(Bytes(16 + kOBRIUDMaxData + 1), 12, kOBRIUDMaxData), 0},
      {"write beyond it", kOBRIUDOp_Write, Bytes(16 + kOBRIUDMaxData + 2), -99},
      // The services answer a count over the data area themselves.
      {"control count over the data area", kOBRIUDOp_IOCTL,
       Set32(Set32(Bytes(48 + 600), 4, 1001), 44, 600), 0},
      {"control beyond the room for strings", kOBRIUDOp_IOCTL,
       Set32(Bytes(560 + kOBRIUDMaxStrings + 1), 4, 1), -99},
      {"unknown operation", 7, "", -1},
      {"operation zero", 0, "", -1},
  };
  // The row's name is streamed so that a failure names the broken rule.
  for (const auto& c : cases) {
    EXPECT_EQ(OBRIUDRequestRules::Check(static_cast<OBRIUDOperationTable>(c.operation),
                                        c.payload.data(), static_cast<uint32_t>(c.payload.size())),
              c.expected)
        << c.name;
  }
}

}  // namespace
