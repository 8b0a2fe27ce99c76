// A client library whose behaviour each test scripts through environment
// variables, for running the backend without the daemon. Every call appends
// one line to the call log (SCRIPT_LOG) so tests can check order and values.
//
//   SCRIPT_INIT, SCRIPT_OPEN, SCRIPT_SEARCH   results of those calls (0)
//   SCRIPT_CHANNEL    results of successive OpenChannel calls, "a,b,c"; the
//                     last one repeats (0)
//   SCRIPT_CHANNEL_MS, SCRIPT_CLOSE_CHANNEL_MS  milliseconds each OpenChannel
//                     or CloseChannel call takes after logging itself, as a
//                     request to a busy daemon does
//   SCRIPT_WRITE_MAX  most bytes a write takes
//   SCRIPT_WRITE_ZERO number of first writes that succeed taking nothing
//   SCRIPT_WRITE_ZERO_MS  writes succeed taking nothing until this many
//                     milliseconds have passed since the first write
//   SCRIPT_WRITE_FAIL_AT  the write call (1-based) that fails, with
//                     SCRIPT_WRITE_FAIL_ERR (-99)
//   SCRIPT_WRITE_OVERCLAIM  writes claim one byte more than offered
//   SCRIPT_WRITE_BLOCK_AT   the write call that blocks until OBRICancel,
//                     then fails with -6
//   SCRIPT_CLOSE      result of CloseChannel (0)
//   SCRIPT_OUT        file that receives the bytes taken
//   SCRIPT_DEVICES    file with one device per line: address TAB model;
//                     "-" is a null field; \n \t \" \\ \xNN are decoded.
//                     An empty file reports a null list.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "obri2.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int EnvInt(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != 0 ? atoi(value) : fallback;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  const char* path = getenv("SCRIPT_LOG");
  if (path == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line) - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof(line)) - 2) n = sizeof(line) - 2;
  line[n++] = '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, n);
  (void)ignored;
  close(fd);
}

std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

struct Device {
  std::string address, model;
  bool hasAddress, hasModel;
};

std::mutex g_mutex;
std::condition_variable g_cancelled;
bool g_cancel = false;
int g_channelCalls = 0;
int g_writeCalls = 0;
std::thread g_search;
const int kDeviceHandle = 1;
const int kChannelHandle = 2;

void Search(OBRI_SearchCallback callback, void* context) {
  std::vector<Device> devices;
  std::ifstream file(getenv("SCRIPT_DEVICES") ? getenv("SCRIPT_DEVICES") : "");
  std::string line;
  while (std::getline(file, line)) {
    size_t tab = line.find('\t');
    std::string address = line.substr(0, tab);
    std::string model = tab == std::string::npos ? "-" : line.substr(tab + 1);
    devices.push_back({Decode(address), Decode(model), address != "-", model != "-"});
  }
  std::vector<OBRIDeviceInfo> nodes(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    nodes[i] = OBRIDeviceInfo{};
    nodes[i].next = i + 1 < devices.size() ? &nodes[i + 1] : nullptr;
    nodes[i].deviceURI = devices[i].hasAddress ? devices[i].address.c_str() : nullptr;
    nodes[i].modelName = devices[i].hasModel ? devices[i].model.c_str() : nullptr;
    nodes[i].havePrinterIF = 1;
  }
  Log("Callback %zu", devices.size());
  callback(context, nodes.empty() ? nullptr : &nodes[0]);
}

}  // namespace

EXPORT OBRI_Err OBRIInitialize(OBRI_InitMode mode, const void*) {
  Log("Initialize %d", mode);
  return EnvInt("SCRIPT_INIT", 0);
}

EXPORT OBRI_Err OBRIRelease(void) {
  Log("Release");
  return 0;
}

EXPORT OBRI_Err OBRIStartSearchDevice(OBRI_SearchMode mode, const void* param,
                                      OBRI_SearchCallback callback, void* context) {
  const int32_t* values = static_cast<const int32_t*>(param);
  Log("StartSearchDevice %d %d %d %d", mode, values[0], values[1], values[2]);
  int err = EnvInt("SCRIPT_SEARCH", 0);
  if (err == 0) g_search = std::thread(Search, callback, context);
  return err;
}

EXPORT OBRI_Err OBRIStopSearchDevice(void) {
  if (g_search.joinable()) g_search.join();
  Log("StopSearchDevice");
  return 0;
}

EXPORT OBRI_Err OBRIOpen(const char* address, const void** device) {
  Log("Open %s", address);
  int err = EnvInt("SCRIPT_OPEN", 0);
  if (err == 0) *device = &kDeviceHandle;
  return err;
}

EXPORT OBRI_Err OBRIClose(const void* device) {
  Log("Close %s", device == &kDeviceHandle ? "device" : "other");
  return 0;
}

