#include "Socket/OBRISocket.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "Primitives/XGTimer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const int kDefaultTimeoutMs = 5000;
const int kSliceMs = 1000;          // longest single wait inside a loop
// Deep: the accept loop refuses a connection it will not serve at the cost
// of an accept and a close, so a long queue empties fast; a short one is
// full whenever a flood of connections meets an accept loop that waits for
// the processor, and then nobody else can connect.
const int kListenBacklog = 4096;
const useconds_t kNotReadyPauseUs = 1000;
const useconds_t kConnectRetryPauseUs = 100000;

// The next wait slice: a second, or less when the deadline is nearer.
int SliceUntil(int64_t deadline) {
  int64_t left = XGTimerRemainTimeUntilFired(deadline);
  return left < kSliceMs ? static_cast<int>(left) : kSliceMs;
}

// Passes a failure on to the operation's handler without a raise line.
void RaiseIfFailed(OBRI_Err err) {
  if (err != 0) OBRI_THROW_QUIET(err);
}

// Sets or clears O_NONBLOCK; false when the flags cannot be read or set.
bool ChangeNonblockingFlag(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) != -1;
}

// The result of one send or recv of n bytes: 0 with len = n; 0 bytes moved
// (the peer has gone) -99 with no line; EAGAIN or EINTR after readiness is
// "not ready", -9 with no line; any other error is raised as -99 for the
// caller's catch line.
OBRI_Err TransferResult(ssize_t n, unsigned int& len) {
  len = 0;
  if (n > 0) {
    len = static_cast<unsigned int>(n);
    return 0;
  }
  if (n == 0) return kOBRIErr_Other;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kOBRIErr_Timeout;
  OBRI_THROW_QUIET(kOBRIErr_Other);
}

// Binds fd to a path with the creation mask 0, so that the socket file is
// born with the socket's own mode and no client ever finds it with less.
// The mask belongs to the whole process, so the bind runs on a thread of
// its own that takes a file-system context (and so a mask) of its own.
int BindWithoutMask(int fd, const struct sockaddr* address, socklen_t length) {
  int result = -1;
  int error = 0;
  std::thread([&] {
    if (unshare(CLONE_FS) == 0) {
      umask(0);
      result = bind(fd, address, length);
    }
    error = errno;
  }).join();
  errno = error;
  return result;
}

// Holds a CThread's lock for one scope.
class ListGuard {
 public:
  explicit ListGuard(CThread& lock) : mLock(lock) { mLock.Lock(); }
  ~ListGuard() { mLock.Unlock(); }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  CThread& mLock;
};

}  // namespace

OBRISocket::OBRISocket(bool isServer)
    : mSocket(-1), mSocketName{}, mIsServer(isServer), mListLock(0, nullptr) {
  ResetConnectionList();
}

OBRISocket::~OBRISocket() {}

// Read and write stretch the caller's time-out: (ms + 500) * 2, capped at the
// largest int; a negative ms means the default.
int OBRISocket::TimeoutFor(int ms) {
  if (ms < 0) return kDefaultTimeoutMs;
  int64_t stretched = (static_cast<int64_t>(ms) + 500) * 2;
  return stretched > INT_MAX ? INT_MAX : static_cast<int>(stretched);
}

// Opens a Unix-domain socket on path as a server or a client. Refusals (bad
// path, already open) leave the object untouched; a later failure leaves it
// closed, with a server's socket file removed.
OBRI_Err OBRISocket::Open(const char* path, int ms) {
  OBRI_Err err = 0;
  int fd = -1;
  bool pathTaken = false;
  try {
    if (path == nullptr || std::strlen(path) > kMaxPathLength) OBRI_THROW(kOBRIErr_InvalidParam);
    if (mSocket != -1) OBRI_THROW(kOBRIErr_AlreadyOpen);

    std::memset(mSocketName, 0, sizeof(mSocketName));
    std::memcpy(mSocketName, path, std::strlen(path));
    pathTaken = true;
    if (mIsServer) unlink(mSocketName);  // a stale file would make bind fail

    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) OBRI_THROW(kOBRIErr_Other);

    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, mSocketName, std::strlen(mSocketName));

    if (!mIsServer) {
      if (ms < 0) ms = kDefaultTimeoutMs;
      OBRI_Err connected = ConnectWithTimeout(
          fd, ms, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
      if (connected != 0) {
        _putlog(2, "socketName %s connect faild. errno %d", mSocketName, errno);
        OBRI_THROW_QUIET(connected);
      }
    } else {
      // Clients of every user may connect: the file is born with mode 0666
      // (see BindWithoutMask), and nothing is ever set at the path, where
      // another process could have swapped a link in.
      if (fchmod(fd, 0666) != 0) OBRI_THROW_QUIET(kOBRIErr_Other);
      socklen_t length = offsetof(struct sockaddr_un, sun_path) + std::strlen(mSocketName) + 1;
      if (BindWithoutMask(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        _putlog(2, "socketName %s bind faild. errno %d", mSocketName, errno);
        OBRI_THROW_QUIET(kOBRIErr_Other);
      }
      if (listen(fd, kListenBacklog) != 0) {
        _putlog(2, "socketName %s listen faild. errno %d", mSocketName, errno);
        OBRI_THROW_QUIET(kOBRIErr_Other);
      }
      // Non-blocking, so that the accept loop can take a queued connection
      // without a wait first; accepted connections do not inherit it.
      if (!ChangeNonblockingFlag(fd, true)) OBRI_THROW_QUIET(kOBRIErr_Other);
    }
    mSocket = fd;
  }
  OBRI_CATCH(err)
  if (err != 0 && pathTaken) {
    if (fd >= 0) close(fd);
    if (mIsServer) RemoveSocketFile();
  }
  return err;
}

