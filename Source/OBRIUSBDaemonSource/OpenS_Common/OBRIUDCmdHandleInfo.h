// One entry of the print service's handle table: an open command handle and
// the number of its holders (each open channel that returned it, plus each
// status or control request that uses it for the request's length), with
// who they are: how many of them are requests, and the uid of each
// connection that holds it as its channel (whose cancel it obeys).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <vector>

class OBRIUDCmdBase;

struct OBRIUDCmdHandleInfo {
  OBRIUDCmdBase* handle = nullptr;  // open; owned by the table
  int32_t refCount = 0;
  int32_t borrowed = 0;             // of refCount: status and control requests
  std::vector<uid_t> users;         // channel holders' uids, one per channel
};
