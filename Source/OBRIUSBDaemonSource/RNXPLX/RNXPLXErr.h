// Results of the transport: returned, never thrown.
#pragma once
#include <cstdint>

enum RNXPLXErr : int32_t {
  kRNXPLXErr_Success = 0,
  kRNXPLXErr_Timeout = -1,       // time-out, or the device or interface is busy
  kRNXPLXErr_InvalidParam = -2,
  kRNXPLXErr_NoDevice = -3,      // not found, not matching, or gone
  kRNXPLXErr_Cancel = -4,
  kRNXPLXErr_Other = -5,         // any other failure
};

// The interface a raw link opens.
enum LMOpenOpt : int32_t {
  kLMOpenOpt_Printer = 1,
  kLMOpenOpt_Scanner = 2,
  kLMOpenOpt_Utility = 3,
};

// The supported USB vendor ID, a build setting.
#ifndef OBRI_USB_VENDOR_ID
#define OBRI_USB_VENDOR_ID 0xF00D
#endif
