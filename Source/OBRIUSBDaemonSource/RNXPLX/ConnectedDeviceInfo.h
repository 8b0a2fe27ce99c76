// One device found by the device search.
#pragma once
#include <cstdint>

class ConnectedDeviceInfo {
 public:
  ConnectedDeviceInfo();
  virtual ~ConnectedDeviceInfo() = default;

  bool mIsUtility;             // vendor utility interface (FF/AA/01)
  bool mIsPrinter;             // printer interface that passed the device-ID checks
  bool mIsScanner;             // scanner interface (FF/xx/FF)
  char mModelName[64];         // "MDL:" value of the device ID
  char mDeviceAddress[256];    // the device address
  char mSerial[256];           // printer: serial-number string; scanner: bus device address
  uint16_t mProductID;         // idProduct
  char mDeviceID[512];         // IEEE 1284 device ID text
};
