#include "OBRIUDDoBase.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDCmdBase.h"
#include "OBRIUDInData.h"
#include "OBRIUDRequestRules.h"
#include "Primitives/LocalAlloc.h"
#include "Primitives/XGTimer.h"
#include "Socket/OBRISerialDataConverter.h"
#include "Socket/OBRISocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

OBRIUDDoBase::OBRIUDDoBase(const char* service, unsigned int maxConnections)
    : mSocket(new (std::nothrow) OBRISocket(true)), mConnectionLimit(service, maxConnections) {}

OBRIUDDoBase::~OBRIUDDoBase() { delete mSocket; }

void OBRIUDDoBase::Task(int fd) {
  _putlog(7, "OBRIUDDoBase %s+++\n", "Task");
  OperationManager(fd);
  _putlog(7, "OBRIUDDoBase %s---\n", "Task");
}

OBRI_Err OBRIUDDoBase::SearchDevice(OBRIUDSearchOutData**, unsigned int&) { return kOBRIErr_NotSupported; }
OBRI_Err OBRIUDDoBase::OpenChannel(OBRIUDOpenChInData*, OBRIUDOpenChOutData*) { return kOBRIErr_NotSupported; }
OBRI_Err OBRIUDDoBase::CloseChannel(OBRIUDCloseChInData*) { return kOBRIErr_NotSupported; }
OBRI_Err OBRIUDDoBase::GetStatus(OBRIUDGetStatusInData*, OBRIUDGetStatusOutData*) { return kOBRIErr_NotSupported; }
OBRI_Err OBRIUDDoBase::GetDeviceID(OBRIUDGetDevIDInData*, OBRIUDGetDevIDOutData*) { return kOBRIErr_NotSupported; }
OBRI_Err OBRIUDDoBase::IOCTL(OBRIUDIOCTLInData*, OBRIUDIOCTLOutData**, unsigned int&) { return kOBRIErr_NotSupported; }
OBRI_Err OBRIUDDoBase::Cancel(OBRIUDCancelInData*) { return kOBRIErr_NotSupported; }

int OBRIUDDoBase::Fork() {
  pid_t pid = fork();
  if (pid == -1) _putlog(7, "can not fork\n");
  return pid;
}

void OBRIUDDoBase::SigSet() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NOCLDWAIT;
  if (sigaction(SIGCHLD, &action, nullptr) != 0) exit(1);
}

