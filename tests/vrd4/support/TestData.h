// Test data for the VRD4 tests: a repeatable byte pattern (every offset
// distinct enough to catch a lost, doubled or moved byte) and text as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<char> Pattern(size_t n, unsigned seed = 1) {
  std::vector<char> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<char>(x >> 16);
  }
  return v;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