// TCP form: a client on the loopback address, a server on all addresses.
OBRI_Err OBRISocket::Open(int port, int ms) {
  OBRI_Err err = 0;
  int fd = -1;
  try {
    if (mSocket != -1) OBRI_THROW(kOBRIErr_AlreadyOpen);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) OBRI_THROW(kOBRIErr_Other);

    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!mIsServer) {
      if (ms < 0) ms = kDefaultTimeoutMs;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      RaiseIfFailed(ConnectWithTimeout(
          fd, ms, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
      OBRI_THROW_QUIET(0);
    }
    int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
      OBRI_THROW_QUIET(kOBRIErr_Other);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
      OBRI_THROW_QUIET(kOBRIErr_Other);
    if (listen(fd, kListenBacklog) != 0) OBRI_THROW_QUIET(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  if (err == 0)
    mSocket = fd;
  else if (fd >= 0)
    close(fd);
  return err;
}

// Closes the socket. A server first shuts its tracked connections down (their
// owners close them) and removes its socket file. The descriptor is gone
// after close() whatever it returned: Linux releases the number even on
// failure, so a retry could close a descriptor someone else now holds.
OBRI_Err OBRISocket::Close() {
  OBRI_Err err = 0;
  try {
    if (mSocket == -1) {
      if (mIsServer) RemoveSocketFile();  // left by a set-up that failed
      OBRI_THROW_QUIET(0);
    }
    if (mIsServer) CloseAllConnect();
    int closed = close(mSocket.exchange(-1));
    if (mIsServer) RemoveSocketFile();
    if (closed != 0) OBRI_THROW(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  return err;
}

void OBRISocket::RemoveSocketFile() {
  if (mSocketName[0] == '\0') return;
  unlink(mSocketName);
  std::memset(mSocketName, 0, sizeof(mSocketName));
}

// Waits up to ms for one connection; a time-out is returned without a line.
OBRI_Err OBRISocket::Accept(int& fd, int ms) {
  OBRI_Err err = 0;
  fd = -1;
  try {
    if (!mIsServer || mSocket == -1) OBRI_THROW_QUIET(kOBRIErr_InvalidParam);
    if (ms < 0) ms = kDefaultTimeoutMs;
    OBRI_Err accepted = AcceptWithTimeout(fd, ms);
    if (accepted == kOBRIErr_Timeout) return accepted;
    RaiseIfFailed(accepted);
  }
  OBRI_CATCH(err)
  return err;
}

// Drops an accepted connection from the list and closes it in one step under
// the list lock, so that a descriptor number reused by the next accept is
// never dropped or shut down by mistake. The entry goes whatever close()
// returns: the number is released either way.
OBRI_Err OBRISocket::CloseConnect(int fd) {
  OBRI_Err err = 0;
  try {
    ListGuard guard(mListLock);
    DropFromListOnly(fd);
    if (close(fd) != 0) OBRI_THROW(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRISocket::Write(const char* buf, unsigned int& len, int fd, int ms) {
  OBRI_Err err = 0;
  try {
    int own = mSocket;
    if (own == -1 || buf == nullptr || len == 0) OBRI_THROW_QUIET(kOBRIErr_InvalidParam);
    // The send loop reports its own failures; time-outs stay silent.
    return WriteWithTimeOut(buf, len, fd == -1 ? own : fd, TimeoutFor(ms));
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRISocket::Read(char* buf, unsigned int& len, int fd, int ms) {
  OBRI_Err err = 0;
  try {
    int own = mSocket;
    if (own == -1 || buf == nullptr || len == 0) OBRI_THROW_QUIET(kOBRIErr_InvalidParam);
    // A closed peer (-99) and a time-out come back without a line.
    return ReadWithTimeOut(buf, len, fd == -1 ? own : fd, TimeoutFor(ms));
  }
  OBRI_CATCH(err)
  return err;
}

// Client connect loop on a non-blocking descriptor: retries every 100 ms
// until the deadline. On failure errno holds the last connect error, for the
// caller's line.
OBRI_Err OBRISocket::ConnectWithTimeout(int fd, int ms, const struct sockaddr* address,
                                        socklen_t length) {
  OBRI_Err err = 0;
  bool nonblocking = false;
  int lastErr = 0;
  try {
    int64_t deadline = XGTimerGetTimeFromCurrent(ms);
    RaiseIfFailed(SetNonblocking(fd));
    nonblocking = true;
    while (ConnectCore(fd, address, length, &lastErr) != 0) {
      if (XGTimerIsFiredWithEnd(deadline)) {
        _putlog(2, "connect faild. errno %d", lastErr);
        OBRI_THROW_QUIET(kOBRIErr_Timeout);
      }
      usleep(kConnectRetryPauseUs);
    }
  }
  OBRI_CATCH(err)
  if (nonblocking) SetBlocking(fd);
  if (err != 0 && lastErr != 0) errno = lastErr;
  return err;
}

// One connect: 0 when connected or under way, else -99 with the error number.
OBRI_Err OBRISocket::ConnectCore(int fd, const struct sockaddr* address, socklen_t length,
                                 int* err) {
  if (connect(fd, address, length) == 0 || errno == EINPROGRESS) return 0;
  *err = errno;
  return kOBRIErr_Other;
}

OBRI_Err OBRISocket::SetNonblocking(int fd) {
  OBRI_Err err = 0;
  try {
    if (!ChangeNonblockingFlag(fd, true)) OBRI_THROW(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRISocket::SetBlocking(int fd) {
  OBRI_Err err = 0;
  try {
    if (!ChangeNonblockingFlag(fd, false)) OBRI_THROW(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  return err;
}

// Accept loop: waits in slices until a connection comes or the deadline
// passes (-9, no line). A connection already queued is taken without a wait,
// so that a flood of connections costs no poll each. A wait or accept that
// brings nothing is retried after a 1 ms pause; an invalid listening
// descriptor fails at once.
OBRI_Err OBRISocket::AcceptWithTimeout(int& fd, int ms) {
  OBRI_Err err = 0;
  try {
    if (!mIsServer || mSocket == -1 || ms < 0) OBRI_THROW_QUIET(kOBRIErr_InvalidParam);
    int64_t deadline = XGTimerGetTimeFromCurrent(ms);
    for (;;) {
      if (XGTimerIsFiredWithEnd(deadline)) return kOBRIErr_Timeout;
      if (AcceptCore(fd) == 0 && fd >= 0) break;
      OBRI_Err ready = SelectRead(mSocket, SliceUntil(deadline));
      if (ready == kOBRIErr_Other) OBRI_THROW_QUIET(ready);
      if (ready == 0 && AcceptCore(fd) == 0 && fd >= 0) break;
      usleep(kNotReadyPauseUs);
    }
  }
  OBRI_CATCH(err)
  return err;
}

// Accepts one connection and enters it in the connection list. A connection
// that finds the list full (or already listed) is handed out all the same.
OBRI_Err OBRISocket::AcceptCore(int& fd) {
  OBRI_Err err = 0;
  fd = -1;
  try {
    int connection = accept(mSocket, nullptr, nullptr);
    if (connection < 0) {
      // Not a failure: the client went away or a signal came in between.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return kOBRIErr_Timeout;
      OBRI_THROW_QUIET(kOBRIErr_Other);
    }
    fd = connection;
    AddConnectionList(connection);
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRISocket::SelectRead(int fd, int sliceMs) { return WaitReady(fd, POLLIN, sliceMs); }

OBRI_Err OBRISocket::SelectWrite(int fd, int sliceMs) { return WaitReady(fd, POLLOUT, sliceMs); }

// poll() rather than select(): descriptors of 1024 and above are fine. A
// hang-up or error counts as ready; the following call then reports it.
OBRI_Err OBRISocket::WaitReady(int fd, short events, int sliceMs) {
  struct pollfd entry;
  entry.fd = fd;
  entry.events = events;
  entry.revents = 0;
  int n = poll(&entry, 1, sliceMs);
  if (n < 0) return (errno == EINTR || errno == EAGAIN) ? kOBRIErr_Timeout : kOBRIErr_Other;
  if (n == 0) return kOBRIErr_Timeout;
  if (entry.revents & POLLNVAL) return kOBRIErr_Other;
  return 0;
}

// Send loop: sends the whole buffer in pieces until the deadline t (already
// stretched). On return len holds the count sent. A time-out gives -9 without
// a line; a failed send -99 with its lines.
OBRI_Err OBRISocket::WriteWithTimeOut(const char* buf, unsigned int& len, int fd, int t) {
  OBRI_Err err = 0;
  bool nonblocking = false;
  unsigned int sent = 0;
  try {
    RaiseIfFailed(SetNonblocking(fd));
    nonblocking = true;
    int64_t deadline = XGTimerGetTimeFromCurrent(t);
    while (sent < len) {
      if (XGTimerIsFiredWithEnd(deadline)) {
        err = kOBRIErr_Timeout;
        break;
      }
      OBRI_Err ready = SelectWrite(fd, SliceUntil(deadline));
      if (ready == kOBRIErr_Other) OBRI_THROW(ready);
      if (ready != 0) {
        usleep(kNotReadyPauseUs);
        continue;
      }
      unsigned int piece = len - sent;
      OBRI_Err result = WriteCore(buf + sent, piece, fd);
      if (result == kOBRIErr_Timeout) {  // not writable after all
        usleep(kNotReadyPauseUs);
        continue;
      }
      if (result != 0) OBRI_THROW(kOBRIErr_Other);
      sent += piece;
    }
  }
  OBRI_CATCH(err)
  if (nonblocking) SetBlocking(fd);
  len = sent;
  return err;
}

// One send. MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a signal.
OBRI_Err OBRISocket::WriteCore(const char* buf, unsigned int& len, int fd) {
  OBRI_Err err = 0;
  try {
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    NoteTransfer(fd, n);
    return TransferResult(n, len);
  }
  OBRI_CATCH(err)
  return err;
}

// Receive loop: waits until fd is readable, then makes one receive. A
// time-out gives -9 with len unchanged; a closed peer -99 with len 0.
OBRI_Err OBRISocket::ReadWithTimeOut(char* buf, unsigned int& len, int fd, int t) {
  OBRI_Err err = 0;
  bool nonblocking = false;
  try {
    RaiseIfFailed(SetNonblocking(fd));
    nonblocking = true;
    int64_t deadline = XGTimerGetTimeFromCurrent(t);
    for (;;) {
      if (XGTimerIsFiredWithEnd(deadline)) {
        err = kOBRIErr_Timeout;
        break;
      }
      OBRI_Err ready = SelectRead(fd, SliceUntil(deadline));
      if (ready == kOBRIErr_Other) {
        len = 0;
        OBRI_THROW_QUIET(ready);
      }
      if (ready == 0) {
        unsigned int got = len;
        err = ReadCore(buf, got, fd);
        if (err != kOBRIErr_Timeout) {  // -9 here: not readable after all
          len = got;
          break;
        }
        err = 0;
      }
      usleep(kNotReadyPauseUs);
    }
  }
  OBRI_CATCH(err)
  if (nonblocking) SetBlocking(fd);
  return err;
}

// One receive of up to len bytes.
OBRI_Err OBRISocket::ReadCore(char* buf, unsigned int& len, int fd) {
  OBRI_Err err = 0;
  try {
    const ssize_t n = recv(fd, buf, len, 0);
    NoteTransfer(fd, n);
    return TransferResult(n, len);
  }
  OBRI_CATCH(err)
  return err;
}

// Leaves errno as it is, for the result that follows.
void OBRISocket::NoteTransfer(int fd, ssize_t n) {
  if (fd == mSocket) mPeerClosedUnread = n < 0 && (errno == EPIPE || errno == ECONNRESET);
}

void OBRISocket::ResetConnectionList() {
  for (int& entry : mConnectionList) entry = -1;
}

OBRI_Err OBRISocket::AddConnectionList(int fd) {
  OBRI_Err err = 0;
  try {
    ListGuard guard(mListLock);
    if (CheckExistConnectionList(fd)) OBRI_THROW(kOBRIErr_InvalidParam);
    for (int& entry : mConnectionList) {
      if (entry == -1) {
        entry = fd;
        break;
      }
    }
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRISocket::DeleteConnectionList(int fd) {
  ListGuard guard(mListLock);
  DropFromListOnly(fd);
  return 0;
}

// Call with the list lock held.
void OBRISocket::DropFromListOnly(int fd) {
  for (int& entry : mConnectionList) {
    if (entry == fd) {
      entry = -1;
      return;
    }
  }
}

// Call with the list lock held.
bool OBRISocket::CheckExistConnectionList(int fd) {
  for (int entry : mConnectionList)
    if (entry == fd) return true;
  return false;
}

// Shuts every listed connection down so that the threads serving them see
// the end of their connection; each owner closes its descriptor with
// CloseConnect, which also drops it from the list.
OBRI_Err OBRISocket::CloseAllConnect() {
  ListGuard guard(mListLock);
  for (int entry : mConnectionList)
    if (entry != -1) shutdown(entry, SHUT_RDWR);
  return 0;
}
