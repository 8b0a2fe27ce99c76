// Repeatable test data: `n` bytes from a linear congruential sequence, so a
// lost, doubled or moved byte shows; another seed gives other bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testdata {

template <class Byte = char>
std::vector<Byte> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<Byte> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<Byte>(seed >> 16);
  }
  return v;
}

}  // namespace testdata
