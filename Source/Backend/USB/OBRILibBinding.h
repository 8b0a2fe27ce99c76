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

// The library's entry points, as the suffix after "OBRI" in obri2.h.
#define OBRI_ENTRY_POINTS(X)                                                            \
  X(Initialize) X(Release) X(StartSearchDevice) X(StopSearchDevice) X(Open) X(Close)     \
  X(OpenChannel) X(CloseChannel) X(Write) X(Read) X(GetStatus) X(GetDeviceID) X(IOCTL) \
  X(Cancel) X(GetSize) X(GetVersion) X(CreateLocalIFAddrList) X(ReleaseLocalIFAddrList) \
  X(CreateIPInfoListFromAddrString) X(ReleaseIPInfoList) X(IPInfoToAddressString)      \
  X(UDPOpen) X(UDPClose) X(UDPWrite) X(UDPRead)

// One wrapper per entry point, OBRI_<name>, of the same type as the library's
// OBRI<name>.
#define OBRI_DECLARE_WRAPPER(name) decltype(OBRI##name) OBRI_##name;
OBRI_ENTRY_POINTS(OBRI_DECLARE_WRAPPER)
#undef OBRI_DECLARE_WRAPPER
