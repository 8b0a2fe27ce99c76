#include "OBRIUDPrint.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDChannelManager.h"
#include "OBRIUDCmdBase.h"
#include "OBRIUDCmdD4.h"
#include "OBRIUDCmdDirect.h"
#include "OBRIUDCommonFunction.h"
#include "Primitives/CThread.h"
#include "Primitives/LocalAlloc.h"
#include "RNXPLX/ConnectedDeviceInfo.h"
#include "Socket/OBRISocket.h"

namespace {

// What a connection thread gets: the service, the accepted descriptor and the
// peer's uid, whose place the thread gives back when it ends.
struct ConnectionArg {
  OBRIUDPrint* service;
  int32_t fd;
  uid_t user;
};
static_assert(sizeof(ConnectionArg) == 16, "one pointer, one descriptor and a uid");

// Every served connection must fit the socket's connection list, so that the
// socket's Close reaches each of them.
const unsigned int kMaxConnections =
    OBRIUDConnectionLimit::kInAll < static_cast<unsigned int>(OBRISocket::kConnectionListSize)
        ? OBRIUDConnectionLimit::kInAll
        : static_cast<unsigned int>(OBRISocket::kConnectionListSize);

// The kinds whose handles answer a status query.
bool HasStatus(OBRIUD_Command kind) { return kind == kOBRIUDCmd_Label || kind == kOBRIUDCmd_D4; }

// The recorded direct handle on the interface the request names: a direct
// handle on another interface of the device is no use to it.
OBRIUDCmdBase* FindDirectOn(const OBRIUDPrint::HandleList& list, OBRI_OpenIFType ifType) {
  LMOpenOpt wanted = kLMOpenOpt_Printer;
  if (OBRIUDChannelManager::MapOpenIFType(ifType, wanted) != kOBRIErr_Success) return nullptr;
  for (const OBRIUDCmdHandleInfo& entry : list) {
    auto* direct = dynamic_cast<OBRIUDCmdDirect*>(entry.handle);
    if (direct && direct->GetOpenIFType() == wanted) return direct;
  }
  return nullptr;
}

// Status and control data areas.
constexpr int kDataArea = static_cast<int>(kOBRIUDDataAreaSize);

// The connection this thread serves, for the client watch of its requests
// (-1 on threads that serve none), and its peer's uid.
thread_local int tConnectionFd = -1;
thread_local uid_t tConnectionUser = OBRIUDConnectionLimit::kUnknownUser;

// Who asks for the request this thread runs: the connection's peer, or the
// service itself on a thread that serves no connection.
uid_t RequestUser() { return tConnectionFd >= 0 ? tConnectionUser : geteuid(); }

using Clock = std::chrono::steady_clock;
Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

// Holds the service lock for one request, from Take to Release or the end of
// its scope; condition waits let go of it and take it again (lock, unlock).
// A service without a lock serves nothing (Start refuses to run), so a lock
// that cannot be had is a failure Take raises.
class OBRIUDPrint::TableLock {
 public:
  TableLock() = default;
  ~TableLock() { Release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void Take(CThread* lock) {
    if (!lock || lock->Lock() != CThread::kOK) OBRI_THROW(kOBRIErr_Other);
    mLock = lock;
    mHeld = true;
  }
  void Release() {
    if (mHeld) mLock->Unlock();
    mHeld = false;
  }
  // Taken again after Release, e.g. when a wait ends: the lock was had once,
  // so it can be had again.
  void lock() {
    mLock->Lock();
    mHeld = true;
  }
  void unlock() { Release(); }

 private:
  CThread* mLock = nullptr;
  bool mHeld = false;
};

OBRIUDPrint::OBRIUDPrint() : OBRIUDDoBase("OBRIUDPrint", kMaxConnections) {
  _putlog(7, "OBRIUDPrint's pid = %d : \n", getpid());
  mLock = new (std::nothrow) CThread();
  if (mLock && mLock->InitCheck() != CThread::kOK) {
    delete mLock;
    mLock = nullptr;
  }
}

OBRIUDPrint::~OBRIUDPrint() { delete mLock; }

// Accepts for ever; each connection gets a detached thread, and one that
// gets none is closed. A failure that ends the loop closes the socket, which
// ends every connection, cancels the transfers in progress and waits for the
// connection threads: they use this object until they are gone.
OBRI_Err OBRIUDPrint::Start() {
  _putlog(7, "OBRIUDPrint %s+++\n", "Start");
  OBRI_Err err = 0;
  try {
    if (!mSocket || !mLock) OBRI_THROW(kOBRIErr_NoMemory);
    err = mSocket->Open(kSocketPath, 5000);
    if (err) OBRI_THROW(err);
    for (;;) {
      int fd = AcceptConnection();
      _putlog(7, "OBRIUDPrint %s connection %d\n", "Start", fd);
      uid_t user = OBRIUDConnectionLimit::kUnknownUser;
      if (!AdmitConnection(fd, user)) continue;
      auto* arg = static_cast<ConnectionArg*>(LocalAlloc(0, sizeof(ConnectionArg)));
      pthread_attr_t attr;
      bool attrReady = arg && pthread_attr_init(&attr) == 0;
      if (attrReady && pthread_attr_setschedpolicy(&attr, SCHED_FIFO) != 0) {
        pthread_attr_destroy(&attr);
        attrReady = false;
      }
      if (!attrReady) {
        // Not served: drop the connection rather than leak it.
        LocalFree(arg);
        mConnectionLimit.Release(user);
        mSocket->CloseConnect(fd);
        continue;
      }
      arg->service = this;
      arg->fd = fd;
      arg->user = user;
      ConnectionStarted();
      pthread_t thread;
      int created = pthread_create(&thread, &attr, staticThreadTask, arg);
      pthread_attr_destroy(&attr);
      if (created != 0) {
        // Only this connection goes unserved; the jobs of the others go on.
        _putlog(3, "OBRIUDPrint %s pthread_create err %d\n", "Start", created);
        ConnectionEnded();
        LocalFree(arg);
        mConnectionLimit.Release(user);
        mSocket->CloseConnect(fd);
      }
    }
  }
  OBRI_CATCH(err)
  if (mSocket) mSocket->Close();
  CancelAllHandles();
  WaitForConnections();
  _putlog(7, "OBRIUDPrint %s--- %d \n", "Start", err);
  _putlog(6, "OBRIUDPrint %s--- %d \n", "Start", err);
  return err;
}

void* OBRIUDPrint::staticThreadTask(void* arg) {
  _putlog(7, "OBRIUDPrint %s+++\n", "staticThreadTask");
  auto* connection = static_cast<ConnectionArg*>(arg);
  if (connection) {
    OBRIUDPrint* service = connection->service;
    if (pthread_detach(pthread_self()) != 0) {
      _putlog(7, "OBRIUDPrint %s pthread_detach err\n", "staticThreadTask");
      if (service->mSocket) service->mSocket->CloseConnect(connection->fd);
    } else {
      try {
        service->Task(connection->fd);
      } catch (...) {
      }
    }
    const uid_t user = connection->user;
    LocalFree(connection);
    service->mConnectionLimit.Release(user);
    // The last use of the service: Start may return and the worker destroy
    // the object right after.
    service->ConnectionEnded();
  }
  _putlog(7, "OBRIUDPrint %s---\n", "staticThreadTask");
  return nullptr;
}

void OBRIUDPrint::Task(int fd) {
  _putlog(7, "OBRIUDPrint %s+++\n", "Task");
  tConnectionFd = fd;
  tConnectionUser = OBRIUDConnectionLimit::PeerUser(fd);
  OperationManager(fd);
  tConnectionFd = -1;
  tConnectionUser = OBRIUDConnectionLimit::kUnknownUser;
  _putlog(7, "OBRIUDPrint %s---\n", "Task");
}

// A write may wait long for the printer (a busy printer, a download behind
// another): a client that goes away meanwhile ends its job at once.
OBRI_Err OBRIUDPrint::Write(OBRIUDWriteInData* in, OBRIUDWriteOutData* out) {
  OBRIUDClientWatch::Scope watch(mClientWatch, tConnectionFd, in ? in->cmdHandle : nullptr);
  return OBRIUDDoBase::Write(in, out);
}

OBRI_Err OBRIUDPrint::Read(OBRIUDReadInData* in, OBRIUDReadOutData** out, unsigned int& size) {
  OBRIUDClientWatch::Scope watch(mClientWatch, tConnectionFd, in ? in->cmdHandle : nullptr);
  return OBRIUDDoBase::Read(in, out, size);
}

void OBRIUDPrint::ConnectionStarted() {
  std::lock_guard<std::mutex> hold(mConnectionsLock);
  ++mConnections;
}

// Notifies under the lock, so the waiter cannot return (and the object go)
// before this thread has let go of it.
void OBRIUDPrint::ConnectionEnded() {
  std::lock_guard<std::mutex> hold(mConnectionsLock);
  if (--mConnections == 0) mConnectionsEnded.notify_all();
}

// The closed socket has shut every connection down, so each thread ends as
// soon as its current request does; device requests are bounded by their
// time-outs.
void OBRIUDPrint::WaitForConnections() {
  std::unique_lock<std::mutex> hold(mConnectionsLock);
  if (mConnections > 0)
    _putlog(6, "OBRIUDPrint %s waiting for %d connections\n", "Start", mConnections);
  mConnectionsEnded.wait(hold, [this] { return mConnections == 0; });
}

// Stops the transfers of every handle, recorded or closing, so that a
// connection thread blocked in a device write or read ends with its
// connection rather than at its time-out.
void OBRIUDPrint::CancelAllHandles() {
  if (!mLock || mLock->Lock() != CThread::kOK) return;
  for (const auto& address : mHandleDict)
    for (const OBRIUDCmdHandleInfo& entry : address.second)
      if (entry.handle) entry.handle->Cancel();
  for (const Closing& closing : mClosing) closing.handle->Cancel();
  mLock->Unlock();
}

// ---- Requests -------------------------------------------------------------

// Chooses the handle kind from the address and the device's command sets and
// hands out the device's handle of that kind, shared with every other
// connection that opened it where the kind allows. The reference is the
// connection's until it closes the channel.
OBRI_Err OBRIUDPrint::OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) {
  _putlog(7, "OBRIUDPrint %s+++\n", "OpenChannel");
  OBRI_Err err = 0;
  try {
    if (!in || !out) OBRI_THROW(kOBRIErr_InvalidParam);
    out->cmdHandle = nullptr;
    OBRIUD_Command kind = kOBRIUDCmd_None;
    err = OBRIUDChannelManager::GetUseCommand(in, kind);
    if (err) OBRI_THROW(err);
    TableLock hold;
    hold.Take(mLock);
    OBRIUDCmdBase* handle = nullptr;
    err = AcquireHandle(hold, &in->device, kind, in->timeout, in->ifType, HandleUse::Channel, &handle);
    if (err) OBRI_THROW(err);
    out->cmdHandle = handle;
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDPrint %s--- %d \n", "OpenChannel", err);
  return err;
}

// The connection's reference goes whatever the answer; the answer is the
// close's own once the last holder has gone: whether the end of the job got
// out. -9 when requests still held the handle when the wait for them ended:
// the last of them closes it then.
OBRI_Err OBRIUDPrint::CloseChannel(OBRIUDCloseChInData* in) {
  TableLock hold;
  _putlog(7, "OBRIUDPrint %s+++\n", "CloseChannel");
  OBRI_Err err = 0;
  try {
    hold.Take(mLock);
    if (!in) OBRI_THROW(kOBRIErr_InvalidParam);
    OBRIUDCmdBase* handle = in->cmdHandle;
    in->cmdHandle = nullptr;
    err = ReleaseHandle(hold, handle, HandleUse::Channel);
    if (err) OBRI_THROW(err);
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDPrint %s--- %d \n", "CloseChannel", err);
  return err;
}

// Asks the device's handle of the kind its command sets choose, borrowed from
// the table or opened for this request alone. A kind without a status query
// (-1) opens nothing. The reference goes at the end, also after a failure, so
// the table ends as it was. The query itself runs without the lock.
OBRI_Err OBRIUDPrint::GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) {
  _putlog(7, "OBRIUDPrint %s+++\n", "GetStatus");
  OBRI_Err err = 0;
  OBRIUDCmdBase* handle = nullptr;
  try {
    if (!in || !out) OBRI_THROW(kOBRIErr_InvalidParam);
    std::memset(out, 0, sizeof *out);
    OBRIUD_Command kind = kOBRIUDCmd_None;
    err = OBRIUDChannelManager::GetDeviceCommand(in->device.deviceURI, kind);
    if (err) OBRI_THROW(err);
    if (!HasStatus(kind)) OBRI_THROW(kOBRIErr_NotSupported);
    err = BorrowHandle(&in->device, kind, in->timeout, &handle);
    if (err) OBRI_THROW(err);
    char status[kDataArea] = {0};
    int size = kDataArea;
    err = handle->GetStatus(status, &size, in->timeout);
    _putlog(7, "OBRIUDPrint %s statusSize %d\n", "GetStatus", size);
    if (err) OBRI_THROW(err);
    if (size < 0 || size > kDataArea) OBRI_THROW(kOBRIErr_Other);
    out->size = static_cast<uint32_t>(size);
    std::memcpy(out->data, status, static_cast<size_t>(size));
  }
  OBRI_CATCH(err)
  if (handle) ReturnHandle(handle);
  _putlog(7, "OBRIUDPrint %s--- %d\n", "GetStatus", err);
  return err;
}

// The device's IEEE 1284 device ID from the device search; no handle, no
// lock. The search waits its own default time for the device.
OBRI_Err OBRIUDPrint::GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData* out) {
  _putlog(7, "OBRIUDPrint %s+++\n", "GetDeviceID");
  OBRI_Err err = 0;
  ConnectedDeviceInfo* info = nullptr;
  try {
    if (!in || !out) OBRI_THROW(kOBRIErr_InvalidParam);
    std::memset(out, 0, sizeof *out);
    info = new (std::nothrow) ConnectedDeviceInfo();
    if (!info) OBRI_THROW(kOBRIErr_NoMemory);
    err = OBRIUDCommonFunction::GetDeviceInfo(in->device.deviceURI, *info, -1);
    if (err) OBRI_THROW(err);
    // A device ID that fills its field has no terminator.
    const size_t length = strnlen(info->mDeviceID, sizeof info->mDeviceID);
    out->size = static_cast<uint32_t>(length);
    std::memcpy(out->data, info->mDeviceID, length);
  }
  OBRI_CATCH(err)
  delete info;
  _putlog(7, "OBRIUDPrint %s--- %d\n", "GetDeviceID", err);
  return err;
}

// Only the packet-level control exchange is offered to clients. The reply
// block goes to the request loop, which sends and releases it.
OBRI_Err OBRIUDPrint::IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) {
  _putlog(7, "OBRIUDPrint %s+++\n", "IOCTL");
  OBRI_Err err = 0;
  OBRIUDD4CTRLOutData* reply = nullptr;
  size = 0;
  try {
    if (out) *out = nullptr;
    if (!in) OBRI_THROW(kOBRIErr_InvalidParam);
    if (in->mode != kOBRIIOCTL_D4CTRL) OBRI_THROW(kOBRIErr_InvalidParam);
    // The loop's payload buffer holds at least the whole record, zero beyond
    // what arrived.
    OBRIUDD4CTRLInData request;
    std::memcpy(&request, &in->d4ctrl, sizeof request);
    reply = static_cast<OBRIUDD4CTRLOutData*>(LocalAlloc(0, sizeof(OBRIUDD4CTRLOutData)));
    if (!reply) OBRI_THROW(kOBRIErr_NoMemory);
    reply->readSize = kOBRIUDDataAreaSize;
    _putlog(7, "OBRIUDPrint %s in_dataCTRL.timeoutMilliSec %d\n", "IOCTL", request.timeoutMilliSec);
    err = D4CTRL(&request, reply);
    if (err) OBRI_THROW(err);
    if (out) {
      *out = reply;
      reply = nullptr;
      size = sizeof(OBRIUDD4CTRLOutData);
    }
  }
  OBRI_CATCH(err)
  LocalFree(reply);
  _putlog(7, "OBRIUDPrint %s--- %d \n", "IOCTL", err);
  return err;
}

