/*
 * Turns an OBRIUDHeader into its 10 wire bytes and back: dataSize fills bytes 0 to 3, operation
 * bytes 4 and 5, and err bytes 6 to 9, each with its lowest byte first.
 */
#include "Socket/OBRIUDHeader.h"

// Byte by byte, so the wire stays little-endian whatever the host order.
void OBRIUDHeaderEncode(const OBRIUDHeader& header, unsigned char* out) {
  uint32_t size = header.dataSize;
  uint16_t operation = header.operation;
  uint32_t err = static_cast<uint32_t>(header.err);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(size >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<unsigned char>(operation >> (8 * i));
  for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<unsigned char>(err >> (8 * i));
}

OBRIUDHeader OBRIUDHeaderDecode(const unsigned char* in) {
  uint32_t size = 0;
  uint16_t operation = 0;
  uint32_t err = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(in[i]) << (8 * i);
  for (int i = 0; i < 2; ++i) operation |= static_cast<uint16_t>(in[4 + i] << (8 * i));
  for (int i = 0; i < 4; ++i) err |= static_cast<uint32_t>(in[6 + i]) << (8 * i);
  OBRIUDHeader header;
  header.dataSize = size;
  header.operation = operation;
  // err travels as its unsigned bit pattern and is cast back here, so a negative result such as
  // -99 survives the round trip unchanged.
  header.err = static_cast<int32_t>(err);
  return header;
}
