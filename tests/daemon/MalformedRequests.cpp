/*
 * Builds the byte sequences of malformed requests, each named for the wire rule it breaks. Frame
 * puts a 10-byte header in front of a payload: a 4-byte size at 0, a 2-byte operation at 4, and
 * four bytes left zero. Bytes, Set32 and Set64 build payloads by copying values into zero-filled
 * strings with memcpy. MalformedRequests combines these into one case per rule, from a short
 * header to offsets outside the payload or wrapping past it.
 */
#include "MalformedRequests.h"

#include <cstdint>
#include <cstring>

#include "OBRIUDRecords.h"
#include "Socket/OBRIUDOperationTable.h"

namespace looptest {

std::string Frame(uint16_t operation, const std::string& payload, long long announced) {
  // A negative announced size means the payload's own size, so a frame can claim more or less than
  // it carries, as the short, oversized and announcing cases need.
  uint32_t size = announced >= 0 ? static_cast<uint32_t>(announced) : static_cast<uint32_t>(payload.size());
  std::string frame(10, '\0');
  std::memcpy(&frame[0], &size, 4);
  std::memcpy(&frame[4], &operation, 2);
  return frame + payload;
}

std::string Bytes(size_t n) { return std::string(n, '\0'); }

// Overwrites the bytes at `at` in place (the string keeps its size).
std::string Set64(std::string s, size_t at, uint64_t v) {
  s.replace(at, sizeof v, reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

std::string Set32(std::string s, size_t at, uint32_t v) {
  s.replace(at, sizeof v, reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

std::vector<MalformedRequest> MalformedRequests() {
  // The explicit length keeps one zero byte after the 28 visible characters; the unterminated
  // string case leaves that terminator out.
  const std::string address("zorvaUSB://ZORVA/M1?serial=1\0", 29);
  // Open and status payloads carry their address's offset in their first 8 bytes. Here it points
  // just past the fixed part (44 and 36), where the address begins.
  const std::string open = Set64(Bytes(44) + address, 0, 44);
  const std::string status = Set64(Bytes(36) + address, 0, 36);
  // Control 1001 sits at byte 4, a count of 2 at byte 44 and offset 42 at byte 8. Counted from
  // byte 8, 42 reaches byte 50, the address's first byte after "xy".
  const std::string ioctl = Set64(Set32(Set32(Bytes(48) + "xy" + address, 4, 1001), 44, 2), 8, 42);
  return {
      {"short header", std::string("\x00\x00\x00\x00\x01\x00", 6)},
      {"payload shorter than announced", Frame(kOBRIUDOp_Read, Bytes(8), 16)},
      {"search with a payload", Frame(kOBRIUDOp_SearchDevice, Bytes(1))},
      {"open below 44 bytes", Frame(kOBRIUDOp_OpenChannel, Bytes(43))},
      {"close not 8 bytes", Frame(kOBRIUDOp_CloseChannel, Bytes(9))},
      {"write below 17 bytes", Frame(kOBRIUDOp_Write, Bytes(16))},
      {"write count beyond payload", Frame(kOBRIUDOp_Write, Set32(Bytes(20), 12, 5))},
      {"read not 16 bytes", Frame(kOBRIUDOp_Read, Bytes(15))},
      {"status below 36 bytes", Frame(kOBRIUDOp_GetStatus, Bytes(35))},
      {"device ID below 36 bytes", Frame(kOBRIUDOp_GetDeviceID, Bytes(35))},
      {"cancel below 32 bytes", Frame(kOBRIUDOp_Cancel, Bytes(31))},
      {"control below 8 bytes", Frame(kOBRIUDOp_IOCTL, Bytes(7))},
      {"control 1001 below 48 bytes", Frame(kOBRIUDOp_IOCTL, Set32(Bytes(47), 4, 1001))},
      {"control count beyond payload", Frame(kOBRIUDOp_IOCTL, Set32(ioctl, 44, 40))},
      {"open offset outside payload", Frame(kOBRIUDOp_OpenChannel, Set64(open, 0, open.size()))},
      {"open offset wrapping around", Frame(kOBRIUDOp_OpenChannel, Set64(open, 0, ~0ull - 20))},
      {"status key offset outside payload", Frame(kOBRIUDOp_GetStatus, Set64(status, 16, 4096))},
      {"control offset outside payload", Frame(kOBRIUDOp_IOCTL, Set64(ioctl, 8, ioctl.size()))},
      // Added to the record's place (8), these wrap to 0, or reach the
      // address when cut to 32 bits.
      {"control offset near 2^64", Frame(kOBRIUDOp_IOCTL, Set64(ioctl, 8, ~0ull - 7))},
      {"control offset beyond 2^32", Frame(kOBRIUDOp_IOCTL, Set64(ioctl, 8, (1ull << 32) + 42))},
      {"cancel offset outside payload", Frame(kOBRIUDOp_Cancel, Set64(Bytes(32), 0, 32))},
      {"unterminated string", Frame(kOBRIUDOp_OpenChannel, Set64(Bytes(44) + "zorvaUSB://", 0, 44))},
      {"unknown operation", Frame(7, "")},
      {"oversized payload", Frame(kOBRIUDOp_Write, "", static_cast<long long>(kOBRIUDMaxPayload) + 1)},
      {"status beyond the room for strings", Frame(kOBRIUDOp_GetStatus, Bytes(36 + kOBRIUDMaxStrings + 1))},
      {"search announcing a payload", Frame(kOBRIUDOp_SearchDevice, "", 1 << 20)},
  };
}

}  // namespace looptest