// The device's command sets are read before a handle is taken: without them
// (-2), or on a device that does not speak the packet protocol (-1), nothing
// is opened or sent. The exchange runs without the lock.
OBRI_Err OBRIUDPrint::D4CTRL(OBRIUDD4CTRLInData* in, OBRIUDD4CTRLOutData* out) {
  _putlog(7, "OBRIUDPrint %s+++\n", "D4CTRL");
  OBRI_Err err = 0;
  OBRIUDCmdBase* handle = nullptr;
  try {
    if (!in || !out || in->dataSize > kOBRIUDDataAreaSize) OBRI_THROW(kOBRIErr_InvalidParam);
    // The size field is the capacity; the record holds no more than its area.
    const uint32_t capacity = out->readSize < kOBRIUDDataAreaSize ? out->readSize : kOBRIUDDataAreaSize;
    std::memset(out->data, 0, capacity);
    OBRIUD_Command kind = kOBRIUDCmd_None;
    err = OBRIUDChannelManager::GetDeviceCommand(in->device.deviceURI, kind);
    if (err) OBRI_THROW(err);
    if (kind != kOBRIUDCmd_D4) OBRI_THROW(kOBRIErr_NotSupported);
    err = BorrowHandle(&in->device, kind, in->timeoutMilliSec, &handle);
    if (err) OBRI_THROW(err);
    auto* d4 = dynamic_cast<OBRIUDCmdD4*>(handle);
    if (!d4) OBRI_THROW(kOBRIErr_Other);
    char received[kDataArea] = {0};
    int written = static_cast<int>(in->dataSize);
    int readSize = kDataArea;
    err = d4->CTRLWriteAndRead(in->data, &written, received, &readSize, in->timeoutMilliSec, false);
    _putlog(7, "OBRIUDPrint %s readSize %d\n", "D4CTRL", readSize);
    if (err) OBRI_THROW(err);
    if (written != static_cast<int>(in->dataSize)) OBRI_THROW(kOBRIErr_Other);
    _putlog(7, "OBRIUDPrint %s out_data->readSize %d\n", "D4CTRL", out->readSize);
    if (readSize < 0 || capacity < static_cast<uint32_t>(readSize)) OBRI_THROW(kOBRIErr_InvalidParam);
    out->readSize = static_cast<uint32_t>(readSize);
    std::memcpy(out->data, received, static_cast<size_t>(readSize));
  }
  OBRI_CATCH(err)
  if (handle) ReturnHandle(handle);
  _putlog(7, "OBRIUDPrint %s--- %d\n", "D4CTRL", err);
  return err;
}

