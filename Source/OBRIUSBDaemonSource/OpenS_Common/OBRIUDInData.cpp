/*
 * Converts device records between the form with four string pointers and the form whose pointer
 * slots hold offsets counted from the record. ReviseDeviceOffset turns received offsets back into
 * addresses. A client fills an OBRIUDInData through its setters, then Encode sizes, allocates and
 * fills one block for the operation, and SetDeviceParam places the strings after the fixed part
 * and stores their offsets there.
 */
#include "OBRIUDInData.h"

#include "Primitives/LocalAlloc.h"

#include <cstring>

namespace {

// memcpy reads the 8-byte offset out of a pointer slot without assuming that slot's alignment or
// type.
uint64_t ReadOffset(const char* field) {
  uint64_t v;
  std::memcpy(&v, field, sizeof v);
  return v;
}

}  // namespace

void OBRIUDInData::ReviseDeviceOffset(OBRIUSBDevice* record, OBRIUDOperationTable) {
  if (!record) return;
  char* base = reinterpret_cast<char*>(record);
  // Slots are visited in the order SetDeviceParam writes them (deviceURI, statusCommand, startKey,
  // endKey). Offset 0 means an absent string and becomes null; an offset of 64 becomes record +
  // 64.
  for (int i = 0; i < 4; ++i) {
    char* field = base + i * sizeof(char*);
    uint64_t v = ReadOffset(field);
    char* address = v ? base + v : nullptr;
    std::memcpy(field, &address, sizeof address);
  }
}

void OBRIUDInData::ReviseDeviceOffsetIOCTL(OBRIUDIOCTLInData* request) {
  // Only this mode carries a device record, so any other request is left untouched.
  if (!request || request->mode != kOBRIIOCTL_D4CTRL) return;
  ReviseDeviceOffset(&request->d4ctrl.device, kOBRIUDOp_IOCTL);
}

OBRIUDInData::OBRIUDInData(OBRIUDOperationTable operation)
    : mOperation(operation), mDevice(), mChannel(0), mCmdHandle(nullptr), mTimeout(0),
      mWriteBuffer(nullptr), mWriteSize(0), mReadSize(0), mIOCTLMode(0), mOpenIFType(0) {}

OBRIUDInData::~OBRIUDInData() {}

void OBRIUDInData::SetDevice(const OBRIUSBDevice& device) { mDevice = device; }
void OBRIUDInData::SetChannel(OBRI_OpenChChannel channel) { mChannel = channel; }
void OBRIUDInData::SetTimeout(int timeoutMs) { mTimeout = timeoutMs; }
void OBRIUDInData::SetCMDHandle(OBRIUDCmdBase* cmdHandle) { mCmdHandle = cmdHandle; }
void OBRIUDInData::SetWriteBuffer(const char* data, unsigned int size) {
  mWriteBuffer = data;
  mWriteSize = size;
}
void OBRIUDInData::SetReadSize(int readSize) { mReadSize = readSize; }
void OBRIUDInData::SetIOCTLMode(OBRI_IOCTLMode mode) { mIOCTLMode = mode; }
void OBRIUDInData::SetOpenIFType(OBRI_OpenIFType ifType) { mOpenIFType = ifType; }

// Each present string counts its terminator, so deviceURI "usb" with the other three null gives 4.
unsigned int OBRIUDInData::GetDeviceParamSize() {
  unsigned int size = 0;
  const char* strings[4] = {mDevice.deviceURI, mDevice.statusCommand, mDevice.startKey, mDevice.endKey};
  for (const char* s : strings)
    if (s) size += std::strlen(s) + 1;
  return size;
}

void OBRIUDInData::SetDeviceParam(OBRIUSBDevice* record, unsigned int start) {
  // Zeroing leaves absent strings at offset 0, which ReviseDeviceOffset turns into null.
  std::memset(record, 0, sizeof *record);
  char* base = reinterpret_cast<char*>(record);
  char* strings[4] = {mDevice.deviceURI, mDevice.statusCommand, mDevice.startKey, mDevice.endKey};
  uint64_t at = start;
  for (int i = 0; i < 4; ++i) {
    if (!strings[i]) continue;
    size_t length = std::strlen(strings[i]) + 1;
    std::memcpy(base + at, strings[i], length);
    // With start 40 and deviceURI "ab", slot 0 gets 40 and the next present string goes at 43.
    std::memcpy(base + i * sizeof(char*), &at, sizeof at);
    at += length;
  }
}