// Writes on the connection's command handle; the count written goes back
// with 0 and with a time-out after part of the data (-9).
OBRI_Err OBRIUDDoBase::Write(OBRIUDWriteInData* in, OBRIUDWriteOutData* out) {
  _putlog(7, "OBRIUDDoBase %s+++\n", "Write");
  OBRI_Err err = 0;
  try {
    if (!in || !out) OBRI_THROW(kOBRIErr_InvalidParam);
    out->writtenSize = 0;
    OBRIUDCmdBase* handle = in->cmdHandle;
    if (!handle) {
      _putlog(7, "OBRIUDDoBase %s cmdHandle is NULL!!!!!!!!\n", "Write");
      OBRI_THROW(kOBRIErr_Other);
    }
    // The handle counts in a signed int.
    if (in->writeSize > static_cast<uint32_t>(INT_MAX)) OBRI_THROW(kOBRIErr_InvalidParam);
    _putlog(7, "OBRIUDDoBase %s write cmdHandle's address is %p\n", "Write", static_cast<void*>(handle));
    int size = static_cast<int>(in->writeSize);
    OBRI_Err result = handle->Write(in->data, &size, in->timeout);
    _putlog(7, "OBRIUDDoBase %s write size %d\n", "Write", size);
    if (result == 0 || result == kOBRIErr_Timeout) out->writtenSize = static_cast<uint32_t>(size);
    _putlog(7, "OBRIUDDoBase %s--- %d \n", "Write", result);
    return result;
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDDoBase %s--- %d \n", "Write", err);
  return err;
}

// Reads from the connection's command handle into a new reply record: the
// count, then the bytes (or, for a size query, the size and one zero byte).
OBRI_Err OBRIUDDoBase::Read(OBRIUDReadInData* in, OBRIUDReadOutData** out, unsigned int& size) {
  _putlog(7, "OBRIUDDoBase %s+++\n", "Read");
  OBRI_Err err = 0;
  OBRIUDReadOutData* record = nullptr;
  try {
    if (!in || !out) OBRI_THROW(kOBRIErr_InvalidParam);
    *out = nullptr;
    OBRIUDCmdBase* handle = in->cmdHandle;
    if (!handle) {
      _putlog(7, "OBRIUDDoBase %s cmdHandle is NULL!!!!!!!!\n", "Read");
      OBRI_THROW(kOBRIErr_Other);
    }
    _putlog(7, "OBRIUDDoBase %s read cmdHandle's address is %p\n", "Read", static_cast<void*>(handle));
    // The reply must fit the largest frame a client takes.
    int wanted = std::min<int>(in->readSize, static_cast<int>(kOBRIUDMaxData));
    // Data goes straight into the reply record behind its count.
    unsigned int capacity = wanted > 0 ? static_cast<unsigned int>(wanted) : 1;
    record = static_cast<OBRIUDReadOutData*>(LocalAlloc(0, offsetof(OBRIUDReadOutData, data) + capacity));
    if (!record) OBRI_THROW(kOBRIErr_NoMemory);
    int count = wanted > 0 ? wanted : in->readSize;
    OBRI_Err result = handle->Read(wanted > 0 ? record->data : nullptr, &count, in->timeout);
    _putlog(7, "OBRIUDDoBase %s read size %d\n", "Read", count);
    if (result) OBRI_THROW(result);
    if (wanted > 0) {
      // Never trust a count beyond what was asked for.
      if (count < 0 || count > wanted) OBRI_THROW(kOBRIErr_Other);
      record->readSize = static_cast<uint32_t>(count);
      size = offsetof(OBRIUDReadOutData, data) + static_cast<unsigned int>(count);
    } else {
      record->readSize = static_cast<uint32_t>(count);
      size = sizeof(OBRIUDReadOutData);
    }
    *out = record;
    record = nullptr;
  }
  OBRI_CATCH(err)
  LocalFree(record);
  _putlog(7, "OBRIUDDoBase %s--- %d \n", "Read", err);
  return err;
}

OBRI_Err OBRIUDDoBase::RunOperation(OBRIUDOperationTable operation, char* payload,
                                    OBRIUDCmdBase*& openHandle, char* localReply,
                                    const char*& reply, unsigned int& replySize,
                                    char*& serviceReply, bool& keepOpen) {
  OBRI_Err result = 0;
  keepOpen = false;
  switch (operation) {
    case kOBRIUDOp_SearchDevice: {
      OBRIUDSearchOutData* out = nullptr;
      unsigned int size = 0;
      result = SearchDevice(&out, size);
      serviceReply = reinterpret_cast<char*>(out);
      if (result == 0 && out) {
        reply = serviceReply;
        replySize = size;
      }
      break;
    }
    case kOBRIUDOp_OpenChannel: {
      keepOpen = true;
      if (openHandle) {
        result = kOBRIErr_AlreadyOpen;
        break;
      }
      auto* in = reinterpret_cast<OBRIUDOpenChInData*>(payload);
      auto* out = reinterpret_cast<OBRIUDOpenChOutData*>(localReply);
      OBRIUDInData::ReviseDeviceOffset(&in->device, operation);
      result = OpenChannel(in, out);
      if (result == 0) {
        openHandle = out->cmdHandle;
        reply = localReply;
        replySize = sizeof *out;
      }
      break;
    }
    case kOBRIUDOp_CloseChannel: {
      auto* in = reinterpret_cast<OBRIUDCloseChInData*>(payload);
      if (!openHandle) break;
      if (in->cmdHandle && in->cmdHandle == openHandle) {
        result = CloseChannel(in);
        // A service that let go of the handle clears it in the request, also
        // when its close then failed.
        if (result == 0 || !in->cmdHandle) openHandle = nullptr;
      } else {
        _putlog(6, "OBRIUDDoBase %s CloseChannel param error\n", "OperationManager");
        _putlog(6, "OBRIUDDoBase %s opendPrintHandle's address is %p\n", "OperationManager",
                static_cast<void*>(openHandle));
        _putlog(6, "OBRIUDDoBase %s closeChInData->cmdHandle's address is %p\n", "OperationManager",
                static_cast<void*>(in->cmdHandle));
        result = kOBRIErr_InvalidParam;
      }
      break;
    }
    case kOBRIUDOp_Write: {
      keepOpen = true;
      auto* in = reinterpret_cast<OBRIUDWriteInData*>(payload);
      auto* out = reinterpret_cast<OBRIUDWriteOutData*>(localReply);
      if (in->cmdHandle && in->cmdHandle != openHandle) {
        result = kOBRIErr_InvalidParam;
        break;
      }
      result = Write(in, out);
      if (result == 0 || result == kOBRIErr_Timeout) {
        _putlog(7, "OBRIUDDoBase %s wrote size %u\n", "OperationManager", out->writtenSize);
        reply = localReply;
        replySize = sizeof *out;
      }
      break;
    }
    case kOBRIUDOp_Read: {
      keepOpen = true;
      auto* in = reinterpret_cast<OBRIUDReadInData*>(payload);
      if (in->cmdHandle && in->cmdHandle != openHandle) {
        result = kOBRIErr_InvalidParam;
        break;
      }
      OBRIUDReadOutData* out = nullptr;
      unsigned int size = 0;
      result = Read(in, &out, size);
      serviceReply = reinterpret_cast<char*>(out);
      if (result == 0 && out) {
        reply = serviceReply;
        replySize = size;
      }
      break;
    }
    case kOBRIUDOp_GetStatus: {
      auto* in = reinterpret_cast<OBRIUDGetStatusInData*>(payload);
      auto* out = reinterpret_cast<OBRIUDGetStatusOutData*>(localReply);
      OBRIUDInData::ReviseDeviceOffset(&in->device, operation);
      result = GetStatus(in, out);
      if (result == 0) {
        reply = localReply;
        replySize = sizeof *out;
      }
      break;
    }
    case kOBRIUDOp_GetDeviceID: {
      auto* in = reinterpret_cast<OBRIUDGetDevIDInData*>(payload);
      auto* out = reinterpret_cast<OBRIUDGetDevIDOutData*>(localReply);
      OBRIUDInData::ReviseDeviceOffset(&in->device, operation);
      result = GetDeviceID(in, out);
      if (result == 0) {
        reply = localReply;
        replySize = sizeof *out;
      }
      break;
    }
    case kOBRIUDOp_Cancel: {
      // Its references were checked like a status request's. Without an
      // address there is nothing a cancel could name: no service sees it.
      auto* in = reinterpret_cast<OBRIUDCancelInData*>(payload);
      OBRIUDInData::ReviseDeviceOffset(&in->device, operation);
      if (!in->device.deviceURI || !*in->device.deviceURI) {
        result = kOBRIErr_InvalidParam;
        break;
      }
      result = Cancel(in);
      break;
    }
    case kOBRIUDOp_IOCTL: {
      auto* in = reinterpret_cast<OBRIUDIOCTLInData*>(payload);
      OBRIUDInData::ReviseDeviceOffsetIOCTL(in);
      OBRIUDIOCTLOutData* out = nullptr;
      unsigned int size = 0;
      result = IOCTL(in, &out, size);
      serviceReply = reinterpret_cast<char*>(out);
      if (result == 0 && out) {
        reply = serviceReply;
        replySize = size;
      }
      break;
    }
  }
  return result;
}

// Serves one accepted connection until it ends; see the class comment.
void OBRIUDDoBase::OperationManager(int fd) {
  WorkPriority();
  _putlog(7, "OBRIUDDoBase %s+++\n", "OperationManager");
  if (fd < 0 || !mSocket) {
    _putlog(7, "OBRIUDDoBase %s param invalid\n", "OperationManager");
    return;
  }
  OBRIUDCmdBase* openHandle = nullptr;
  char* payload = nullptr;
  char* serviceReply = nullptr;
  try {
    for (;;) {
      OBRIUDHeader header;
      OBRI_Err err = OBRISerialDataConverter::RecvUDDataHeader(header, mSocket, fd, kHeaderTimeout);
      if (err) OBRI_THROW(err);
      const auto operation = static_cast<OBRIUDOperationTable>(header.operation);

      // A size that no request of the operation has ends the connection
      // before anything is reserved or read for it.
      uint32_t least = 0, most = 0;
      if (!OBRIUDRequestRules::SizeBounds(operation, least, most)) OBRI_THROW_QUIET(kOBRIErr_NotSupported);
      if (header.dataSize > most) {
        _putlog(3, "OBRIUDDoBase %s payload of %u bytes is over the limit of %u, connection closed\n",
                "OperationManager", header.dataSize, static_cast<unsigned int>(most));
        OBRI_THROW_QUIET(kOBRIErr_Other);
      }
      if (header.dataSize < least) OBRI_THROW(kOBRIErr_Other);
      // A write on a connection without a handle can only be refused: its
      // data is read and dropped, never held.
      const bool dropData = operation == kOBRIUDOp_Write && !openHandle;
      if (header.dataSize) {
        // A control request is read as its whole in-memory record.
        unsigned int capacity = dropData ? sizeof(OBRIUDWriteInData) : header.dataSize;
        if (operation == kOBRIUDOp_IOCTL)
          capacity = std::max<unsigned int>(capacity, sizeof(OBRIUDIOCTLInData));
        payload = static_cast<char*>(LocalAlloc(0, capacity));
        if (!payload) OBRI_THROW(kOBRIErr_NoMemory);
        err = OBRISerialDataConverter::RecvUDDataData(payload, header.dataSize, mSocket, fd, kDataTimeout,
                                                      dropData ? offsetof(OBRIUDWriteInData, data) : UINT_MAX);
        if (err) OBRI_THROW(err);
      }

      err = dropData ? OBRIUDRequestRules::CheckWriteHead(*reinterpret_cast<OBRIUDWriteInData*>(payload),
                                                          header.dataSize)
                     : OBRIUDRequestRules::Check(operation, payload, header.dataSize);
      if (err == kOBRIErr_NotSupported) OBRI_THROW_QUIET(err);
      if (err) OBRI_THROW(kOBRIErr_Other);

      union {
        OBRIUDOpenChOutData open;
        OBRIUDWriteOutData write;
        OBRIUDGetStatusOutData status;
        OBRIUDGetDevIDOutData deviceID;
      } localReply;
      std::memset(&localReply, 0, sizeof localReply);
      const char* reply = nullptr;
      unsigned int replySize = 0;
      bool keepOpen = false;
      OBRI_Err result = RunOperation(operation, payload, openHandle, reinterpret_cast<char*>(&localReply),
                                     reply, replySize, serviceReply, keepOpen);
      _putlog(7, "OBRIUDDoBase %s Operation %d, err %d\n", "OperationManager", header.operation, result);

      err = OBRISerialDataConverter::SendUDData(reply, reply ? replySize : 0, operation, result,
                                                mSocket, fd, kReplyTimeout);
      _putlog(7, "OBRIUDDoBase %s SendUDData err %d\n", "OperationManager", err);
      LocalFree(serviceReply);
      serviceReply = nullptr;
      LocalFree(payload);
      payload = nullptr;
      if (err) OBRI_THROW(err);
      if (!keepOpen) break;
    }
  } catch (...) {
    _putlog(7, "OBRIUDDoBase %s Catch exception\n", "OperationManager");
  }
  LocalFree(serviceReply);
  LocalFree(payload);
  EndConnection(fd, openHandle);
  _putlog(7, "OBRIUDDoBase %s--- %d \n", "OperationManager", 0);
}

// Closes a handle the client left open, waits a little for the client to
// close its end, and closes the connection. A handle left open is a job the
// client never finished: what it left unfinished is dropped, not sent.
void OBRIUDDoBase::EndConnection(int fd, OBRIUDCmdBase*& openHandle) {
  if (openHandle) {
    _putlog(6, "OBRIUDDoBase %s Do CloseChannel because not called from client\n", "OperationManager");
    openHandle->Abandon();
    OBRIUDCloseChInData close;
    close.cmdHandle = openHandle;
    CloseChannel(&close);
    openHandle = nullptr;
  }
  _putlog(7, "OBRIUDDoBase %s Client close wait\n", "OperationManager");
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(kCloseWaitMs);
  // Whatever still arrives is thrown away a buffer at a time, so a client
  // that sent more after the last request cannot stretch the wait.
  char discard[4096];
  for (;;) {
    unsigned int length = sizeof discard;
    if (mSocket->Read(discard, length, fd, 1000) == kOBRIErr_Other) break;
    if (XGTimerIsFiredWithEnd(deadline)) break;
    if (mCloseWaitPauseUs) usleep(mCloseWaitPauseUs);
  }
  _putlog(7, "OBRIUDDoBase %s Check client closed OK\n", "OperationManager");
  mSocket->CloseConnect(fd);
}

namespace {

// How far the accept loop runs ahead of the work it admits: on a busy
// machine it still takes connections off the queue as fast as a flood of
// them comes in, so that one that must be served finds room there.
const int kAcceptAhead = 10;

// The priority the process had before its accept loop took its own: that of
// the connections it serves. Taken once, so that a service built again in
// the same process does not raise it twice.
int WorkNice() {
  static const int nice = [] {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? value : 0;
  }();
  return nice;
}

}  // namespace

// On Linux a priority belongs to the calling thread alone.
void OBRIUDDoBase::RaiseAcceptPriority() {
  mAcceptPriorityTried = true;
  mAcceptRaised = setpriority(PRIO_PROCESS, 0, std::max(WorkNice() - kAcceptAhead, -20)) == 0;
}

void OBRIUDDoBase::WorkPriority() {
  if (mAcceptRaised) setpriority(PRIO_PROCESS, 0, WorkNice());
}

int OBRIUDDoBase::AcceptConnection() {
  if (!mAcceptPriorityTried) RaiseAcceptPriority();
  for (;;) {
    int fd = -1;
    if (mSocket->Accept(fd, 10000) == 0 && fd >= 0) return fd;
    usleep(10000);
  }
}

bool OBRIUDDoBase::AdmitConnection(int fd, uid_t& user) {
  mConnectionLimit.ReleaseEnded();
  user = OBRIUDConnectionLimit::PeerUser(fd);
  if (mConnectionLimit.Admit(user)) return true;
  mSocket->CloseConnect(fd);
  return false;
}

// Each admitted connection gets a process of its own. The parent learns of
// its end through a pipe whose write end only the child holds: child exits
// stay ignored and reaped by themselves.
OBRI_Err OBRIUDDoBase::ServeInChildProcesses(const char* path, const char* className,
                                             bool traceChildTask) {
  OBRI_Err err = 0;
  try {
    if (!mSocket) OBRI_THROW_QUIET(kOBRIErr_NoMemory);
    SigSet();
    err = mSocket->Open(path, 5000);
    if (err) OBRI_THROW(err);
    for (;;) {
      int fd = AcceptConnection();
      _putlog(7, "%s %s connection %d\n", className, "Start", fd);
      uid_t user = OBRIUDConnectionLimit::kUnknownUser;
      if (!AdmitConnection(fd, user)) continue;
      int endPipe[2];
      if (pipe2(endPipe, O_CLOEXEC) != 0) {
        // Its end could not be watched: not served.
        mConnectionLimit.Release(user);
        mSocket->CloseConnect(fd);
        continue;
      }
      int pid = Fork();
      if (pid == -1) {
        close(endPipe[0]);
        close(endPipe[1]);
        mConnectionLimit.Release(user);
        // Close only shuts listed connections down; this one has no owner
        // that would close it.
        mSocket->CloseConnect(fd);
        mSocket->Close();
        OBRI_THROW_QUIET(kOBRIErr_Other);
      }
      if (pid == 0) {
        // The connection's own process: serve it, then end at once. The
        // listening socket and its file belong to the service's process.
        close(endPipe[0]);
        if (traceChildTask) _putlog(7, "%s Task+++\n", className);
        Task(fd);
        if (traceChildTask) _putlog(7, "%s Task---\n", className);
        _exit(0);
      }
      close(endPipe[1]);
      mConnectionLimit.ReleaseWhenHungUp(user, endPipe[0]);
      mSocket->CloseConnect(fd);
    }
  }
  OBRI_CATCH(err)
  return err;
}