// Interrupts the transfers that connections run on the device's handles,
// also one whose close is sending the end of its job; takes no reference and
// closes nothing. Only the jobs' own uid (or root) may: a cancel that would
// reach a job held by another uid stops nothing and answers kNotYourJob.
// The handles are taken as they are now, and the calls run without the
// lock, so the cancel acts at once and never on a later job.
OBRI_Err OBRIUDPrint::Cancel(OBRIUDCancelInData* in) {
  TableLock hold;
  _putlog(7, "OBRIUDPrint %s+++\n", "Cancel");
  OBRI_Err err = 0;
  std::vector<OBRIUDCmdBase*> pinned;
  try {
    hold.Take(mLock);
    if (!in) OBRI_THROW(kOBRIErr_InvalidParam);
    HandleList list;
    err = GetHandlesAtDeviceURI(in->device.deviceURI, &list);
    if (err) OBRI_THROW(err);
    const uid_t user = RequestUser();
    std::vector<OBRIUDCmdBase*> targets;
    bool refused = false;
    for (const OBRIUDCmdHandleInfo& entry : list) {
      if (!entry.handle) OBRI_THROW(kOBRIErr_Other);
      const int channels = entry.refCount - entry.borrowed;
      // A handle no channel holds carries no job; only root stops it.
      if (user != OBRIUDConnectionLimit::kRoot && channels <= 0) continue;
      if (!MayCancel(user, entry.users, channels)) refused = true;
      targets.push_back(entry.handle);
    }
    for (const Closing& closing : mClosing) {
      if (closing.address != in->device.deviceURI) continue;
      if (user != OBRIUDConnectionLimit::kRoot && closing.users.empty()) continue;
      if (!MayCancel(user, closing.users, static_cast<int>(closing.users.size()))) refused = true;
      targets.push_back(closing.handle);
    }
    if (refused) {
      _putlog(6, "OBRIUDPrint %s of uid %u refused: a job on the device is another user's\n", "Cancel",
              static_cast<unsigned int>(user));
      OBRI_THROW(kNotYourJob);
    }
    for (OBRIUDCmdBase* handle : targets) {
      Pin(handle);
      pinned.push_back(handle);
    }
    hold.Release();
    for (OBRIUDCmdBase* handle : targets) {
      err = handle->Cancel();
      if (err) OBRI_THROW(err);
    }
  }
  OBRI_CATCH(err)
  if (!pinned.empty()) {
    hold.lock();
    for (OBRIUDCmdBase* handle : pinned) Unpin(handle);
    mTableChanged.notify_all();
  }
  _putlog(7, "OBRIUDPrint %s--- %d \n", "Cancel", err);
  return err;
}

