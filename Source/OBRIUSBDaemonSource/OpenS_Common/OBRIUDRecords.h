// Request and reply records of the daemon's three sockets. Every record is
// packed and little-endian; the frame header and the operation codes are the
// framing layer's (OBRIUDHeader, OBRIUDOperationTable).
//
// Strings travel inside the payload after a record's fixed part. On the wire
// each OBRIUSBDevice field is an 8-byte offset counted from the first byte of
// that device record (0: absent); once the request loop has checked and fixed
// the record up, each field is the address of its string inside the payload.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8, "records carry pointers in 8-byte fields");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian in memory");

class OBRIUDCmdBase;

// The channel asked for in an open request (bits).
typedef uint32_t OBRI_OpenChChannel;
enum : OBRI_OpenChChannel {
  kOBRIOpenCh_Label = 0x1,
  kOBRIOpenCh_General = 0x2,
  kOBRIOpenCh_Direct = 0x1000,
};

// The interface a direct handle opens: 0 and 1 printer, 2 scanner, 3 utility.
typedef uint32_t OBRI_OpenIFType;

// Control modes: 1 is the daemon's own (label status command), 1001 the
// packet-level control exchange that clients may ask for.
typedef uint32_t OBRI_IOCTLMode;
enum : OBRI_IOCTLMode {
  kOBRIIOCTL_StatusCommand = 1,
  kOBRIIOCTL_D4CTRL = 1001,
};

// Bounds of the protocol.
enum : uint32_t {
  kOBRIUDDataAreaSize = 512,                   // status, device ID, control data
  kOBRIUDMaxData = 16u * 1024u * 1024u,        // most data bytes of one write or read
  // Most bytes of the strings behind a device record: an address (at most
  // 256 bytes) and a label printer's status command and reply keys, which
  // are a few dozen bytes each.
  kOBRIUDMaxStrings = 16u * 1024u,
};

#pragma pack(push, 1)

struct OBRIUSBDevice {
  char* deviceURI;      // device address
  char* statusCommand;  // label printer's status command
  char* startKey;       // key that opens the status reply
  char* endKey;         // key that closes the status reply
};

struct OBRIUDOpenChInData {
  OBRIUSBDevice device;
  OBRI_OpenChChannel channel;
  int32_t timeout;
  OBRI_OpenIFType ifType;
  // strings follow
};

struct OBRIUDOpenChOutData {
  OBRIUDCmdBase* cmdHandle;
};

struct OBRIUDCloseChInData {
  OBRIUDCmdBase* cmdHandle;
};

struct OBRIUDWriteInData {
  OBRIUDCmdBase* cmdHandle;
  int32_t timeout;
  uint32_t writeSize;
  char data[1];  // writeSize bytes, then a zero byte the daemon ignores
};

struct OBRIUDWriteOutData {
  uint32_t writtenSize;
};

struct OBRIUDReadInData {
  OBRIUDCmdBase* cmdHandle;
  int32_t readSize;  // 0 or negative: ask for the size of a pending reply
  int32_t timeout;
};

struct OBRIUDReadOutData {
  uint32_t readSize;
  char data[1];  // readSize bytes (one zero byte for a size query)
};

struct OBRIUDGetStatusInData {
  OBRIUSBDevice device;
  int32_t timeout;
  // strings follow
};

struct OBRIUDGetDevIDInData {
  OBRIUSBDevice device;
  int32_t timeout;
  // strings follow
};

struct OBRIUDGetStatusOutData {
  uint32_t size;
  char data[kOBRIUDDataAreaSize];
};

struct OBRIUDGetDevIDOutData {
  uint32_t size;
  char data[kOBRIUDDataAreaSize];
};

struct OBRIUDCancelInData {
  OBRIUSBDevice device;
  // strings follow
};

// Block of a control request with mode 1001; its device offsets count from
// the block's first byte. In memory the command area is always 512 bytes.
struct OBRIUDD4CTRLInData {
  OBRIUSBDevice device;
  int32_t timeoutMilliSec;
  uint32_t dataSize;
  char data[kOBRIUDDataAreaSize];  // on the wire: dataSize bytes, then strings
};

struct OBRIUDIOCTLInData {
  uint32_t totalSize;
  OBRI_IOCTLMode mode;
  OBRIUDD4CTRLInData d4ctrl;
};

struct OBRIUDD4CTRLOutData {
  uint32_t readSize;
  char data[kOBRIUDDataAreaSize];
};
typedef OBRIUDD4CTRLOutData OBRIUDIOCTLOutData;

struct OBRIUDSearchDevInfo {
  uint8_t utilityIF;
  uint8_t printerIF;
  uint8_t scannerIF;
  char modelName[64];
  char deviceURI[256];
  char serial[256];
  uint16_t productID;
  char deviceID[512];
};

struct OBRIUDSearchOutData {
  uint32_t dataSize;  // bytes of device records that follow (1093 per device)
  OBRIUDSearchDevInfo devInfo[1];
};

#pragma pack(pop)

static_assert(sizeof(OBRIUSBDevice) == 32, "wire layout");
static_assert(sizeof(OBRIUDOpenChInData) == 44, "wire layout");
static_assert(offsetof(OBRIUDWriteInData, data) == 16, "wire layout");
static_assert(sizeof(OBRIUDReadInData) == 16, "wire layout");
static_assert(sizeof(OBRIUDGetStatusInData) == 36, "wire layout");
static_assert(sizeof(OBRIUDGetStatusOutData) == 516, "wire layout");
static_assert(sizeof(OBRIUDD4CTRLInData) == 552, "wire layout");
static_assert(offsetof(OBRIUDIOCTLInData, d4ctrl.data) == 48, "wire layout");
static_assert(sizeof(OBRIUDIOCTLInData) == 560, "wire layout");
static_assert(sizeof(OBRIUDD4CTRLOutData) == 516, "wire layout");
static_assert(sizeof(OBRIUDSearchDevInfo) == 1093, "wire layout");
static_assert(offsetof(OBRIUDSearchDevInfo, productID) == 579, "wire layout");
static_assert(offsetof(OBRIUDSearchOutData, devInfo) == 4, "wire layout");

// The largest payload the daemon takes: the most data of one write plus the
// largest fixed record.
enum : uint32_t { kOBRIUDMaxPayload = kOBRIUDMaxData + sizeof(OBRIUDIOCTLInData) };
