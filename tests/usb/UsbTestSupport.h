// Small owners for the USB tests: a device list and a raw link that release
// themselves, and the addresses the emulated devices must get.
#pragma once
#include <string>
#include <vector>

#include "RNXPLX/RNXPLX.h"
#include "usbemu/Testbed.h"

namespace usbtest {

// One search of the bus through a facade of its own.
struct DeviceList {
  RNXPLX plx;
  std::vector<ConnectedDeviceInfo*> records;
  RNXPLXErr result;

  explicit DeviceList(const char* wanted = nullptr) : result(plx.CreateUSBListImmediate(wanted, records)) {}
  ~DeviceList() { plx.ReleaseUSBList(records); }
  const ConnectedDeviceInfo* find(const std::string& address) const {
    for (const ConnectedDeviceInfo* r : records)
      if (r && address == r->mDeviceAddress) return r;
    return nullptr;
  }
};

// A raw link opened by address; closed on destruction when still open.
struct RawLink {
  RNXPLX plx;
  void* handle = nullptr;
  RNXPLXErr opened;

  RawLink(const std::string& address, LMOpenOpt type) {
    opened = plx.Initialize(address.c_str());
    if (opened == kRNXPLXErr_Success) opened = plx.LMOpen(&handle, type, -1);
  }
  ~RawLink() { close(); }
  RNXPLXErr close() {
    RNXPLXErr err = handle ? plx.LMClose(handle) : kRNXPLXErr_Success;
    handle = nullptr;
    return err;
  }
  RNXPLXErr write(const void* data, int32_t* size, int32_t timeoutMs = -1) {
    return plx.LMWrite(handle, data, size, timeoutMs);
  }
  RNXPLXErr read(void* buffer, int32_t* size, int32_t timeoutMs = -1) {
    return plx.LMRead(handle, buffer, size, timeoutMs);
  }
};

inline std::string printerAddress(const std::string& model, const std::string& serial) {
  std::string text = "zorvaUSB://ZORVA/" + model + "?serial=" + serial, out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

inline std::string scannerAddress(const usbemu::Device& device) {
  return "zorvaUSBScanner://ZORVA/" + std::to_string(device.profile().productId) +
         "?serial=" + std::to_string(device.address());
}

}  // namespace usbtest