// ---- Handle table ---------------------------------------------------------

OBRI_Err OBRIUDPrint::AcquireHandle(TableLock& hold, const OBRIUSBDevice* device, OBRIUD_Command kind,
                                    int timeoutMs, OBRI_OpenIFType ifType, HandleUse use,
                                    OBRIUDCmdBase** handle) {
  *handle = nullptr;
  if (!device || !device->deviceURI || !*device->deviceURI) return kOBRIErr_InvalidParam;
  const std::string address = device->deviceURI;
  const uid_t user = RequestUser();
  const auto deadline = After(kAddressWaitMs);
  for (;;) {
    HandleList list;
    OBRI_Err err = GetHandlesAtDeviceURI(address.c_str(), &list);
    if (err) return err;
    OBRIUDCmdBase* recorded = nullptr;
    if (kind == kOBRIUDCmd_Direct)
      recorded = FindDirectOn(list, ifType);
    else
      GetHandleAtCMD(list, kind, &recorded);
    if (recorded) {
      // Held first as a request's: a channel's close then waits while the
      // question whether it may be shared goes to the device.
      ++FindEntry(recorded)->borrowed;
      err = AddHandleDict(recorded);
      if (err) {
        --FindEntry(recorded)->borrowed;
        return err;
      }
      if (use == HandleUse::Channel) {
        hold.Release();
        const bool shareable = recorded->Shareable();
        hold.lock();
        err = shareable ? kOBRIErr_Success : kOBRIErr_Timeout;
        if (shareable) {
          try {
            OBRIUDCmdHandleInfo* entry = FindEntry(recorded);
            entry->users.push_back(user);
            --entry->borrowed;
          } catch (...) {
            err = kOBRIErr_NoMemory;
          }
        }
        if (err) {
          ReleaseHandle(hold, recorded, HandleUse::Request);
          return err;
        }
      }
      *handle = recorded;
      return 0;
    }
    if (AddressIdle(address)) break;
    // Another request opens or closes a handle there: its outcome decides.
    if (mTableChanged.wait_until(hold, deadline) == std::cv_status::timeout && !AddressIdle(address)) {
      _putlog(6, "OBRIUDPrint %s the device is busy opening or closing a handle\n", "AcquireHandle");
      return kOBRIErr_Timeout;
    }
  }

  mAddresses[address].opening = true;
  hold.Release();
  OBRIUDCmdBase* opened = nullptr;
  OBRI_Err err = CreateOpenedHandle(device, kind, timeoutMs, ifType, &opened);
  hold.lock();
  auto state = mAddresses.find(address);
  state->second.opening = false;
  if (state->second.closing == 0) mAddresses.erase(state);
  mTableChanged.notify_all();
  if (err) return err;
  if (!opened) return kOBRIErr_Other;
  err = AddHandleDict(opened);
  if (!err) {
    try {
      OBRIUDCmdHandleInfo* entry = FindEntry(opened);
      if (use == HandleUse::Channel)
        entry->users.push_back(user);
      else
        ++entry->borrowed;
    } catch (...) {
      DeleteHandleDict(opened);
      err = kOBRIErr_NoMemory;
    }
  }
  if (err) {
    CloseUnrecorded(hold, opened, std::vector<uid_t>());
    return err;
  }
  *handle = opened;
  return 0;
}

