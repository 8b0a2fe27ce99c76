// Requests on connections of their own, laid out by the client-side builder:
// status, device ID, cancel and control of one device, and the label
// channel's open with a status command (on a given connection).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ExeCmdClient.h"
#include "OBRIErr.h"

namespace harness {

// The reply record's size field and the bytes it counts; `whole` is the
// reply's full length.
struct DataReply {
  OBRI_Err err = kNoReply;
  uint32_t size = 0;
  std::string data;
  size_t whole = 0;
};

DataReply Status(const std::string& socket, const std::string& uri, int timeoutMs = 3000);
DataReply DeviceID(const std::string& socket, const std::string& uri, int timeoutMs = 3000);
OBRI_Err Cancel(const std::string& socket, const std::string& uri);
// The same from a connection of the effective uid `user`.
OBRI_Err Cancel(const std::string& socket, const std::string& uri, uid_t user);
// A label printer's status command and its two reply keys.
struct StatusCommand {
  const char* command;
  const char* firstKey;
  const char* lastKey;
};
// Opens the label channel with a request that carries a status command; the
// handle value of a successful open goes to `handle`.
OBRI_Err OpenLabel(ExeCmdClient& client, const std::string& uri, const StatusCommand& status, uint64_t& handle);

// A control request with mode 1001 and these command bytes.
DataReply Control(const std::string& socket, const std::string& uri, const std::string& command);

}  // namespace harness
