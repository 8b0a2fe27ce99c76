// ObriClient: a bare client of the daemon's socket protocol for tests. It
// sends raw bytes (well-formed or not) and reads reply frames, so a test can
// tell a reply from a connection that ended without one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "WaitOnProgress.h"

namespace harness {

struct Reply {
  uint16_t operation = 0;
  int32_t err = 0;
  std::vector<char> payload;
};

class ObriClient {
 public:
  ObriClient() = default;
  ~ObriClient();
  ObriClient(const ObriClient&) = delete;
  ObriClient& operator=(const ObriClient&) = delete;

  // Connects to the Unix socket at `path`, retrying until `timeoutMs`.
  bool Connect(const std::string& path, int timeoutMs = 5000);
  // The same as the effective uid `user`, so that the daemon sees that uid
  // as its peer. The socket's directory is reached first as we are: `user`
  // needs no access to it.
  bool ConnectAs(const std::string& path, uid_t user, int timeoutMs = 5000);
  void Close();
  // Takes over an already connected descriptor (e.g. one end of a socketpair).
  void Adopt(int fd);
  int Fd() const { return mFd; }

  bool SendRaw(const void* data, size_t size);
  // One frame: the 10-byte header (dataSize = payload size) and the payload.
  bool SendFrame(uint16_t operation, const void* payload, uint32_t size);
  // A header announcing `announced` bytes followed by `payload` (any size).
  bool SendFrameAnnouncing(uint16_t operation, uint32_t announced, const void* payload, uint32_t size);
  // Ends our sending side, so the daemon sees end of input after the request.
  void ShutdownWrite();

  // Reads one reply frame within `timeoutMs`. False when the connection ended
  // (or the time ran out) before a whole frame arrived; Ended() tells which.
  bool ReadReply(Reply& reply, int timeoutMs = kHangGuardMs);
  // True when the last ReadReply met the end of the connection.
  bool Ended() const { return mEnded; }

 private:
  bool ReadExact(char* out, size_t size, int timeoutMs);

  int mFd = -1;
  bool mEnded = false;
};

// One request/answer round trip on a fresh connection: connects, sends the
// frame, and reads the reply. False when no reply came.
bool RoundTrip(const std::string& socketPath, uint16_t operation, const void* payload,
               uint32_t size, Reply& reply, int timeoutMs = kHangGuardMs);

}  // namespace harness
