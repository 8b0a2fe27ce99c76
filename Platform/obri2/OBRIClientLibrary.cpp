// The library's 25 entry points. Those that reach USB devices speak the
// daemon's socket protocol through the client classes; the network entry
// points are not offered here (-1). Handles given out are kept in one table,
// so a handle that was never given out, or is closed, is refused rather than
// used.
#include <cstring>
#include <mutex>
#include <set>

#include "OBRIClientChannel.h"
#include "OBRIClientDevice.h"
#include "OBRIClientSearch.h"
#include "OBRIErr.h"
#include "obri2.h"

#define OBRI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;  // guards the state below, never held across a request
bool g_initialized = false;
std::set<const OBRIClientDevice*> g_devices;
std::set<const OBRIClientChannel*> g_channels;
OBRIClientSearch g_search;

// The object behind a handle given out and not yet closed, else null.
template <typename T>
T* Find(const std::set<const T*>& handles, const void* handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto found = handles.find(static_cast<const T*>(handle));
  return found == handles.end() ? nullptr : const_cast<T*>(*found);
}

// As Find, and drops the handle in the same step, so that two closes of one
// handle cannot both delete its object.
template <typename T>
T* Take(std::set<const T*>& handles, const void* handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto found = handles.find(static_cast<const T*>(handle));
  if (found == handles.end()) return nullptr;
  T* taken = const_cast<T*>(*found);
  handles.erase(found);
  return taken;
}

bool Initialized() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_initialized;
}

// Unloading the library must not leave a thread running in its code.
__attribute__((destructor)) void StopOnUnload() { g_search.Stop(); }

}  // namespace

OBRI_EXPORT OBRI_Err OBRIInitialize(OBRI_InitMode, const void*) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_initialized = true;
  return 0;
}

// Ends the search (joining its thread) and closes what the caller left open.
OBRI_EXPORT OBRI_Err OBRIRelease(void) {
  g_search.Stop();
  std::set<const OBRIClientChannel*> channels;
  std::set<const OBRIClientDevice*> devices;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    channels.swap(g_channels);
    devices.swap(g_devices);
    g_initialized = false;
  }
  for (const OBRIClientChannel* channel : channels) {
    const_cast<OBRIClientChannel*>(channel)->Close(-1);
    delete channel;
  }
  for (const OBRIClientDevice* device : devices) delete device;
  return 0;
}

OBRI_EXPORT OBRI_Err OBRIStartSearchDevice(OBRI_SearchMode, const void* param,
                                           OBRI_SearchCallback callback, void* context) {
  if (!Initialized() || callback == nullptr) return kOBRIErr_InvalidParam;
  const OBRI_SearchParam* search = static_cast<const OBRI_SearchParam*>(param);
  return g_search.Start(search == nullptr || search->searchUSB != 0, callback, context);
}

OBRI_EXPORT OBRI_Err OBRIStopSearchDevice(void) {
  g_search.Stop();
  return 0;
}

OBRI_EXPORT OBRI_Err OBRIOpen(const char* address, const void** device) {
  if (!Initialized() || address == nullptr || device == nullptr) return kOBRIErr_InvalidParam;
  *device = nullptr;
  size_t length = strnlen(address, OBRIClientDevice::kMaxAddress + 1);
  if (length == 0 || length > OBRIClientDevice::kMaxAddress) return kOBRIErr_InvalidParam;
  OBRIClientDevice* opened = new OBRIClientDevice(address);
  std::lock_guard<std::mutex> lock(g_lock);
  g_devices.insert(opened);
  *device = opened;
  return 0;
}

OBRI_EXPORT OBRI_Err OBRIClose(const void* handle) {
  OBRIClientDevice* device = Take(g_devices, handle);
  if (device == nullptr) return kOBRIErr_InvalidParam;
  delete device;
  return 0;
}

OBRI_EXPORT OBRI_Err OBRIOpenChannel(const void* handle, OBRI_OpenChChannel channel, const void*,
                                     const void** channelHandle, int32_t timeout) {
  OBRIClientDevice* device = Find(g_devices, handle);
  if (device == nullptr || channelHandle == nullptr) return kOBRIErr_InvalidParam;
  *channelHandle = nullptr;
  OBRIClientChannel* opened = nullptr;
  OBRI_Err err = device->OpenChannel(channel, timeout, &opened);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(g_lock);
  g_channels.insert(opened);
  *channelHandle = opened;
  return 0;
}

