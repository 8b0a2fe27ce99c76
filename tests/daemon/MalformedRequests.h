// Requests that break a wire rule. Each must end its connection without a
// reply, and the service must go on serving the next client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace looptest {

struct MalformedRequest {
  std::string name;
  std::string bytes;  // everything the client sends, header included
};

std::vector<MalformedRequest> MalformedRequests();

// Wire bytes: n zero bytes, and a copy of `s` with a little-endian value
// stored at `at`.
std::string Bytes(size_t n);
std::string Set64(std::string s, size_t at, uint64_t v);
std::string Set32(std::string s, size_t at, uint32_t v);

// A frame with `payload` (announced as its own size unless `announced` >= 0).
std::string Frame(uint16_t operation, const std::string& payload, long long announced = -1);

}  // namespace looptest
