// The yardstick of the throughput benchmarks: what a program with plain
// libusb achieves on the same device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Opens the device by its IDs, claims interface 0 and writes `total` bytes to
// endpoint 0x01 in synchronous bulk transfers of `size` bytes from `chunk`.
// `elapsed` covers the writes only. False when any step fails.
bool PlainLibusbWrite(uint16_t vendorId, uint16_t productId, const void* chunk, size_t size, size_t total,
                      unsigned int timeoutMs, std::chrono::steady_clock::duration* elapsed);

// The same, but writes the `total` bytes at `data` once, in transfers of at
// most `size` bytes.
bool PlainLibusbWriteAll(uint16_t vendorId, uint16_t productId, const void* data, size_t total, size_t size,
                         unsigned int timeoutMs, std::chrono::steady_clock::duration* elapsed);
