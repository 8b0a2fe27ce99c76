// RAII owners for the libusb objects the transport holds: each owner frees its
// object exactly once, with the call libusb pairs with its creation.
#pragma once
#include <libusb.h>
#include <sys/types.h>

#include <memory>

struct LibusbContextDeleter {
  void operator()(libusb_context* context) const { libusb_exit(context); }
};
using LibusbContextPtr = std::unique_ptr<libusb_context, LibusbContextDeleter>;

struct LibusbDeviceHandleDeleter {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using LibusbDeviceHandlePtr = std::unique_ptr<libusb_device_handle, LibusbDeviceHandleDeleter>;

struct LibusbTransferDeleter {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using LibusbTransferPtr = std::unique_ptr<libusb_transfer, LibusbTransferDeleter>;

struct LibusbConfigDeleter {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using LibusbConfigPtr = std::unique_ptr<libusb_config_descriptor, LibusbConfigDeleter>;

// The device list of one enumeration; the devices are unreferenced with it.
class LibusbDeviceList {
 public:
  explicit LibusbDeviceList(libusb_context* context) { mCount = libusb_get_device_list(context, &mList); }
  ~LibusbDeviceList() {
    if (mList) libusb_free_device_list(mList, 1);
  }
  LibusbDeviceList(const LibusbDeviceList&) = delete;
  LibusbDeviceList& operator=(const LibusbDeviceList&) = delete;

  ssize_t count() const { return mCount; }       // negative: libusb error
  libusb_device* operator[](ssize_t i) const { return mList[i]; }
  bool valid() const { return mCount >= 0 && mList != nullptr; }

 private:
  libusb_device** mList = nullptr;
  ssize_t mCount = 0;
};

// The active configuration of a device, or none when it cannot be read.
inline LibusbConfigPtr LibusbActiveConfig(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0) return LibusbConfigPtr();
  return LibusbConfigPtr(config);
}
