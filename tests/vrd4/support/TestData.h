// Test data for the VRD4 tests: a repeatable byte pattern (every offset
// distinct enough to catch a lost, doubled or moved byte) and text as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testdata/TestPattern.h"

using testdata::Pattern;

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
