/*
 * Checks a received request's payload before any service sees it. Check takes the operation's size
 * range from SizeBounds, then applies that operation's own rule: the write count through
 * CheckWriteHead, or the device record's string offsets through UsableReferences. Fields are read
 * with memcpy, so the payload needs no alignment. Comparisons subtract from the payload size
 * instead of adding wire values to offsets, so no wire value can make a sum wrap around.
 */
#include "OBRIUDRequestRules.h"

#include <cstring>

bool OBRIUDRequestRules::UsableReferences(const char* payload, uint32_t size, uint32_t recordAt,
                                          uint32_t stringsFrom) {
  // Refuses a record that does not fit whole, or strings that start past the payload. size -
  // recordAt is formed only after recordAt <= size is known.
  if (recordAt > size || size - recordAt < sizeof(OBRIUSBDevice) || stringsFrom > size) return false;
  for (int i = 0; i < 4; ++i) {
    uint64_t v;
    // Field i of the device record sits at recordAt + 8 * i, in declaration order.
    std::memcpy(&v, payload + recordAt + i * sizeof(uint64_t), sizeof v);
    if (v == 0) continue;
    // Compare against what is left of the payload behind the record, so that
    // neither recordAt + v nor anything else is ever computed out of range.
    if (v >= size - recordAt) return false;
    uint32_t at = recordAt + static_cast<uint32_t>(v);
    // Example: in an open request the fixed part is 44 bytes, so an offset of 40 points into the
    // fixed part and is refused.
    if (at < stringsFrom) return false;  // strings follow the fixed part
    // at < size holds here, so the search covers at least one byte, and the string must end before
    // the payload does.
    if (!std::memchr(payload + at, 0, size - at)) return false;
  }
  return true;
}

bool OBRIUDRequestRules::SizeBounds(OBRIUDOperationTable operation, uint32_t& least,
                                    uint32_t& most) {
  switch (operation) {
    case kOBRIUDOp_SearchDevice:
      // A search carries no payload, so only size 0 passes.
      least = most = 0;
      return true;
    case kOBRIUDOp_OpenChannel:
      least = sizeof(OBRIUDOpenChInData);
      most = least + kOBRIUDMaxStrings;
      return true;
    case kOBRIUDOp_CloseChannel:
      least = most = sizeof(OBRIUDCloseChInData);
      return true;
    case kOBRIUDOp_Write:
      // The data, and the zero byte a client appends.
      least = sizeof(OBRIUDWriteInData);
      // The 16-byte head, at most 16 MiB of data and the zero byte: 16 + 16777216 + 1 = 16777233.
      most = offsetof(OBRIUDWriteInData, data) + kOBRIUDMaxData + 1;
      return true;
    case kOBRIUDOp_Read:
      least = most = sizeof(OBRIUDReadInData);
      return true;
    case kOBRIUDOp_GetStatus:
    case kOBRIUDOp_GetDeviceID:
      least = sizeof(OBRIUDGetStatusInData);
      most = least + kOBRIUDMaxStrings;
      return true;
    case kOBRIUDOp_Cancel:
      least = sizeof(OBRIUDCancelInData);
      most = least + kOBRIUDMaxStrings;
      return true;
    case kOBRIUDOp_IOCTL:
      // A command count above the data area still reaches the services,
      // which refuse it with an answer.
      least = offsetof(OBRIUDIOCTLInData, d4ctrl);
      most = sizeof(OBRIUDIOCTLInData) + kOBRIUDMaxStrings;
      return true;
    default:
      return false;
  }
}

OBRI_Err OBRIUDRequestRules::CheckWriteHead(const OBRIUDWriteInData& head, uint32_t size) {
  if (size < sizeof(OBRIUDWriteInData)) return kOBRIErr_Other;
  return head.writeSize <= size - offsetof(OBRIUDWriteInData, data) ? 0 : kOBRIErr_Other;
}

OBRI_Err OBRIUDRequestRules::Check(OBRIUDOperationTable operation, const char* payload,
                                   uint32_t size) {
  // A nonzero size with no buffer is refused before anything is read.
  if (size && !payload) return kOBRIErr_Other;
  const OBRI_Err broken = kOBRIErr_Other;
  uint32_t least = 0, most = 0;
  if (!SizeBounds(operation, least, most)) return kOBRIErr_NotSupported;
  // From here size >= least, which keeps the fixed-part reads below in range. For a write, least
  // is 17 bytes, enough for the 16-byte copy.
  if (size < least || size > most) return broken;
  switch (operation) {
    case kOBRIUDOp_OpenChannel:
      return UsableReferences(payload, size, 0, sizeof(OBRIUDOpenChInData)) ? 0 : broken;
    case kOBRIUDOp_Write: {
      OBRIUDWriteInData head;
      std::memcpy(&head, payload, offsetof(OBRIUDWriteInData, data));
      return CheckWriteHead(head, size);
    }
    case kOBRIUDOp_GetStatus:
    case kOBRIUDOp_GetDeviceID:
      return UsableReferences(payload, size, 0, sizeof(OBRIUDGetStatusInData)) ? 0 : broken;
    case kOBRIUDOp_Cancel:
      // Checked like a status request: the device record, strings behind it.
      return UsableReferences(payload, size, 0, sizeof(OBRIUDCancelInData)) ? 0 : broken;
    case kOBRIUDOp_IOCTL: {
      const uint32_t fixed = offsetof(OBRIUDIOCTLInData, d4ctrl.data);
      uint32_t mode;
      std::memcpy(&mode, payload + offsetof(OBRIUDIOCTLInData, mode), sizeof mode);
      // Other modes pass on the size bounds alone.
      if (mode != kOBRIIOCTL_D4CTRL) return 0;
      // fixed is 48. A shorter mode-1001 request is refused before the count at offset 44 is read.
      if (size < fixed) return broken;
      uint32_t count;
      std::memcpy(&count, payload + offsetof(OBRIUDIOCTLInData, d4ctrl.dataSize), sizeof count);
      // Example: with size 60 and count 12 the strings start at 60, so every reference must be 0.
      if (count > size - fixed) return broken;
      // The offsets count from the d4ctrl block at payload offset 8. The strings start after the
      // count's command bytes, not after the 512-byte area.
      return UsableReferences(payload, size, offsetof(OBRIUDIOCTLInData, d4ctrl), fixed + count)
                 ? 0
                 : broken;
    }
    // Close, read and search requests have fixed sizes, so passing the bounds is enough.
    default:  // the size alone decides
      return 0;
  }
}