// A lock that cannot be had is raised to the caller's handler.
OBRI_Err OBRIUDPrint::BorrowHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, int timeoutMs,
                                   OBRIUDCmdBase** handle) {
  TableLock hold;
  hold.Take(mLock);
  return AcquireHandle(hold, device, kind, timeoutMs, 0, HandleUse::Request, handle);
}

// A lock that cannot be had leaves the reference behind: nothing else can be
// done without the table. A handle this request closes (it had opened it,
// or the channel's close stopped waiting for it) reports only to the log.
void OBRIUDPrint::ReturnHandle(OBRIUDCmdBase* handle) {
  try {
    TableLock hold;
    hold.Take(mLock);
    const OBRI_Err err = ReleaseHandle(hold, handle, HandleUse::Request);
    if (err) _putlog(3, "OBRIUDPrint %s close of the borrowed handle %p failed, err=%d\n", "ReturnHandle",
                     static_cast<void*>(handle), err);
  } catch (...) {
  }
}

OBRI_Err OBRIUDPrint::ReleaseHandle(TableLock& hold, OBRIUDCmdBase* handle, HandleUse use) {
  if (!handle) return 0;
  if (!FindEntry(handle)) return CloseUnrecorded(hold, handle, std::vector<uid_t>());
  const uid_t user = RequestUser();
  OBRI_Err result = 0;
  if (use == HandleUse::Channel) {
    // Requests that hold the handle still use it: the end of the job goes
    // out after them. A holder that joins meanwhile keeps the handle open.
    const bool returned = mTableChanged.wait_until(hold, After(kReturnWaitMs), [&] {
      const OBRIUDCmdHandleInfo* entry = FindEntry(handle);
      return entry->borrowed == 0 || entry->refCount - entry->borrowed > 1;
    });
    if (!returned) {
      _putlog(3, "OBRIUDPrint %s requests still hold %p: the last of them closes it\n", "CloseChannel",
              static_cast<void*>(handle));
      result = kOBRIErr_Timeout;
    }
  }
  OBRIUDCmdHandleInfo* entry = FindEntry(handle);
  if (use == HandleUse::Channel) {
    auto mine = std::find(entry->users.begin(), entry->users.end(), user);
    if (mine != entry->users.end()) entry->users.erase(mine);
  } else if (entry->borrowed > 0) {
    --entry->borrowed;
  }
  const bool last = entry->refCount <= 1;
  const OBRI_Err err = DeleteHandleDict(handle);
  if (err) return err;
  mTableChanged.notify_all();
  if (!last) return result;
  std::vector<uid_t> users;
  if (use == HandleUse::Channel) users.assign(1, user);
  return CloseUnrecorded(hold, handle, users);
}

