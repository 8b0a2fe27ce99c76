// Run-time binding of the client library: load() opens it and looks up its 25
// entry points; the OBRI_ wrappers call them, or answer -10 while unbound.
#pragma once
#include "obri2.h"

// Where the client library is installed.
#define OBRI_CLIENT_LIBRARY_PATH "/opt/zorva/lantrel/obri2.so"

// True when the library was loaded and all 25 entry points were found; on
// failure nothing stays bound.
bool load(const char* path);
// Unbinds every entry point and closes the library.
void unload();

OBRI_Err OBRI_Initialize(OBRI_InitMode mode, const void* param);
OBRI_Err OBRI_Release();
OBRI_Err OBRI_StartSearchDevice(OBRI_SearchMode mode, const void* param,
                                OBRI_SearchCallback callback, void* context);
OBRI_Err OBRI_StopSearchDevice();
OBRI_Err OBRI_Open(const char* deviceURI, const void** device);
OBRI_Err OBRI_Close(const void* device);
OBRI_Err OBRI_OpenChannel(const void* device, OBRI_OpenChChannel channel, const void* param,
                          const void** channelHandle, int32_t timeout);
OBRI_Err OBRI_CloseChannel(const void* channelHandle, int32_t timeout);
OBRI_Err OBRI_Write(const void* channelHandle, const uint8_t* data, uint64_t* size,
                    int32_t timeout);
OBRI_Err OBRI_Read(const void* channelHandle, uint8_t* data, uint64_t* size, int32_t timeout);
OBRI_Err OBRI_GetStatus(const void* handle, uint8_t* data, uint64_t* size, int32_t timeout);
OBRI_Err OBRI_GetDeviceID(const void* handle, uint8_t* data, uint64_t* size, int32_t timeout);
OBRI_Err OBRI_IOCTL(OBRI_IOCTLMode mode, void* param);
OBRI_Err OBRI_Cancel(const void* device);
OBRI_Err OBRI_GetSize(const void* handle, uint64_t* first, uint64_t* second);
OBRI_Err OBRI_GetVersion(OBRI_Version* version);
OBRI_Err OBRI_CreateLocalIFAddrList(OBRI_LocalIPList** first, OBRI_LocalIPList** second);
OBRI_Err OBRI_ReleaseLocalIFAddrList(OBRI_LocalIPList* first, OBRI_LocalIPList* second);
OBRI_Err OBRI_CreateIPInfoListFromAddrString(const char* address, int32_t kind,
                                             OBRI_IPInfoList** list);
OBRI_Err OBRI_ReleaseIPInfoList(OBRI_IPInfoList* list);
OBRI_Err OBRI_IPInfoToAddressString(OBRI_IPInfo* info, char* text);
OBRI_Err OBRI_UDPOpen(OBRI_UDPCastType type, bool flag, const void** handle, OBRI_IPInfo* info);
OBRI_Err OBRI_UDPClose(const void* handle);
OBRI_Err OBRI_UDPWrite(const void* handle, const OBRI_IPInfo* info, const uint8_t* data,
                       uint64_t* size, int32_t timeout);
OBRI_Err OBRI_UDPRead(const void* handle, OBRI_IPInfo* info, uint8_t* data, uint64_t* size,
                      int32_t timeout);