// Lays the request out in one zero-filled block; the tables of the request
// protocol give each layout.
char* OBRIUDInData::Encode(unsigned int* size) {
  if (size) *size = 0;
  // Sizes are summed in 64 bits, so adding mWriteSize cannot wrap before the kOBRIUDMaxPayload
  // check.
  uint64_t strings = GetDeviceParamSize();
  uint64_t total = 0;
  switch (mOperation) {
    case kOBRIUDOp_OpenChannel: total = sizeof(OBRIUDOpenChInData) + strings; break;
    case kOBRIUDOp_Write: total = offsetof(OBRIUDWriteInData, data) + uint64_t(mWriteSize) + 1; break;
    case kOBRIUDOp_Read: total = sizeof(OBRIUDReadInData); break;
    case kOBRIUDOp_GetStatus: total = sizeof(OBRIUDGetStatusInData) + strings; break;
    case kOBRIUDOp_GetDeviceID: total = sizeof(OBRIUDGetDevIDInData) + strings; break;
    case kOBRIUDOp_Cancel: total = sizeof(OBRIUDCancelInData) + strings; break;
    case kOBRIUDOp_IOCTL:
      // Only this mode is built; other modes return null with *size already 0.
      if (mIOCTLMode != kOBRIIOCTL_D4CTRL) return nullptr;
      total = offsetof(OBRIUDIOCTLInData, d4ctrl.data) + uint64_t(mWriteSize) + strings;
      break;
    default: return nullptr;
  }
  if (total > kOBRIUDMaxPayload) return nullptr;
  // A nonzero size without a buffer is refused before anything is allocated.
  if ((mOperation == kOBRIUDOp_Write || mOperation == kOBRIUDOp_IOCTL) && mWriteSize && !mWriteBuffer)
    return nullptr;
  char* out = static_cast<char*>(LocalAlloc(0, static_cast<unsigned int>(total)));
  if (!out) return nullptr;

  switch (mOperation) {
    case kOBRIUDOp_OpenChannel: {
      auto* r = reinterpret_cast<OBRIUDOpenChInData*>(out);
      SetDeviceParam(&r->device, sizeof *r);
      r->channel = mChannel;
      r->timeout = mTimeout;
      r->ifType = mOpenIFType;
      break;
    }
    case kOBRIUDOp_Write: {
      auto* r = reinterpret_cast<OBRIUDWriteInData*>(out);
      r->cmdHandle = mCmdHandle;
      r->timeout = mTimeout;
      r->writeSize = mWriteSize;
      if (mWriteSize) std::memcpy(r->data, mWriteBuffer, mWriteSize);
      break;
    }
    case kOBRIUDOp_Read: {
      auto* r = reinterpret_cast<OBRIUDReadInData*>(out);
      r->cmdHandle = mCmdHandle;
      r->readSize = mReadSize;
      r->timeout = mTimeout;
      break;
    }
    case kOBRIUDOp_GetStatus:
    case kOBRIUDOp_GetDeviceID: {
      // GetDeviceID is written through the GetStatus layout, although its total used
      // sizeof(OBRIUDGetDevIDInData).
      auto* r = reinterpret_cast<OBRIUDGetStatusInData*>(out);
      SetDeviceParam(&r->device, sizeof *r);
      r->timeout = mTimeout;
      break;
    }
    case kOBRIUDOp_Cancel:
      // The Cancel block starts with the device record, and its strings go after the whole Cancel
      // record.
      SetDeviceParam(reinterpret_cast<OBRIUSBDevice*>(out), sizeof(OBRIUDCancelInData));
      break;
    case kOBRIUDOp_IOCTL: {
      auto* r = reinterpret_cast<OBRIUDIOCTLInData*>(out);
      const unsigned int fixed = offsetof(OBRIUDIOCTLInData, d4ctrl.data);
      // totalSize holds the whole block length, command bytes and strings included.
      r->totalSize = static_cast<uint32_t>(total);
      r->mode = mIOCTLMode;
      // The block is shorter than its in-memory form: write its fields in place.
      std::memcpy(out + offsetof(OBRIUDIOCTLInData, d4ctrl.timeoutMilliSec), &mTimeout, 4);
      std::memcpy(out + offsetof(OBRIUDIOCTLInData, d4ctrl.dataSize), &mWriteSize, 4);
      if (mWriteSize) std::memcpy(out + fixed, mWriteBuffer, mWriteSize);
      // Strings follow the command bytes; offsets count from the block.
      SetDeviceParam(&r->d4ctrl.device, fixed - offsetof(OBRIUDIOCTLInData, d4ctrl) + mWriteSize);
      break;
    }
    default: break;
  }
  // The length is reported only on success, so every null return leaves it at 0.
  if (size) *size = static_cast<unsigned int>(total);
  return out;
}
