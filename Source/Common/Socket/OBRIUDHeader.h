// The 10-byte frame header of every socket message, packed and
// little-endian on the wire.
#pragma once
#include "OBRIErr.h"

#include <cstdint>

#pragma pack(push, 1)
struct OBRIUDHeader {
  uint32_t dataSize;   // payload bytes that follow the header
  uint16_t operation;  // an OBRIUDOperationTable value
  int32_t err;         // the result in a reply; not read in a request
};
#pragma pack(pop)

static_assert(sizeof(OBRIUDHeader) == 10, "the frame header is 10 bytes");

const unsigned int kOBRIUDHeaderSize = sizeof(OBRIUDHeader);

// Writes `header` as its 10 wire bytes, and reads it back.
void OBRIUDHeaderEncode(const OBRIUDHeader& header, unsigned char* out);
OBRIUDHeader OBRIUDHeaderDecode(const unsigned char* in);
