// The bytes a fuzzed device sends, handed out as bulk IN transfers: the
// first kShortTransfers transfers hold 1 to `chunk` bytes (0: as many as the
// host has room for), later ones as many as the host has room for. Within
// those first transfers a packet can still be split at any point, while a
// long input no longer costs one engine read per byte (same coverage, the
// VRD4 fuzzer 2.4 times as fast). Once the input is used up a read gets
// nothing here (-3, no device); the link adapter decides what the device
// does then.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "RNXPLX/RNXPLXErr.h"

// The fake device's own code is left out of the coverage the fuzzer steers
// by: its branches find nothing in the engines, and tracing them cost a
// sixth of an input's time.
#define FUZZ_DEVICE_CODE __attribute__((no_sanitize("coverage")))

class DeviceBytes {
 public:
  static constexpr size_t kShortTransfers = 256;

  DeviceBytes(const uint8_t* data, size_t size, size_t chunk) : mData(data), mSize(size), mChunk(chunk) {}

  // One bulk IN transfer of at most `capacity` bytes.
  FUZZ_DEVICE_CODE RNXPLXErr Read(char* buf, long* size) {
    const size_t capacity = *size > 0 ? static_cast<size_t>(*size) : 0;
    *size = 0;
    const size_t at = mAt.load();
    if (at >= mSize || capacity == 0) return kRNXPLXErr_NoDevice;
    size_t n = std::min(mSize - at, capacity);
    if (mChunk > 0 && mTransfers < kShortTransfers) n = std::min(n, mChunk);
    ++mTransfers;
    std::memcpy(buf, mData + at, n);
    mAt.store(at + n);
    *size = static_cast<long>(n);
    return kRNXPLXErr_Success;
  }

  FUZZ_DEVICE_CODE bool UsedUp() const { return mAt.load() >= mSize; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mChunk;
  std::atomic<size_t> mAt{0};
  size_t mTransfers = 0;   // only Read uses it, under the link adapter's lock
};
