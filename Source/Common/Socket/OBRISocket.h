// OBRISocket: a local stream socket (Unix-domain, named by a path) used by the
// daemon's services as servers and by their clients. Every wait is bounded:
// connect, accept, read and write poll in slices of at most one second until a
// millisecond deadline passes.
#pragma once
#include "OBRIErr.h"
#include "Primitives/CThread.h"

#include <atomic>
#include <sys/socket.h>

class OBRISocket {
 public:
  explicit OBRISocket(bool isServer);
  // Closes nothing and removes no file: owners call Close first.
  virtual ~OBRISocket();

  OBRISocket(const OBRISocket&) = delete;
  OBRISocket& operator=(const OBRISocket&) = delete;

  // Server: removes a stale file at path, binds, listens (backlog 4096); the
  // file has mode 0666 from the moment it exists. Client: connects within ms
  // (negative: 5000).
  OBRI_Err Open(const char* path, int ms);
  // TCP form: client on the loopback address, server on all addresses.
  OBRI_Err Open(int port, int ms);
  OBRI_Err Close();

  // Server only: waits up to ms (negative: 5000) for one connection.
  OBRI_Err Accept(int& fd, int ms);
  // Closes an accepted connection and drops it from the connection list.
  OBRI_Err CloseConnect(int fd);

  // fd -1 means the socket's own descriptor. ms is stretched (TimeoutFor).
  // Write sends all len bytes; on return len holds the count sent.
  OBRI_Err Write(const char* buf, unsigned int& len, int fd, int ms);
  // One receive of at most len bytes; on return len holds the count received.
  OBRI_Err Read(char* buf, unsigned int& len, int fd, int ms);

  // The time-out that Read and Write use for a caller's ms.
  static int TimeoutFor(int ms);

  // A client's: whether its last send or receive failed because the server
  // closed the connection without reading what was sent on it (EPIPE,
  // ECONNRESET), so that no request sent on it was looked at.
  bool PeerClosedUnread() const { return mPeerClosedUnread; }

  static const int kConnectionListSize = 127;
  static const unsigned int kMaxPathLength = 102;

 protected:
  OBRI_Err ConnectWithTimeout(int fd, int ms, const struct sockaddr* address, socklen_t length);
  OBRI_Err ConnectCore(int fd, const struct sockaddr* address, socklen_t length, int* err);
  OBRI_Err SetNonblocking(int fd);
  OBRI_Err SetBlocking(int fd);
  OBRI_Err AcceptWithTimeout(int& fd, int ms);
  OBRI_Err AcceptCore(int& fd);
  // One wait of up to a second (less when the deadline is nearer) for fd to
  // become readable or writable: 0 ready, -9 not ready, -99 failure. An
  // invalid descriptor is a failure at once.
  OBRI_Err SelectRead(int fd, int sliceMs);
  OBRI_Err SelectWrite(int fd, int sliceMs);
  OBRI_Err WriteWithTimeOut(const char* buf, unsigned int& len, int fd, int ms);
  OBRI_Err WriteCore(const char* buf, unsigned int& len, int fd);
  OBRI_Err ReadWithTimeOut(char* buf, unsigned int& len, int fd, int ms);
  OBRI_Err ReadCore(char* buf, unsigned int& len, int fd);
  void ResetConnectionList();
  OBRI_Err AddConnectionList(int fd);
  OBRI_Err DeleteConnectionList(int fd);
  bool CheckExistConnectionList(int fd);
  OBRI_Err CloseAllConnect();

 private:
  void DropFromListOnly(int fd);
  // Notes what a send or receive of the socket's own descriptor gave.
  void NoteTransfer(int fd, ssize_t n);
  OBRI_Err WaitReady(int fd, short events, int sliceMs);
  void RemoveSocketFile();

  // Atomic: a server's Close may run while connection threads still read
  // and write their own connections and look at this.
  std::atomic<int> mSocket;
  std::atomic<bool> mPeerClosedUnread{false};
  int mConnectionList[kConnectionListSize];
  char mSocketName[104];
  bool mIsServer;
  CThread mListLock;
};
