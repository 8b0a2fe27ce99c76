// Values that travel with command handles between the services and the
// handle classes. The request-side values (channel bits, interface type,
// control modes) live with the request records.
#pragma once
#include <cstdint>

#include "OBRIUDRecords.h"

// The kind of command handle.
typedef int32_t OBRIUD_Command;
enum : OBRIUD_Command {
  kOBRIUDCmd_None = 0,     // no kind chosen (empty command-set list)
  kOBRIUDCmd_D4 = 1,       // IEEE 1284.4 channels
  kOBRIUDCmd_Direct = 8,   // raw bulk transfers on one interface
  kOBRIUDCmd_Label = 16,   // label job layer over a raw printer link
};

// How a service uses the handle; only the label handle reads it.
typedef int32_t OBRIUDCmdOpenMode;
enum : OBRIUDCmdOpenMode {
  kOBRIUDCmdOpenMode_Print = 1,
  kOBRIUDCmdOpenMode_Command = 2,
};

// Parameter of control mode 1: hands a label handle its status command.
struct OBRIUDStatusCommandInfo {
  void* cmdHandle;
  const char* statusCommand;
  const char* firstReplyKey;
  const char* lastReplyKey;
};
