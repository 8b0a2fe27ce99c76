// Where a device's three kinds of interface were found: index of the interface
// in the active configuration and of the alternate setting in it (-1: absent).
#pragma once
#include <cstdint>

class IFNumAndAltNum {
 public:
  virtual ~IFNumAndAltNum() = default;

  int32_t mUtilityIF = -1;
  int32_t mUtilityAlt = -1;
  int32_t mPrinterIF = -1;
  int32_t mPrinterAlt = -1;
  int32_t mScannerIF = -1;
  int32_t mScannerAlt = -1;
};
