// The device search: lists the maker's printers and scanners on the USB buses
// and forms their device addresses.
#pragma once
#include <cstddef>
#include <vector>

#include "RNXPLX/ConnectedDeviceInfo.h"
#include "RNXPLX/RNXPLXErr.h"

class USBConnectedDeviceDetector {
 public:
  virtual ~USBConnectedDeviceDetector() = default;

  static constexpr size_t kAddressSize = 256;

  // Appends one record per listed device; with a wanted address (not empty)
  // only the device of that address, and the search stops there.
  RNXPLXErr getConnectedDeviceInfo(std::vector<ConnectedDeviceInfo*>& list, const char* wantedAddress);
  // Forms the record's device address into out (kAddressSize bytes).
  RNXPLXErr makeInfoAddress(const ConnectedDeviceInfo* record, char* out);
  // Deletes the records; the entries become null and the vector keeps its length.
  RNXPLXErr releaseUSBList(std::vector<ConnectedDeviceInfo*>& list);
};
