// One entry of the print service's handle table: an open command handle and
// the number of its holders (each open channel that returned it, plus each
// status or control request that uses it for the request's length).
#pragma once
#include <cstdint>

class OBRIUDCmdBase;

struct OBRIUDCmdHandleInfo {
  OBRIUDCmdBase* handle = nullptr;  // open; owned by the table
  int32_t refCount = 0;
};
