// Requests that break a wire rule. Each must end its connection without a
// reply, and the service must go on serving the next client.
#pragma once

#include <string>
#include <vector>

namespace looptest {

struct MalformedRequest {
  std::string name;
  std::string bytes;  // everything the client sends, header included
};

std::vector<MalformedRequest> MalformedRequests();

// A frame with `payload` (announced as its own size unless `announced` >= 0).
std::string Frame(uint16_t operation, const std::string& payload, long long announced = -1);

}  // namespace looptest
