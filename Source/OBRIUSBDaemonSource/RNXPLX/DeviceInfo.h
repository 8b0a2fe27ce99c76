// The device an access object opens, as its device address names it.
#pragma once
#include <string>

#include "RNXPLX/LibusbOwners.h"

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;

  LibusbDeviceHandlePtr mHandle;  // the open device; none before open and after close
  std::string mName;              // printer: model name; scanner: decimal product ID
  std::string mSerial;            // printer: serial-number string; scanner: decimal bus device address
  bool mPrinterForm = true;       // "zorvaUSB://" (true) or "zorvaUSBScanner://" (false)
};
