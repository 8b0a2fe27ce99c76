// The raw link's side of the throughput benchmarks: writes through
// RNXPLX::LMWrite as the daemon's direct handle does.
#pragma once

#include <chrono>
#include <cstddef>

// Opens the raw link to the printer at `address` and writes `total` bytes in
// calls of `chunk` bytes, taken from `data` (of `size` bytes) in turn,
// starting over at its end. `elapsed` covers the writes only. False when a
// step fails (said on stderr).
bool RawLinkWrite(const char* address, const unsigned char* data, size_t size, size_t chunk, size_t total,
                  std::chrono::steady_clock::duration* elapsed);
