// libFuzzer target: arbitrary bytes arrive on one connection of a service and
// go through the request loop's checks, fix-up and dispatch. The service's
// operations read every string they are given (so a reference outside the
// payload shows up under AddressSanitizer) and own real allocations (so a
// handle the loop fails to close shows up as a leak). An input is served on
// the calling thread from start to end, with no pause between reads, so that
// thousands of inputs run each second.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DebugPrefix/OBRILog.h"
#include "GuardedLocalAlloc.h"
#include "OBRIUDCmdBase.h"
#include "OBRIUDDoBase.h"
#include "Primitives/LocalAlloc.h"
#include "Socket/OBRISocket.h"

namespace {

volatile size_t gSink;

void Touch(const OBRIUSBDevice& device) {
  for (const char* s : {device.deviceURI, device.statusCommand, device.startKey, device.endKey})
    if (s) gSink += std::strlen(s);
}

class FuzzHandle : public OBRIUDCmdBase {
 public:
  OBRI_Err Open(const char* deviceURI, OBRIUDCmdOpenMode, int) override {
    mDeviceURI = LocalStrDup(deviceURI ? deviceURI : "");
    return mDeviceURI ? 0 : kOBRIErr_NoMemory;
  }
  OBRI_Err Close() override {
    LocalFree(mDeviceURI);
    mDeviceURI = nullptr;
    return 0;
  }
  OBRI_Err GetStatus(char*, int*, int) override { return 0; }
  OBRI_Err IOCTL(OBRI_IOCTLMode, void*) override { return 0; }
  OBRI_Err Cancel() override { return 0; }

 protected:
  // Takes what is offered, timing out on odd time-outs after half of it.
  OBRI_Err WriteLocked(const char* data, int* size, int timeoutMs) override {
    for (int i = 0; i < *size; ++i) gSink += static_cast<unsigned char>(data[i]);
    if (timeoutMs & 1) {
      *size /= 2;
      return kOBRIErr_Timeout;
    }
    return 0;
  }
  // Delivers at most 64 bytes; a size query reports 9.
  OBRI_Err ReadLocked(char* buf, int* size, int) override {
    if (*size == 0) {
      *size = 9;
      return 0;
    }
    if (*size > 64) *size = 64;
    std::memset(buf, 'r', static_cast<size_t>(*size));
    return 0;
  }
};

class FuzzService : public OBRIUDDoBase {
 public:
  FuzzService() {
    // The listening socket only gives the request loop its socket object;
    // nothing connects by path, so its file and directory go at once (the
    // service lives until the process ends, and a run ends without
    // destructors).
    char dir[] = "/tmp/obriud-fuzzXXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string path = std::string(dir) + "/s";
    if (mSocket->Open(path.c_str(), 1000) != 0) std::abort();
    unlink(path.c_str());
    rmdir(dir);
    mCloseWaitPauseUs = 0;  // the peer has always ended its side already
  }
  OBRI_Err Start() override { return 0; }

  OBRI_Err SearchDevice(OBRIUDSearchOutData** out, unsigned int& size) override {
    size = 4 + sizeof(OBRIUDSearchDevInfo);
    *out = static_cast<OBRIUDSearchOutData*>(LocalAlloc(0, size));
    (*out)->dataSize = sizeof(OBRIUDSearchDevInfo);
    return 0;
  }
  OBRI_Err OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) override {
    Touch(in->device);
    if (!in->device.deviceURI) return kOBRIErr_InvalidParam;
    FuzzHandle* handle = mNext ? mNext : new FuzzHandle();
    mNext = nullptr;
    handle->Open(in->device.deviceURI, kOBRIUDCmdOpenMode_Command, in->timeout);
    out->cmdHandle = handle;
    return 0;
  }
  OBRI_Err CloseChannel(OBRIUDCloseChInData* in) override {
    in->cmdHandle->Close();
    delete in->cmdHandle;
    return 0;
  }
  OBRI_Err GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) override {
    Touch(in->device);
    out->size = 1;
    return in->timeout & 1 ? kOBRIErr_Timeout : 0;
  }
  OBRI_Err GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData* out) override {
    Touch(in->device);
    out->size = 0;
    return 0;
  }
  OBRI_Err IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) override {
    if (in->mode != kOBRIIOCTL_D4CTRL) return kOBRIErr_InvalidParam;
    Touch(in->d4ctrl.device);
    if (in->d4ctrl.dataSize > kOBRIUDDataAreaSize) return kOBRIErr_InvalidParam;
    *out = static_cast<OBRIUDIOCTLOutData*>(LocalAlloc(0, sizeof(OBRIUDIOCTLOutData)));
    std::memcpy((*out)->data, in->d4ctrl.data, in->d4ctrl.dataSize);
    (*out)->readSize = in->d4ctrl.dataSize;
    size = sizeof(OBRIUDIOCTLOutData);
    return 0;
  }
  OBRI_Err Cancel(OBRIUDCancelInData* in) override {
    Touch(in->device);
    return in->device.deviceURI ? 0 : kOBRIErr_InvalidParam;
  }

  // The handle the next open hands out, made before the connection starts
  // so that the input can name it (see kHandleToken); kept for the next
  // input when no open took it.
  FuzzHandle* mNext = nullptr;
};

// Eight bytes of the input that stand for the handle a connection opens, so
// that write, read and close requests can name it.
const char kHandleToken[8] = {'\xA5', 'H', 'A', 'N', 'D', 'L', 'E', '\xA5'};

// Room for everything one connection sends or answers, so that the whole
// input can be queued before the loop starts and the loop never waits on a
// full socket: no second thread is needed. The replies of the longest input
// (some thousand small ones) need megabytes; raising a buffer beyond the
// system's maximum takes the network-admin capability (the fuzzers run as
// root in CI). Without it a flood of replies waits for the write time-out.
void MakeRoom(int fd) {
  const int room = 16 * 1024 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setlog(1, false);  // keep the system log quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzService* service = new FuzzService();
  // A handle that the last input did not open serves the next one: a handle
  // is costly to make.
  if (!service->mNext) service->mNext = new FuzzHandle();
  std::string input(reinterpret_cast<const char*>(data), size);
  const OBRIUDCmdBase* handle = service->mNext;
  for (size_t at = input.find(kHandleToken, 0, 8); at != std::string::npos;
       at = input.find(kHandleToken, at + 8, 8))
    std::memcpy(&input[at], &handle, sizeof handle);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int client = fds[0];
  MakeRoom(client);
  MakeRoom(fds[1]);
  // The client sends the whole input and ends its side before the loop
  // starts; the replies wait in the socket until the loop is done.
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) std::abort();  // the room above is too small
    sent += static_cast<size_t>(n);
  }
  shutdown(client, SHUT_WR);
  service->OperationManager(fds[1]);  // closes fds[1]
  static char buffer[65536];
  while (recv(client, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  close(client);
  if (LargeBlocksHeld() != 0) std::abort();  // a leak of a large block
  return 0;
}
