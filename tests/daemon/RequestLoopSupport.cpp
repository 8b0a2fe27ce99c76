/*
 * Test doubles for the request loop. FakeService appends a line to mCalls for each operation that
 * reaches it, and the handles made by OpenChannel stay owned by the service until it is destroyed.
 * Connection gives the client one end of a socketpair, and a thread runs the service's
 * OperationManager on the other end. Finish must run before the service goes away.
 */
#include "RequestLoopSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Primitives/LocalAlloc.h"
#include "Socket/OBRISocket.h"

namespace looptest {

OBRI_Err FakeHandle::Open(const char* deviceURI, OBRIUDCmdOpenMode, int) {
  // A null URI is stored as an empty copy. Close frees the copy, so every Open needs a matching
  // Close.
  mDeviceURI = LocalStrDup(deviceURI ? deviceURI : "");
  mCommand = kOBRIUDCmd_Direct;
  return 0;
}

OBRI_Err FakeHandle::Close() {
  LocalFree(mDeviceURI);
  mDeviceURI = nullptr;
  mClosed = true;
  return 0;
}

OBRI_Err FakeHandle::WriteLocked(const char* data, int* size, int) {
  // A write asked for 10 bytes with mWriteLimit 4 records 4 bytes and reports 4 back through
  // *size.
  if (mWriteLimit >= 0) *size = std::min(*size, mWriteLimit);
  if (*size > 0) mWritten.append(data, static_cast<size_t>(*size));
  return mWriteResult;
}

OBRI_Err FakeHandle::ReadLocked(char* buf, int* size, int) {
  mReadAsked.push_back(*size);
  // A read of size 0 only asks how big the pending reply is. It gets mPendingReply (7 by default)
  // and logs nothing but the size asked.
  if (*size == 0) {
    *size = mPendingReply;
    return 0;
  }
  if (mReadLimit >= 0) *size = std::min(*size, mReadLimit);
  // The bytes repeat the alphabet: index 0 is 'a', and index 27 is 'b'.
  for (int i = 0; i < *size; ++i) buf[i] = static_cast<char>('a' + i % 26);
  return 0;
}

FakeService::FakeService() {
  // The loop reads through the service's socket object, which must be open.
  char dir[] = "/tmp/obriud-loopXXXXXX";
  if (mkdtemp(dir)) mDir = dir;
  mSocket->Open((mDir + "/s").c_str(), 1000);
}

FakeService::~FakeService() {
  mSocket->Close();
  if (!mDir.empty()) rmdir(mDir.c_str());
  // CloseChannel only closes handles, so closed and open handles are both deleted here.
  for (auto* h : mHandles) delete h;
}

namespace {
// Null strings are recorded as "(null)" so that recording never dereferences null.
std::string Text(const char* s) { return s ? s : "(null)"; }
}  // namespace

OBRI_Err FakeService::SearchDevice(OBRIUDSearchOutData** out, unsigned int& size) {
  mCalls.push_back("Search");
  // The 4 leading bytes come before a single device entry, and dataSize counts only that entry.
  size = 4 + sizeof(OBRIUDSearchDevInfo);
  *out = static_cast<OBRIUDSearchOutData*>(LocalAlloc(0, size));
  (*out)->dataSize = sizeof(OBRIUDSearchDevInfo);
  std::strcpy((*out)->devInfo[0].deviceURI, "zorvaUSB://ZORVA/M1?serial=1");
  return 0;
}

OBRI_Err FakeService::OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) {
  mCalls.push_back("Open " + Text(in->device.deviceURI));
  auto* handle = new FakeHandle();
  handle->Open(in->device.deviceURI, kOBRIUDCmdOpenMode_Command, in->timeout);
  mHandles.push_back(handle);
  out->cmdHandle = handle;
  return 0;
}

OBRI_Err FakeService::CloseChannel(OBRIUDCloseChInData* in) {
  mCalls.push_back("Close");
  mClosed.push_back(in->cmdHandle);
  in->cmdHandle->Close();
  return 0;
}

OBRI_Err FakeService::GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) {
  mCalls.push_back("Status " + Text(in->device.deviceURI) + " " + Text(in->device.statusCommand));
  out->size = 3;
  std::memcpy(out->data, "abc", 3);
  return 0;
}

OBRI_Err FakeService::GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData*) {
  mCalls.push_back("DeviceID " + Text(in->device.deviceURI));
  // The call always fails and leaves the output untouched.
  return kOBRIErr_NoDevice;
}

OBRI_Err FakeService::IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) {
  mCalls.push_back("IOCTL " + std::to_string(in->mode) + " " + Text(in->d4ctrl.device.deviceURI));
  *out = static_cast<OBRIUDIOCTLOutData*>(LocalAlloc(0, sizeof(OBRIUDIOCTLOutData)));
  (*out)->readSize = in->d4ctrl.dataSize;
  std::memcpy((*out)->data, in->d4ctrl.data, std::min<uint32_t>(in->d4ctrl.dataSize, 512));
  size = sizeof(OBRIUDIOCTLOutData);
  return 0;
}

OBRI_Err FakeService::Cancel(OBRIUDCancelInData* in) {
  mCalls.push_back("Cancel " + Text(in->device.deviceURI));
  return 0;
}

Connection::Connection(FakeService& service) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  mClient.Adopt(fds[0]);
  // The service is captured by reference, so it must outlive this Connection.
  mLoop = std::thread([&service, fd = fds[1]] { service.OperationManager(fd); });
}

Connection::~Connection() { Finish(); }

void Connection::Finish() {
  // If the write side stays open, the loop keeps waiting for requests and the join never returns.
  mClient.ShutdownWrite();
  if (mLoop.joinable()) mLoop.join();
}

}  // namespace looptest
