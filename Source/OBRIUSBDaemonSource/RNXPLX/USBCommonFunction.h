// Stateless USB helpers shared by the device search and the device access:
// device-ID values, serial numbers, interface classification, kernel-driver
// detach and claim, and the conversion of results into RNXPLXErr.
#pragma once
#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "RNXPLX/ConnectedDeviceInfo.h"
#include "RNXPLX/IFNumAndAltNum.h"
#include "RNXPLX/RNXPLXErr.h"

class USBCommonFunction {
 public:
  virtual ~USBCommonFunction() = default;

  static constexpr size_t kDeviceIDSize = 512;
  static constexpr size_t kSerialSize = 256;
  static constexpr int kRequestTimeoutMs = 10000;

  // Printer-class GET_DEVICE_ID on the given alternate setting; out gets the
  // terminated ID text (capacity at least kDeviceIDSize).
  RNXPLXErr getDeviceID(libusb_device* device, const libusb_interface_descriptor* alt,
                        char* out, size_t capacity);
  // The serial-number string descriptor as ASCII into out (kSerialSize bytes).
  RNXPLXErr getUSBSerialNumber(libusb_device* device, uint8_t iSerialNumber, char* out);
  // Low byte of every UTF-16LE code unit of a string descriptor of count bytes.
  RNXPLXErr UnicodeToAscii(const unsigned char* descriptor, int count, char* out, size_t capacity);
  // Value of key in the device ID, up to the next ';', cut to capacity - 1 characters.
  RNXPLXErr deviceIDFormatter(const char* deviceID, const char* key, char* out, size_t capacity);
  // 1: the key's command sets hold "FAXoutService"; 0: they do not; -1: value missing or empty.
  int checkFaxoutServiceFromDeviceID(const char* deviceID, const char* key);
  // Classifies the interfaces of the active configuration into record (and slots).
  RNXPLXErr makeConnectedDeviceInfo(const libusb_device_descriptor& descriptor, libusb_device* device,
                                    const libusb_config_descriptor* config, ConnectedDeviceInfo* record,
                                    IFNumAndAltNum* slots);
  bool hasVRD4FromDeviceID(const char* deviceID);
  uint32_t getVRD4DDSSize(const char* deviceID);
  // Without out: *size gets the bytes the result needs (terminator included).
  // With out: writes the result, never more than *size bytes.
  RNXPLXErr ReplaceCString(const char* source, char* out, size_t* size, const char* oldText,
                           const char* newText);

  RNXPLXErr detachKernelDriver(libusb_device_handle* handle, int ifNumber, bool* detached);
  RNXPLXErr detachKernelDriverAndClaimIF(libusb_device_handle* handle, int ifNumber, bool* detached,
                                         int retryMs);
  int attachKernelDriver(libusb_device_handle* handle, int ifNumber, bool* detached);
  int ReleaseIFAndAttachKernelDriver(libusb_device_handle* handle, int ifNumber, bool* detached);

  RNXPLXErr ConvertLibusbErr(int libusbErr);
  RNXPLXErr ConvertPLXErr(int plxErr);
};
