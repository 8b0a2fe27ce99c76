// OBRIUDRequestRules: the wire-level checks that a received request passes
// before any service sees it: each operation's size rule and every string
// reference of its device record.
#pragma once
#include "OBRIErr.h"
#include "OBRIUDRecords.h"
#include "Socket/OBRIUDOperationTable.h"

class OBRIUDRequestRules {
 public:
  // 0 when the payload of `size` bytes is a well-formed request of
  // `operation`, -99 when a size or reference rule fails, -1 for a value that
  // is not an operation.
  static OBRI_Err Check(OBRIUDOperationTable operation, const char* payload, uint32_t size);

  // The least and the most payload bytes a request of `operation` can have,
  // known from the frame header alone, so that a size no request has is
  // refused before anything is reserved for it. False for a value that is
  // not an operation.
  static bool SizeBounds(OBRIUDOperationTable operation, uint32_t& least, uint32_t& most);

  // The write rule, from the fixed part before the data alone: the byte
  // count fits a payload of `size` bytes.
  static OBRI_Err CheckWriteHead(const OBRIUDWriteInData& head, uint32_t size);

  // Whether the four references of the device record at payload offset
  // `recordAt` are usable: each is 0 (absent), or points at or past
  // `stringsFrom` (counted from the payload) and below `size`, with a zero
  // byte following it inside the payload. No sum here can wrap around.
  static bool UsableReferences(const char* payload, uint32_t size, uint32_t recordAt,
                               uint32_t stringsFrom);
};
