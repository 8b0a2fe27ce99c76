/*
 * Speaks the daemon's framed protocol over a Unix stream socket: each frame is a 10-byte header
 * (4-byte payload size, 2-byte operation, 4-byte error, all in host byte order) followed by the
 * payload. Connect, ConnectAs or Adopt sets the descriptor. The send methods write whole frames,
 * and ReadReply reads the header and then exactly the announced number of payload bytes. mEnded
 * tells whether a read stopped because the peer closed rather than because time ran out, and each
 * ReadReply resets it.
 */
#include "ObriClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace harness {

ObriClient::~ObriClient() { Close(); }

bool ObriClient::Connect(const std::string& path, int timeoutMs) {
  Close();
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero, so a path of sizeof sun_path bytes or more is
  // refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A new socket is made for each try, and tries repeat every 20 ms, so a socket file the daemon
    // has not yet created is waited for.
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return false;
    if (connect(mFd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
      mEnded = false;
      return true;
    }
    Close();
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(20000);
  }
}

// On a thread of its own, whose credentials alone change: the raw call, not
// the C library's, which would change every thread's. The connection keeps
// the uid it was made with.
bool ObriClient::ConnectAs(const std::string& path, uid_t user, int timeoutMs) {
  Close();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const int dir = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // For /run/x.socket with dir 7 this gives /proc/self/fd/7/x.socket; substr(slash) keeps the
  // leading slash.
  const std::string viaDir = "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
  bool connected = false;
  std::thread([&] {
    // Only the effective uid changes (-1 keeps the real and saved ones), so the switch back to 0
    // below depends on one of those being 0.
    if (syscall(SYS_setresuid, -1, user, -1) != 0) return;
    connected = Connect(viaDir, timeoutMs);
    syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  close(dir);
  return connected;
}

void ObriClient::Close() {
  if (mFd >= 0) close(mFd);
  mFd = -1;
}

void ObriClient::Adopt(int fd) {
  Close();
  mFd = fd;
  mEnded = false;
}

bool ObriClient::SendRaw(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE; a send of 0 bytes also
    // counts as failure.
    ssize_t n = send(mFd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ObriClient::SendFrameAnnouncing(uint16_t operation, uint32_t announced, const void* payload,
                                     uint32_t size) {
  // The error field is always 0 in requests. announced can differ from size; for example,
  // announcing 100 bytes while sending 4.
  std::vector<char> frame(10 + size);
  std::memcpy(&frame[0], &announced, 4);
  std::memcpy(&frame[4], &operation, 2);
  int32_t err = 0;
  std::memcpy(&frame[6], &err, 4);
  if (size) std::memcpy(&frame[10], payload, size);
  return SendRaw(frame.data(), frame.size());
}

bool ObriClient::SendFrame(uint16_t operation, const void* payload, uint32_t size) {
  return SendFrameAnnouncing(operation, size, payload, size);
}

void ObriClient::ShutdownWrite() {
  if (mFd >= 0) shutdown(mFd, SHUT_WR);
}

bool ObriClient::ReadExact(char* out, size_t size, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (size > 0) {
    // The time left is recomputed on every pass, so the whole read shares one deadline instead of
    // timeoutMs per chunk.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    struct pollfd p = {mFd, POLLIN, 0};
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or poll error returns false without setting mEnded, which is how Ended tells
    // running out of time from a close.
    if (ready <= 0) return false;
    ssize_t n = recv(mFd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the connection.
    if (n <= 0) {
      mEnded = true;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ObriClient::ReadReply(Reply& reply, int timeoutMs) {
  mEnded = false;
  char header[10];
  if (!ReadExact(header, sizeof header, timeoutMs)) return false;
  uint32_t size;
  std::memcpy(&size, header, 4);
  std::memcpy(&reply.operation, header + 4, 2);
  std::memcpy(&reply.err, header + 6, 4);
  reply.payload.assign(size, 0);
  // A size of 0 completes the reply with an empty payload; any other size is read in full under a
  // fresh timeoutMs.
  return size == 0 || ReadExact(reply.payload.data(), size, timeoutMs);
}

bool RoundTrip(const std::string& socketPath, uint16_t operation, const void* payload,
               uint32_t size, Reply& reply, int timeoutMs) {
  ObriClient client;
  // The client's destructor closes the connection on every return path.
  if (!client.Connect(socketPath)) return false;
  if (!client.SendFrame(operation, payload, size)) return false;
  return client.ReadReply(reply, timeoutMs);
}

}  // namespace harness