OBRI_EXPORT OBRI_Err OBRICloseChannel(const void* handle, int32_t timeout) {
  OBRIClientChannel* channel = Take(g_channels, handle);
  if (channel == nullptr) return kOBRIErr_InvalidParam;
  OBRI_Err err = channel->Close(timeout);
  delete channel;
  return err;
}

OBRI_EXPORT OBRI_Err OBRIWrite(const void* handle, const uint8_t* data, uint64_t* size,
                               int32_t timeout) {
  OBRIClientChannel* channel = Find(g_channels, handle);
  if (channel == nullptr) return kOBRIErr_InvalidParam;
  return channel->Write(data, size, timeout);
}

OBRI_EXPORT OBRI_Err OBRIRead(const void* handle, uint8_t* data, uint64_t* size,
                              int32_t timeout) {
  OBRIClientChannel* channel = Find(g_channels, handle);
  if (channel == nullptr) return kOBRIErr_InvalidParam;
  return channel->Read(data, size, timeout);
}

OBRI_EXPORT OBRI_Err OBRIGetStatus(const void* handle, uint8_t* data, uint64_t* size,
                                   int32_t timeout) {
  OBRIClientDevice* device = Find(g_devices, handle);
  if (device == nullptr || data == nullptr || size == nullptr) return kOBRIErr_InvalidParam;
  return device->GetStatus(data, size, timeout);
}

OBRI_EXPORT OBRI_Err OBRIGetDeviceID(const void* handle, uint8_t* data, uint64_t* size,
                                     int32_t timeout) {
  OBRIClientDevice* device = Find(g_devices, handle);
  if (device == nullptr || data == nullptr || size == nullptr) return kOBRIErr_InvalidParam;
  return device->GetDeviceID(data, size, timeout);
}

OBRI_EXPORT OBRI_Err OBRIIOCTL(OBRI_IOCTLMode mode, void* param) {
  // Mode 1 belongs to the daemon itself; clients may ask for 1001 only.
  if (mode != kOBRIIOCTLMode_D4Control || param == nullptr) return kOBRIErr_InvalidParam;
  OBRI_D4ControlParam* control = static_cast<OBRI_D4ControlParam*>(param);
  OBRIClientDevice* device = Find(g_devices, control->device);
  if (device == nullptr || (control->writeSize > 0 && control->writeData == nullptr) ||
      (control->readSize > 0 && control->readData == nullptr))
    return kOBRIErr_InvalidParam;
  return device->Control(control->timeoutMilliSec, control->writeData, control->writeSize,
                         control->readData, &control->readSize);
}

// Called from another thread while a write runs: it uses a connection of
// its own and only the device's address.
OBRI_EXPORT OBRI_Err OBRICancel(const void* handle) {
  OBRIClientDevice* device = Find(g_devices, handle);
  if (device == nullptr) return kOBRIErr_InvalidParam;
  return device->Cancel();
}

// Not offered by this library: sizes, version and the network entry points.
OBRI_EXPORT OBRI_Err OBRIGetSize(const void*, uint64_t*, uint64_t*) { return -1; }
OBRI_EXPORT OBRI_Err OBRIGetVersion(OBRI_Version*) { return -1; }
OBRI_EXPORT OBRI_Err OBRICreateLocalIFAddrList(OBRI_LocalIPList**, OBRI_LocalIPList**) {
  return -1;
}
OBRI_EXPORT OBRI_Err OBRIReleaseLocalIFAddrList(OBRI_LocalIPList*, OBRI_LocalIPList*) {
  return -1;
}
OBRI_EXPORT OBRI_Err OBRICreateIPInfoListFromAddrString(const char*, int32_t, OBRI_IPInfoList**) {
  return -1;
}
OBRI_EXPORT OBRI_Err OBRIReleaseIPInfoList(OBRI_IPInfoList*) { return -1; }
OBRI_EXPORT OBRI_Err OBRIIPInfoToAddressString(OBRI_IPInfo*, char*) { return -1; }
OBRI_EXPORT OBRI_Err OBRIUDPOpen(OBRI_UDPCastType, bool, const void**, OBRI_IPInfo*) {
  return -1;
}
OBRI_EXPORT OBRI_Err OBRIUDPClose(const void*) { return -1; }
OBRI_EXPORT OBRI_Err OBRIUDPWrite(const void*, const OBRI_IPInfo*, const uint8_t*, uint64_t*,
                                  int32_t) {
  return -1;
}
OBRI_EXPORT OBRI_Err OBRIUDPRead(const void*, OBRI_IPInfo*, uint8_t*, uint64_t*, int32_t) {
  return -1;
}
