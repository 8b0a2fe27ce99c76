/* The client library's interface: the 25 entry points that local programs
 * (the print backend among them) look up by name, and the records that pass
 * through them. Every result is an OBRI_Err, 0 for success. */
#ifndef OBRI2_H
#define OBRI2_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OBRI_Err;

typedef enum { kOBRIInitMode_Default = 1 } OBRI_InitMode;

typedef enum { kOBRISearchMode_Default = 1 } OBRI_SearchMode;

/* Channel asked for when opening a channel, tested as bits. A 32-bit value
 * as it travels to the daemon. */
typedef uint32_t OBRI_OpenChChannel;
enum {
  kOBRIChannel_Label = 0x1,
  kOBRIChannel_General = 0x2,
  kOBRIChannel_Direct = 0x1000
};

typedef uint32_t OBRI_IOCTLMode;
enum {
  kOBRIIOCTLMode_StatusCommand = 1, /* used by the daemon inside itself only */
  kOBRIIOCTLMode_D4Control = 1001   /* packet-protocol control exchange */
};

typedef enum { kOBRIUDPCast_Unicast = 0, kOBRIUDPCast_Broadcast = 1 } OBRI_UDPCastType;

/* Records of the network entry points; used only through pointers. */
typedef struct OBRI_Version OBRI_Version;
typedef struct OBRI_LocalIPList OBRI_LocalIPList;
typedef struct OBRI_IPInfoList OBRI_IPInfoList;
typedef struct OBRI_IPInfo OBRI_IPInfo;

/* One found device; a singly linked list handed to the search callback and
 * valid only during the call. deviceType: 1 printer, 2 scanner;
 * connectIFType: 1 USB. */
typedef struct OBRIDeviceInfo {
  struct OBRIDeviceInfo* next;
  const char* deviceURI;
  int32_t deviceType;
  int32_t connectIFType;
  const char* deviceID;
  const char* modelName;
  const void* reserved;
  const char* serialNumber;
  uint16_t productID;
  uint8_t haveUtilityIF;
  uint8_t havePrinterIF;
  uint8_t haveScannerIF;
} OBRIDeviceInfo;

/* The three signed 32-bit values that OBRIStartSearchDevice takes. */
typedef struct OBRI_SearchParam {
  int32_t searchUSB; /* non-zero: list USB devices (the only kind offered) */
  int32_t reserved1;
  int32_t reserved2;
} OBRI_SearchParam;

/* Parameter of OBRIIOCTL with kOBRIIOCTLMode_D4Control: one exchange on the
 * device's control channel. readSize holds the capacity of readData on entry
 * and the number of reply bytes on return. */
typedef struct OBRI_D4ControlParam {
  const void* device; /* handle from OBRIOpen */
  int32_t timeoutMilliSec;
  uint32_t writeSize; /* at most 512 */
  const uint8_t* writeData;
  uint32_t readSize;
  uint8_t* readData;
} OBRI_D4ControlParam;

typedef void (*OBRI_SearchCallback)(void* context, OBRIDeviceInfo* list);

OBRI_Err OBRIInitialize(OBRI_InitMode mode, const void* param);
OBRI_Err OBRIRelease(void);
OBRI_Err OBRIStartSearchDevice(OBRI_SearchMode mode, const void* param,
                               OBRI_SearchCallback callback, void* context);
OBRI_Err OBRIStopSearchDevice(void);
OBRI_Err OBRIOpen(const char* deviceURI, const void** device);
OBRI_Err OBRIClose(const void* device);
OBRI_Err OBRIOpenChannel(const void* device, OBRI_OpenChChannel channel, const void* param,
                         const void** channelHandle, int32_t timeout);
OBRI_Err OBRICloseChannel(const void* channelHandle, int32_t timeout);
OBRI_Err OBRIWrite(const void* channelHandle, const uint8_t* data, uint64_t* size,
                   int32_t timeout);
OBRI_Err OBRIRead(const void* channelHandle, uint8_t* data, uint64_t* size, int32_t timeout);
OBRI_Err OBRIGetStatus(const void* handle, uint8_t* data, uint64_t* size, int32_t timeout);
OBRI_Err OBRIGetDeviceID(const void* handle, uint8_t* data, uint64_t* size, int32_t timeout);
OBRI_Err OBRIIOCTL(OBRI_IOCTLMode mode, void* param);
OBRI_Err OBRICancel(const void* device);
OBRI_Err OBRIGetSize(const void* handle, uint64_t* first, uint64_t* second);
OBRI_Err OBRIGetVersion(OBRI_Version* version);
OBRI_Err OBRICreateLocalIFAddrList(OBRI_LocalIPList** first, OBRI_LocalIPList** second);
OBRI_Err OBRIReleaseLocalIFAddrList(OBRI_LocalIPList* first, OBRI_LocalIPList* second);
OBRI_Err OBRICreateIPInfoListFromAddrString(const char* address, int32_t kind,
                                            OBRI_IPInfoList** list);
OBRI_Err OBRIReleaseIPInfoList(OBRI_IPInfoList* list);
OBRI_Err OBRIIPInfoToAddressString(OBRI_IPInfo* info, char* text);
OBRI_Err OBRIUDPOpen(OBRI_UDPCastType type, bool flag, const void** handle, OBRI_IPInfo* info);
OBRI_Err OBRIUDPClose(const void* handle);
OBRI_Err OBRIUDPWrite(const void* handle, const OBRI_IPInfo* info, const uint8_t* data,
                      uint64_t* size, int32_t timeout);
OBRI_Err OBRIUDPRead(const void* handle, OBRI_IPInfo* info, uint8_t* data, uint64_t* size,
                     int32_t timeout);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(OBRIDeviceInfo, deviceURI) == 8, "layout");
static_assert(offsetof(OBRIDeviceInfo, deviceType) == 16, "layout");
static_assert(offsetof(OBRIDeviceInfo, connectIFType) == 20, "layout");
static_assert(offsetof(OBRIDeviceInfo, deviceID) == 24, "layout");
static_assert(offsetof(OBRIDeviceInfo, modelName) == 32, "layout");
static_assert(offsetof(OBRIDeviceInfo, serialNumber) == 48, "layout");
static_assert(offsetof(OBRIDeviceInfo, productID) == 56, "layout");
static_assert(offsetof(OBRIDeviceInfo, haveUtilityIF) == 58, "layout");
static_assert(offsetof(OBRIDeviceInfo, havePrinterIF) == 59, "layout");
static_assert(offsetof(OBRIDeviceInfo, haveScannerIF) == 60, "layout");
#endif

#endif
