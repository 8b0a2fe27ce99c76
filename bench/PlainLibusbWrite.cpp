/*
 * Writes a byte count to endpoint 0x01 of a device with synchronous libusb bulk transfers and
 * times only the transfer loop. Both public functions forward to one shared writer and differ only
 * in whether every transfer sends the same buffer or steps through it.
 */
#include "PlainLibusbWrite.h"

#include <libusb.h>

#include <algorithm>

namespace {

// Writes `total` bytes in transfers of at most `size`; the source advances
// through `data` unless `repeat`, which sends the same `size` bytes each time.
bool Write(uint16_t vendorId, uint16_t productId, const void* data, size_t size, size_t total, bool repeat,
           unsigned int timeoutMs, std::chrono::steady_clock::duration* elapsed) {
  // Each call sets up and tears down its own context, handle and claim, all outside the timed
  // span.
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return false;
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, vendorId, productId);
  if (handle) libusb_set_auto_detach_kernel_driver(handle, 1);
  bool ok = handle && libusb_claim_interface(handle, 0) == 0;
  // Kept apart from ok, which also turns false on a failed transfer, so that a successful claim is
  // always released.
  const bool claimed = ok;
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total && ok;) {
    // The last transfer is shortened to what is left: total 100000 in transfers of 65536 gives
    // 65536, then 34464.
    const int length = static_cast<int>(std::min(size, total - sent));
    int done = 0;
    ok = libusb_bulk_transfer(handle, 0x01, repeat ? bytes : bytes + sent, length, &done, timeoutMs) == 0 &&
         done == length;
    // A failed or short transfer has already set ok to false, so adding the requested length only
    // matters on success.
    sent += length;
  }
  *elapsed = std::chrono::steady_clock::now() - start;
  if (claimed) libusb_release_interface(handle, 0);
  if (handle) libusb_close(handle);
  libusb_exit(context);
  return ok;
}

}  // namespace

bool PlainLibusbWrite(uint16_t vendorId, uint16_t productId, const void* chunk, size_t size, size_t total,
                      unsigned int timeoutMs, std::chrono::steady_clock::duration* elapsed) {
  return Write(vendorId, productId, chunk, size, total, true, timeoutMs, elapsed);
}

bool PlainLibusbWriteAll(uint16_t vendorId, uint16_t productId, const void* data, size_t total, size_t size,
                         unsigned int timeoutMs, std::chrono::steady_clock::duration* elapsed) {
  return Write(vendorId, productId, data, size, total, false, timeoutMs, elapsed);
}
