// A client of the command-execution and print sockets (they speak the same
// protocol) for tests and benchmarks: one connection, the requests laid out by
// the client-side builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ObriClient.h"
#include "OBRIErr.h"
#include "OBRIUDRecords.h"

namespace harness {

// Result when the daemon ended the connection without a reply.
constexpr OBRI_Err kNoReply = 1;

class ExeCmdClient {
 public:
  bool Connect(const std::string& socketPath) { return mClient.Connect(socketPath); }
  // Connects as the effective uid `user` (see ObriClient::ConnectAs).
  bool ConnectAs(const std::string& socketPath, uid_t user) { return mClient.ConnectAs(socketPath, user); }
  // Takes over an already connected descriptor (e.g. one end of a socketpair).
  void Adopt(int fd) { mClient.Adopt(fd); }
  void Disconnect() { mClient.Close(); }

  OBRI_Err Open(const std::string& uri, OBRI_OpenChChannel channel, OBRI_OpenIFType ifType,
                int timeoutMs = 5000);
  // The handle of the last successful Open (0 before).
  uint64_t Handle() const { return mHandle; }

  OBRI_Err Write(const void* data, uint32_t size, uint32_t& written, int timeoutMs = 10000);
  // Sends a write request and does not wait for its reply: with Disconnect,
  // a client that goes away while its write runs.
  bool SendWrite(const void* data, uint32_t size, int timeoutMs = 10000);
  OBRI_Err Read(int32_t readSize, std::vector<char>& out, int timeoutMs = 5000);
  OBRI_Err Close();

  // Any request on this connection; the reply's payload in `out`.
  OBRI_Err Request(uint16_t operation, const void* payload, uint32_t size, std::vector<char>* out,
                   int timeoutMs = 30000);

  // A control request (mode, command bytes) for `uri` on a connection of its own.
  static OBRI_Err Control(const std::string& socketPath, const std::string& uri, uint32_t mode,
                          const std::string& command, std::vector<char>* reply);

 private:
  ObriClient mClient;
  uint64_t mHandle = 0;
};

}  // namespace harness