OBRI_Err OBRIUDPrint::CloseUnrecorded(TableLock& hold, OBRIUDCmdBase* handle, std::vector<uid_t> users) {
  const std::string address = handle->GetDeviceURI() ? handle->GetDeviceURI() : "";
  // Without memory for this note the close still runs; only cancels and
  // opens on the address do not see it.
  bool listed = false, counted = false;
  try {
    mClosing.push_back(Closing{address, handle, std::move(users)});
    listed = true;
    ++mAddresses[address].closing;
    counted = true;
  } catch (...) {
  }
  hold.Release();
  _putlog(7, "close cmdHandle's address is %p\n", static_cast<void*>(handle));
  const OBRI_Err err = handle->Close();
  hold.lock();
  // A cancel still in the handle ends first.
  mTableChanged.wait(hold, [&] { return !Pinned(handle); });
  if (listed)
    mClosing.erase(std::find_if(mClosing.begin(), mClosing.end(),
                                [&](const Closing& c) { return c.handle == handle; }));
  if (counted) {
    auto state = mAddresses.find(address);
    if (--state->second.closing == 0 && !state->second.opening) mAddresses.erase(state);
  }
  delete handle;
  mTableChanged.notify_all();
  return err;
}

OBRIUDPrint::HandleList* OBRIUDPrint::FindRecorded(OBRIUDCmdBase* handle, size_t* position) {
  const char* uri = handle ? handle->GetDeviceURI() : nullptr;
  if (!uri) return nullptr;
  auto found = mHandleDict.find(uri);
  if (found == mHandleDict.end()) return nullptr;
  HandleList& list = found->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].handle == handle) {
      if (position) *position = i;
      return &list;
    }
  }
  return nullptr;
}

