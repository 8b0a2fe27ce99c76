// The operations of the daemon's socket requests (16 bits in the frame header).
#pragma once
#include <cstdint>

enum OBRIUDOperationTable : uint16_t {
  kOBRIUDOp_SearchDevice = 1,
  kOBRIUDOp_OpenChannel = 10,
  kOBRIUDOp_CloseChannel = 11,
  kOBRIUDOp_Write = 12,
  kOBRIUDOp_Read = 13,
  kOBRIUDOp_GetStatus = 14,
  kOBRIUDOp_GetDeviceID = 15,
  kOBRIUDOp_Cancel = 16,
  kOBRIUDOp_IOCTL = 20,
};
