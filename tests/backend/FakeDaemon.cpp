/*
 * Implements the scripted handle and service behind the client library's tests. Service opens its
 * socket, then an accept thread starts one request-loop thread per connection. Each operation
 * override records a line under mCallsLock and answers from the public fields the test sets. Every
 * channel open hands out the one shared mHandle. Its writes append to mWritten, or, when held,
 * wait on mChanged until Cancel sets mCancelled, whether that Cancel is the handle's own or the
 * Service's. Stop joins the accept thread before the connection threads.
 */
#include "FakeDaemon.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Primitives/LocalAlloc.h"
#include "Socket/OBRISocket.h"

namespace fakedaemon {

namespace {
// Keeps a null address printable in the recorded calls.
std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }
}  // namespace

OBRI_Err Handle::Open(const char*, OBRIUDCmdOpenMode, int) { return 0; }
OBRI_Err Handle::Close() { return 0; }

// Wakes every held write. The flag is never cleared here, so later held writes fail at once.
OBRI_Err Handle::Cancel() {
  std::lock_guard<std::mutex> lock(mLock);
  mCancelled = true;
  mChanged.notify_all();
  return 0;
}

OBRI_Err Handle::WriteLocked(const char* data, int* size, int) {
  std::unique_lock<std::mutex> lock(mLock);
  if (mHoldWrites) {
    mHolding = true;
    // Announces mHolding to any thread waiting on mChanged before this write blocks.
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mCancelled; });
    *size = 0;
    return kOBRIErr_Cancelled;
  }
  // With a limit of 4096, an 8192-byte write keeps and reports 4096 bytes.
  if (mWriteLimit >= 0 && *size > mWriteLimit) *size = mWriteLimit;
  mWritten.append(data, *size);
  return 0;
}

OBRI_Err Handle::ReadLocked(char* buf, int* size, int) {
  // A zero size asks for the available length: 5 for the default "REPLY".
  if (*size == 0) {
    *size = static_cast<int>(mReadData.size());
    return 0;
  }
  // Every read copies from the start of mReadData; nothing is consumed.
  if (*size > static_cast<int>(mReadData.size())) *size = static_cast<int>(mReadData.size());
  std::memcpy(buf, mReadData.data(), *size);
  return 0;
}

Service::Service(const char* path) : mPath(path) {}

Service::~Service() { Stop(); }

OBRI_Err Service::Start() {
  OBRI_Err err = mSocket->Open(mPath.c_str(), 1000);
  // The accept thread starts only after the socket has opened.
  if (err == 0) mAccept = std::thread(&Service::AcceptLoop, this);
  return err;
}

void Service::AcceptLoop() {
  while (!mStopping) {
    int fd = -1;
    // A failed accept just loops back, so mStopping is checked again.
    if (mSocket->Accept(fd, 100) != 0 || fd < 0) continue;
    mConnections.emplace_back([this, fd] { OperationManager(fd); });
  }
}

void Service::Stop() {
  mStopping = true;
  // Joining the accept thread first means mConnections no longer grows while its threads are
  // joined; each connection thread must end on its own.
  if (mAccept.joinable()) mAccept.join();
  for (auto& connection : mConnections) connection.join();
  mConnections.clear();
  mSocket->Close();
}

void Service::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mCallsLock);
  mCalls.push_back(call);
  // Wakes WaitForCall.
  mCallsChanged.notify_all();
}

std::vector<std::string> Service::Calls() {
  std::lock_guard<std::mutex> lock(mCallsLock);
  return mCalls;
}

bool Service::WaitForCall(const std::string& call, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mCallsLock);
  // Matches whole lines among all calls so far, so a call made before the wait began counts too.
  return mCallsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& made : mCalls)
      if (made == call) return true;
    return false;
  });
}

// Device i is "MODEL<i>" at "zorvaUSB://ZORVA/<model>?serial=S<i>".
OBRI_Err Service::SearchDevice(OBRIUDSearchOutData** out, unsigned int& size) {
  Record("Search");
  // The delay follows the record, so the search is already visible through Calls while it is
  // delayed.
  if (mSearchDelayMs > 0) usleep(mSearchDelayMs * 1000);
  if (mModels.empty()) return kOBRIErr_NoDevice;
  // A 4-byte header plus one record per model, and dataSize leaves out the header. Two models give
  // 4 + 2 * sizeof(OBRIUDSearchDevInfo).
  size = 4 + mModels.size() * sizeof(OBRIUDSearchDevInfo);
  auto* reply = static_cast<OBRIUDSearchOutData*>(LocalAlloc(0, size));
  reply->dataSize = size - 4;
  for (size_t i = 0; i < mModels.size(); ++i) {
    OBRIUDSearchDevInfo& info = reply->devInfo[i];
    info.printerIF = 1;
    // Alternates 0 and 1 across the devices.
    info.utilityIF = i % 2;
    info.productID = static_cast<uint16_t>(0x100 + i);
    std::string serial = "S" + std::to_string(i);
    std::string address = "zorvaUSB://ZORVA/" + mModels[i] + "?serial=" + serial;
    strncpy(info.modelName, mModels[i].c_str(), sizeof(info.modelName) - 1);
    strncpy(info.deviceURI, address.c_str(), sizeof(info.deviceURI) - 1);
    strncpy(info.serial, serial.c_str(), sizeof(info.serial) - 1);
    strncpy(info.deviceID, "MFG:ZORVA;CMD:VKSLABEL;", sizeof(info.deviceID) - 1);
  }
  *out = reply;
  return 0;
}

OBRI_Err Service::OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) {
  Record("Open " + Text(in->device.deviceURI) + " " + std::to_string(in->channel) + " " +
         std::to_string(in->timeout) + " " + std::to_string(in->ifType));
  // The call is recorded even when it is made to fail.
  if (mOpenResult != 0) return mOpenResult;
  out->cmdHandle = &mHandle;
  return 0;
}

OBRI_Err Service::CloseChannel(OBRIUDCloseChInData* in) {
  // Only the shared mHandle counts as the service's own handle.
  Record(in->cmdHandle == &mHandle ? "Close" : "Close other");
  return 0;
}

OBRI_Err Service::GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) {
  Record("Status " + Text(in->device.deviceURI));
  out->size = 3;
  memcpy(out->data, "\x01\x02\x03", 3);
  return 0;
}

OBRI_Err Service::GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData* out) {
  Record("DeviceID " + Text(in->device.deviceURI));
  const char id[] = "MFG:ZORVA;CMD:VKSLABEL;";
  // 23 bytes, without the terminator.
  out->size = sizeof(id) - 1;
  memcpy(out->data, id, sizeof(id) - 1);
  return 0;
}

// Answers the command bytes reversed.
OBRI_Err Service::IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) {
  const OBRIUDD4CTRLInData& block = in->d4ctrl;
  Record("Control " + Text(block.device.deviceURI) + " " +
         std::string(block.data, block.dataSize));
  auto* reply = static_cast<OBRIUDIOCTLOutData*>(LocalAlloc(0, sizeof(OBRIUDIOCTLOutData)));
  // Reverses the bytes, so "ABC" comes back as "CBA".
  reply->readSize = block.dataSize;
  for (uint32_t i = 0; i < block.dataSize; ++i)
    reply->data[i] = block.data[block.dataSize - 1 - i];
  *out = reply;
  size = sizeof(OBRIUDIOCTLOutData);
  return 0;
}

OBRI_Err Service::Cancel(OBRIUDCancelInData* in) {
  Record("Cancel " + Text(in->device.deviceURI));
  // Releases any write held on the shared handle.
  return mHandle.Cancel();
}

}  // namespace fakedaemon