OBRIUDCmdHandleInfo* OBRIUDPrint::FindEntry(OBRIUDCmdBase* handle) {
  size_t position = 0;
  HandleList* list = FindRecorded(handle, &position);
  return list ? &(*list)[position] : nullptr;
}

bool OBRIUDPrint::MayCancel(uid_t user, const std::vector<uid_t>& users, int channels) {
  if (user == OBRIUDConnectionLimit::kRoot) return true;
  if (user == OBRIUDConnectionLimit::kUnknownUser || channels <= 0) return false;
  if (users.size() != static_cast<size_t>(channels)) return false;
  return std::all_of(users.begin(), users.end(), [&](uid_t holder) { return holder == user; });
}

void OBRIUDPrint::Pin(OBRIUDCmdBase* handle) { ++mPins[handle]; }

void OBRIUDPrint::Unpin(OBRIUDCmdBase* handle) {
  auto found = mPins.find(handle);
  if (found != mPins.end() && --found->second <= 0) mPins.erase(found);
}

bool OBRIUDPrint::Pinned(OBRIUDCmdBase* handle) const { return mPins.count(handle) != 0; }

bool OBRIUDPrint::AddressIdle(const std::string& address) const { return mAddresses.count(address) == 0; }

OBRI_Err OBRIUDPrint::CreateOpenedHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, int timeoutMs,
                                         OBRI_OpenIFType ifType, OBRIUDCmdBase** handle) {
  OBRI_Err err = 0;
  OBRIUDCmdBase* created = nullptr;
  bool opened = false;
  try {
    if (!device || !handle) OBRI_THROW(kOBRIErr_InvalidParam);
    *handle = nullptr;
    // Translates the interface type of a direct handle (-7) and knows the
    // kinds (-3, without a raise line).
    err = OBRIUDChannelManager::CreateCmdHandle(kind, ifType, created);
    if (err) OBRI_THROW_QUIET(err);
    _putlog(7, "OBRIUDPrint %s open cmdHandle's address is %p\n", "OpenCmdHandle", static_cast<void*>(created));
    if (!created) OBRI_THROW(kOBRIErr_NoMemory);
    err = created->Open(device->deviceURI, kOBRIUDCmdOpenMode_Print, timeoutMs);
    if (err) OBRI_THROW(err);
    opened = true;
    if (kind == kOBRIUDCmd_Label && device->statusCommand) {
      OBRIUDStatusCommandInfo info = {created, device->statusCommand, device->startKey, device->endKey};
      err = created->IOCTL(kOBRIIOCTL_StatusCommand, &info);
      if (err) OBRI_THROW(err);
    }
    *handle = created;
    created = nullptr;
  }
  OBRI_CATCH(err)
  if (created) {
    // Deleting a handle does not close it.
    if (opened) created->Close();
    delete created;
  }
  return err;
}

OBRI_Err OBRIUDPrint::OpenCmdHandle(const OBRIUSBDevice* device, OBRIUD_Command kind,
                                    OBRIUDCmdBase** handle, int timeoutMs, OBRI_OpenIFType ifType) {
  _putlog(7, "OBRIUDPrint %s+++\n", "OpenCmdHandle");
  OBRI_Err err = 0;
  OBRIUDCmdBase* created = nullptr;
  try {
    if (!device || !handle) OBRI_THROW(kOBRIErr_InvalidParam);
    *handle = nullptr;
    err = CreateOpenedHandle(device, kind, timeoutMs, ifType, &created);
    if (err) OBRI_THROW_QUIET(err);
    err = AddHandleDict(created);
    if (err) OBRI_THROW(err);
    *handle = created;
    created = nullptr;
  }
  OBRI_CATCH(err)
  if (created) {
    created->Close();
    delete created;
  }
  _putlog(7, "OBRIUDPrint %s--- %d \n", "OpenCmdHandle", err);
  return err;
}

