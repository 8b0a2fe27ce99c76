/*
 * Binds the client library at run time. load opens it with dlopen and fills one function pointer
 * per entry of OBRI_ENTRY_POINTS, looked up by its exported name. Each OBRI_ wrapper forwards to
 * its pointer, or returns kOBRIErr_OpenMode while that pointer is null. The library handle and the
 * pointers are the only state, and every wrapper shares it. load must succeed before a wrapper
 * does real work, and unload resets everything so a later load starts from nothing bound.
 */
#include "OBRILibBinding.h"

#include <dlfcn.h>

#include "OBRIErr.h"

namespace {

// The dlopen handle, null while no library is open.
void* g_obrilib = nullptr;

// One pointer per entry point, of the entry point's own type; null while
// unbound.
#define OBRI_DECLARE_POINTER(name) decltype(&OBRI##name) gp_OBRI_##name = nullptr;
// Expands to 25 pointer definitions, for example gp_OBRI_Write of type decltype(&OBRIWrite).
OBRI_ENTRY_POINTS(OBRI_DECLARE_POINTER)

// Looks up one entry point; the pointer is null when it is missing.
template <typename Function>
bool _dlsym(Function& function, const char* name) {
  // dlsym returns void*; the cast gives the result the pointer's own type, so calls through it
  // need no further casts.
  function = reinterpret_cast<Function>(dlsym(g_obrilib, name));
  return function != nullptr;
}

}  // namespace

// Binds in the order of the table above; the first missing name stops it.
bool load(const char* path) {
  // RTLD_LAZY defers resolving the library's own function references until they are first called.
  g_obrilib = dlopen(path, RTLD_LAZY);
  bool bound = g_obrilib != nullptr;
// The && short-circuit skips each lookup after the first miss, leaving later pointers null: if
// Cancel were missing, GetSize through UDPRead would never be looked up.
#define OBRI_BIND(name) bound = bound && _dlsym(gp_OBRI_##name, "OBRI" #name);
  OBRI_ENTRY_POINTS(OBRI_BIND)
  if (!bound) unload();
  return bound;
}

void unload() {
  if (g_obrilib != nullptr) {
    // Nulling the handle makes a second unload do nothing to the library.
    dlclose(g_obrilib);
    g_obrilib = nullptr;
  }
// Pointers are cleared even when no library was open, so after any unload every wrapper answers
// kOBRIErr_OpenMode.
#define OBRI_UNBIND(name) gp_OBRI_##name = nullptr;
  OBRI_ENTRY_POINTS(OBRI_UNBIND)
}

// Every wrapper passes its arguments on unchanged, or answers -10 unbound.
#define OBRI_CALL(name, ...) \
  (gp_OBRI_##name != nullptr ? gp_OBRI_##name(__VA_ARGS__) : kOBRIErr_OpenMode)

OBRI_Err OBRI_Initialize(OBRI_InitMode mode, const void* param) {
  return OBRI_CALL(Initialize, mode, param);
}
OBRI_Err OBRI_Release() { return OBRI_CALL(Release); }
OBRI_Err OBRI_StartSearchDevice(OBRI_SearchMode mode, const void* param,
                                OBRI_SearchCallback callback, void* context) {
  return OBRI_CALL(StartSearchDevice, mode, param, callback, context);
}
OBRI_Err OBRI_StopSearchDevice() { return OBRI_CALL(StopSearchDevice); }
OBRI_Err OBRI_Open(const char* deviceURI, const void** device) {
  return OBRI_CALL(Open, deviceURI, device);
}
OBRI_Err OBRI_Close(const void* device) { return OBRI_CALL(Close, device); }
OBRI_Err OBRI_OpenChannel(const void* device, OBRI_OpenChChannel channel, const void* param,
                          const void** channelHandle, int32_t timeout) {
  return OBRI_CALL(OpenChannel, device, channel, param, channelHandle, timeout);
}
OBRI_Err OBRI_CloseChannel(const void* channelHandle, int32_t timeout) {
  return OBRI_CALL(CloseChannel, channelHandle, timeout);
}
OBRI_Err OBRI_Write(const void* channelHandle, const uint8_t* data, uint64_t* size,
                    int32_t timeout) {
  return OBRI_CALL(Write, channelHandle, data, size, timeout);
}
OBRI_Err OBRI_Read(const void* channelHandle, uint8_t* data, uint64_t* size, int32_t timeout) {
  return OBRI_CALL(Read, channelHandle, data, size, timeout);
}
OBRI_Err OBRI_GetStatus(const void* handle, uint8_t* data, uint64_t* size, int32_t timeout) {
  return OBRI_CALL(GetStatus, handle, data, size, timeout);
}
OBRI_Err OBRI_GetDeviceID(const void* handle, uint8_t* data, uint64_t* size, int32_t timeout) {
  return OBRI_CALL(GetDeviceID, handle, data, size, timeout);
}
OBRI_Err OBRI_IOCTL(OBRI_IOCTLMode mode, void* param) { return OBRI_CALL(IOCTL, mode, param); }
// The cancel monitor calls this; while unbound it only returns kOBRIErr_OpenMode and cancels
// nothing.
OBRI_Err OBRI_Cancel(const void* device) { return OBRI_CALL(Cancel, device); }
OBRI_Err OBRI_GetSize(const void* handle, uint64_t* first, uint64_t* second) {
  return OBRI_CALL(GetSize, handle, first, second);
}
OBRI_Err OBRI_GetVersion(OBRI_Version* version) { return OBRI_CALL(GetVersion, version); }
OBRI_Err OBRI_CreateLocalIFAddrList(OBRI_LocalIPList** first, OBRI_LocalIPList** second) {
  return OBRI_CALL(CreateLocalIFAddrList, first, second);
}
OBRI_Err OBRI_ReleaseLocalIFAddrList(OBRI_LocalIPList* first, OBRI_LocalIPList* second) {
  return OBRI_CALL(ReleaseLocalIFAddrList, first, second);
}
OBRI_Err OBRI_CreateIPInfoListFromAddrString(const char* address, int32_t kind,
                                             OBRI_IPInfoList** list) {
  return OBRI_CALL(CreateIPInfoListFromAddrString, address, kind, list);
}
OBRI_Err OBRI_ReleaseIPInfoList(OBRI_IPInfoList* list) {
  return OBRI_CALL(ReleaseIPInfoList, list);
}
// The text is emptied first, so a caller never reads a stale address.
OBRI_Err OBRI_IPInfoToAddressString(OBRI_IPInfo* info, char* text) {
  // With a null text nothing is emptied here, and the null is still passed on to the library.
  if (text != nullptr) text[0] = '\0';
  return OBRI_CALL(IPInfoToAddressString, info, text);
}
OBRI_Err OBRI_UDPOpen(OBRI_UDPCastType type, bool flag, const void** handle, OBRI_IPInfo* info) {
  return OBRI_CALL(UDPOpen, type, flag, handle, info);
}
OBRI_Err OBRI_UDPClose(const void* handle) { return OBRI_CALL(UDPClose, handle); }
OBRI_Err OBRI_UDPWrite(const void* handle, const OBRI_IPInfo* info, const uint8_t* data,
                       uint64_t* size, int32_t timeout) {
  return OBRI_CALL(UDPWrite, handle, info, data, size, timeout);
}
OBRI_Err OBRI_UDPRead(const void* handle, OBRI_IPInfo* info, uint8_t* data, uint64_t* size,
                      int32_t timeout) {
  return OBRI_CALL(UDPRead, handle, info, data, size, timeout);
}
