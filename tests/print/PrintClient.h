// Requests of the print socket for tests: the channel requests of the shared
// socket client, plus status, device ID and cancel on connections of their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ExeCmdClient.h"
#include "OBRIErr.h"
#include "OBRIUDRecords.h"

namespace printtest {

using Client = handles::ExeCmdClient;

// The reply record's size field and the bytes it counts; `whole` is the
// reply's full length.
struct DataReply {
  OBRI_Err err = handles::kNoReply;
  uint32_t size = 0;
  std::string data;
  size_t whole = 0;
};

DataReply Status(const std::string& socket, const std::string& uri, int timeoutMs = 3000);
DataReply DeviceID(const std::string& socket, const std::string& uri, int timeoutMs = 3000);
OBRI_Err Cancel(const std::string& socket, const std::string& uri);
// A label printer's status command and its two reply keys.
struct StatusCommand {
  const char* command;
  const char* firstKey;
  const char* lastKey;
};
// Opens the label channel with a request that carries a status command; the
// handle value of a successful open goes to `handle`.
OBRI_Err OpenLabel(Client& client, const std::string& uri, const StatusCommand& status, uint64_t& handle);

// A control request with mode 1001 and these command bytes.
DataReply Control(const std::string& socket, const std::string& uri, const std::string& command);

}  // namespace printtest

namespace printtest {

// A printer's device address (blanks as "%20").
std::string PrinterURI(const std::string& model, const std::string& serial);
// `size` bytes of a pattern that differs by seed.
std::vector<char> Pattern(size_t size, unsigned seed);
// Polls `done` every 10 ms until it holds or the bound passes.
bool Eventually(const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace printtest