// Holders are counted in place: a lookup that copied the table could fail for
// lack of memory and pass for "no holder left", and the handle would be
// closed under its holders.
OBRI_Err OBRIUDPrint::CloseCmdHandle(OBRIUDCmdBase* handle, bool* released) {
  _putlog(7, "OBRIUDPrint %s+++\n", "CloseCmdHandle");
  OBRI_Err err = 0;
  if (released) *released = false;
  try {
    if (!handle) OBRI_THROW_QUIET(0);
    err = DeleteHandleDict(handle);
    if (err) OBRI_THROW(err);
    if (released) *released = true;
    if (!FindRecorded(handle, nullptr)) {
      _putlog(7, "close cmdHandle's address is %p\n", static_cast<void*>(handle));
      err = handle->Close();
      delete handle;
      if (err) OBRI_THROW(err);
    }
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDPrint %s--- %d \n", "CloseCmdHandle", err);
  return err;
}

// The entry moves to the end of its address's list with one more holder.
OBRI_Err OBRIUDPrint::AddHandleDict(OBRIUDCmdBase* handle) {
  _putlog(7, "OBRIUDPrint %s+++\n", "AddHandleDict");
  OBRI_Err err = 0;
  try {
    if (!handle) OBRI_THROW(kOBRIErr_InvalidParam);
    const char* uri = handle->GetDeviceURI();
    if (!uri || !*uri) OBRI_THROW(kOBRIErr_InvalidParam);
    size_t position = 0;
    int count = 1;
    if (HandleList* list = FindRecorded(handle, &position)) {
      std::rotate(list->begin() + position, list->begin() + position + 1, list->end());
      count = ++list->back().refCount;
    } else {
      // Only the append can fail (no memory); the table is then unchanged,
      // an empty list counting as no list.
      OBRIUDCmdHandleInfo entry;
      entry.handle = handle;
      entry.refCount = 1;
      auto slot = mHandleDict.find(uri);
      if (slot == mHandleDict.end()) slot = mHandleDict.emplace(uri, HandleList()).first;
      slot->second.push_back(entry);
    }
    _putlog(7, "OBRIUDPrint %s handleInfo ref count %d \n", "AddHandleDict", count);
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDPrint %s--- %d \n", "AddHandleDict", err);
  return err;
}

// At its last holder the entry leaves the list; the address stays a key.
// Nothing here allocates: the entry is taken out and put back within the
// list's own storage.
OBRI_Err OBRIUDPrint::DeleteHandleDict(OBRIUDCmdBase* handle) {
  _putlog(7, "OBRIUDPrint %s+++\n", "DeleteHandleDict");
  OBRI_Err err = 0;
  try {
    if (!handle) OBRI_THROW(kOBRIErr_InvalidParam);
    size_t position = 0;
    HandleList* list = FindRecorded(handle, &position);
    if (!list) OBRI_THROW_QUIET(0);
    OBRIUDCmdHandleInfo entry = std::move((*list)[position]);
    list->erase(list->begin() + position);
    if (entry.refCount > 1) {
      --entry.refCount;
      list->push_back(std::move(entry));
      _putlog(7, "OBRIUDPrint %s handleInfo ref count %d \n", "DeleteHandleDict", entry.refCount);
    }
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDPrint %s--- %d \n", "DeleteHandleDict", err);
  return err;
}

// A closed handle has no address, so it is never found.
bool OBRIUDPrint::CheckExistHandle(OBRIUDCmdBase* handle, HandleList* list, int* position) {
  _putlog(7, "OBRIUDPrint %s+++\n", "CheckExistHandle");
  OBRI_Err err = 0;
  bool exists = false;
  try {
    if (!handle) OBRI_THROW(kOBRIErr_InvalidParam);
    HandleList recorded;
    err = GetHandlesAtDeviceURI(handle->GetDeviceURI(), &recorded);
    if (err == 0) {
      const int found = CheckExistHandleInVec(handle, &recorded);
      exists = found >= 0 && !recorded.empty();
      if (exists && list && position) {
        *list = recorded;
        *position = found;
      }
    }
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDPrint %s--- %d existance %d\n", "CheckExistHandle", err, exists ? 1 : 0);
  return exists;
}

int OBRIUDPrint::CheckExistHandleInVec(OBRIUDCmdBase* handle, const HandleList* list) {
  _putlog(7, "OBRIUDPrint %s+++\n", "CheckExistHandleInVec");
  int found = -1;
  try {
    if (!handle || !list) OBRI_THROW(kOBRIErr_InvalidParam);
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].handle == handle) {
        found = static_cast<int>(i);
        break;
      }
    }
  } catch (...) {
    found = -1;
  }
  _putlog(7, "OBRIUDPrint %s--- ind %d\n", "CheckExistHandleInVec", found);
  return found;
}

OBRI_Err OBRIUDPrint::GetHandlesAtDeviceURI(const char* deviceURI, HandleList* list) {
  _putlog(7, "OBRIUDPrint %s+++\n", "GetHandlesAtDeviceURI");
  OBRI_Err err = 0;
  try {
    if (!list || !list->empty() || !deviceURI || !*deviceURI) OBRI_THROW(kOBRIErr_InvalidParam);
    auto found = mHandleDict.find(deviceURI);
    if (found != mHandleDict.end()) *list = found->second;
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDPrint %s--- %d \n", "GetHandlesAtDeviceURI", err);
  return err;
}

OBRI_Err OBRIUDPrint::GetHandleAtCMD(HandleList list, OBRIUD_Command kind, OBRIUDCmdBase** handle) {
  _putlog(7, "OBRIUDPrint %s+++\n", "GetHandleAtCMD");
  if (handle) {
    *handle = nullptr;
    for (const OBRIUDCmdHandleInfo& entry : list) {
      if (entry.handle && entry.handle->GetOpenedCMD() == kind) {
        *handle = entry.handle;
        break;
      }
    }
  }
  _putlog(7, "OBRIUDPrint %s--- %d \n", "GetHandleAtCMD", 0);
  return 0;
}
