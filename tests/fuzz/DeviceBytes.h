// The bytes a fuzzed device sends, handed out as bulk IN transfers: every
// transfer holds 1 to `chunk` bytes (0: as many as the host has room for).
// Once the input is used up a read gets nothing here (-3, no device); the
// link adapter decides what the device does then.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "RNXPLX/RNXPLXErr.h"

class DeviceBytes {
 public:
  DeviceBytes(const uint8_t* data, size_t size, size_t chunk) : mData(data), mSize(size), mChunk(chunk) {}

  // One bulk IN transfer of at most `capacity` bytes.
  RNXPLXErr Read(char* buf, long* size) {
    const size_t capacity = *size > 0 ? static_cast<size_t>(*size) : 0;
    *size = 0;
    const size_t at = mAt.load();
    if (at >= mSize || capacity == 0) return kRNXPLXErr_NoDevice;
    size_t n = std::min(mSize - at, capacity);
    if (mChunk > 0) n = std::min(n, mChunk);
    std::memcpy(buf, mData + at, n);
    mAt.store(at + n);
    *size = static_cast<long>(n);
    return kRNXPLXErr_Success;
  }

  bool UsedUp() const { return mAt.load() >= mSize; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mChunk;
  std::atomic<size_t> mAt{0};
};