EXPORT OBRI_Err OBRIOpenChannel(const void* device, OBRI_OpenChChannel channel, const void*,
                                const void** handle, int32_t timeout) {
  std::vector<int> results;
  std::stringstream script(getenv("SCRIPT_CHANNEL") ? getenv("SCRIPT_CHANNEL") : "0");
  for (std::string item; std::getline(script, item, ',');) results.push_back(atoi(item.c_str()));
  int call = g_channelCalls++;
  int err = results[std::min<size_t>(call, results.size() - 1)];
  Log("OpenChannel %s %d %d -> %d", device == &kDeviceHandle ? "device" : "other", channel,
      timeout, err);
  std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("SCRIPT_CHANNEL_MS", 0)));
  if (err == 0) *handle = &kChannelHandle;
  return err;
}

EXPORT OBRI_Err OBRICloseChannel(const void* handle, int32_t timeout) {
  Log("CloseChannel %s %d", handle == &kChannelHandle ? "channel" : "other", timeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("SCRIPT_CLOSE_CHANNEL_MS", 0)));
  return EnvInt("SCRIPT_CLOSE", 0);
}

EXPORT OBRI_Err OBRIWrite(const void* handle, const uint8_t* data, uint64_t* size,
                          int32_t timeout) {
  int call = ++g_writeCalls;
  uint64_t offered = *size;
  if (call == EnvInt("SCRIPT_WRITE_BLOCK_AT", 0)) {
    Log("Write blocked");
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cancelled.wait(lock, [] { return g_cancel; });
    *size = 0;
    Log("Write %llu 0 -> -6", static_cast<unsigned long long>(offered));
    return -6;
  }
  if (call == EnvInt("SCRIPT_WRITE_FAIL_AT", 0)) {
    const int err = EnvInt("SCRIPT_WRITE_FAIL_ERR", -99);
    *size = 0;
    Log("Write %llu 0 -> %d", static_cast<unsigned long long>(offered), err);
    return err;
  }
  uint64_t taken = offered;
  int most = EnvInt("SCRIPT_WRITE_MAX", 0);
  if (most > 0 && taken > static_cast<uint64_t>(most)) taken = most;
  if (call <= EnvInt("SCRIPT_WRITE_ZERO", 0)) taken = 0;
  static const auto firstWrite = std::chrono::steady_clock::now();
  if (std::chrono::steady_clock::now() - firstWrite <
      std::chrono::milliseconds(EnvInt("SCRIPT_WRITE_ZERO_MS", 0)))
    taken = 0;
  if (getenv("SCRIPT_OUT") != nullptr && taken > 0) {
    FILE* out = fopen(getenv("SCRIPT_OUT"), "ab");
    if (out != nullptr) {
      fwrite(data, 1, taken, out);
      fclose(out);
    }
  }
  *size = EnvInt("SCRIPT_WRITE_OVERCLAIM", 0) ? offered + 1 : taken;
  Log("Write %llu %llu %s %d", static_cast<unsigned long long>(offered),
      static_cast<unsigned long long>(*size), handle == &kChannelHandle ? "channel" : "other",
      timeout);
  return 0;
}

EXPORT OBRI_Err OBRICancel(const void* device) {
  Log("Cancel %s", device == &kDeviceHandle ? "device" : "other");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_cancel = true;
  g_cancelled.notify_all();
  return 0;
}

// Bound but never called by the backend.
EXPORT OBRI_Err OBRIRead(const void*, uint8_t*, uint64_t*, int32_t) { return -1; }
EXPORT OBRI_Err OBRIGetStatus(const void*, uint8_t*, uint64_t*, int32_t) { return -1; }
EXPORT OBRI_Err OBRIGetDeviceID(const void*, uint8_t*, uint64_t*, int32_t) { return -1; }
EXPORT OBRI_Err OBRIIOCTL(OBRI_IOCTLMode, void*) { return -1; }
EXPORT OBRI_Err OBRIGetSize(const void*, uint64_t*, uint64_t*) { return -1; }
EXPORT OBRI_Err OBRIGetVersion(OBRI_Version*) { return -1; }
EXPORT OBRI_Err OBRICreateLocalIFAddrList(OBRI_LocalIPList**, OBRI_LocalIPList**) { return -1; }
EXPORT OBRI_Err OBRIReleaseLocalIFAddrList(OBRI_LocalIPList*, OBRI_LocalIPList*) { return -1; }
EXPORT OBRI_Err OBRICreateIPInfoListFromAddrString(const char*, int32_t, OBRI_IPInfoList**) {
  return -1;
}
EXPORT OBRI_Err OBRIReleaseIPInfoList(OBRI_IPInfoList*) { return -1; }
EXPORT OBRI_Err OBRIIPInfoToAddressString(OBRI_IPInfo*, char* text) {
  if (text != nullptr) strcpy(text, "scripted");
  return 7;
}
EXPORT OBRI_Err OBRIUDPOpen(OBRI_UDPCastType, bool, const void**, OBRI_IPInfo*) { return -1; }
EXPORT OBRI_Err OBRIUDPClose(const void*) { return -1; }
EXPORT OBRI_Err OBRIUDPWrite(const void*, const OBRI_IPInfo*, const uint8_t*, uint64_t*,
                             int32_t) {
  return -1;
}
#ifndef SCRIPTED_WITHOUT_LAST_ENTRY
EXPORT OBRI_Err OBRIUDPRead(const void*, OBRI_IPInfo*, uint8_t*, uint64_t*, int32_t) {
  return -1;
}
#endif
