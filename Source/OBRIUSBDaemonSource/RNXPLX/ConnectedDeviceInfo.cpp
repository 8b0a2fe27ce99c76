/*
 * Starts a found device with no interface flags, product ID 0 and every text field all zero bytes.
 */
#include "RNXPLX/ConnectedDeviceInfo.h"

#include <cstring>

ConnectedDeviceInfo::ConnectedDeviceInfo()
    : mIsUtility(false), mIsPrinter(false), mIsScanner(false), mProductID(0) {
  std::memset(mModelName, 0, sizeof(mModelName));
  std::memset(mDeviceAddress, 0, sizeof(mDeviceAddress));
  std::memset(mSerial, 0, sizeof(mSerial));
  std::memset(mDeviceID, 0, sizeof(mDeviceID));
}
