#include "PlainLibusbWrite.h"

#include <libusb.h>

bool PlainLibusbWrite(uint16_t vendorId, uint16_t productId, const void* chunk, size_t size, size_t total,
                      unsigned int timeoutMs, std::chrono::steady_clock::duration* elapsed) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return false;
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, vendorId, productId);
  if (handle) libusb_set_auto_detach_kernel_driver(handle, 1);
  bool ok = handle && libusb_claim_interface(handle, 0) == 0;
  const bool claimed = ok;
  auto* data = static_cast<unsigned char*>(const_cast<void*>(chunk));
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total && ok; sent += size) {
    int done = 0;
    ok = libusb_bulk_transfer(handle, 0x01, data, static_cast<int>(size), &done, timeoutMs) == 0 &&
         done == static_cast<int>(size);
  }
  *elapsed = std::chrono::steady_clock::now() - start;
  if (claimed) libusb_release_interface(handle, 0);
  if (handle) libusb_close(handle);
  libusb_exit(context);
  return ok;
}
