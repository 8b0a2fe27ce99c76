#include "LabelTestUtil.h"

#include <algorithm>
#include <chrono>
#include <thread>

VKSLPars_Err LabelRig::WriteAll(const std::string& data, size_t block, int32_t timeoutMs) {
  if (block == 0) block = data.size();
  for (size_t at = 0; at < data.size(); at += block) {
    size_t n = std::min(block, data.size() - at);
    uint32_t count = static_cast<uint32_t>(n);
    VKSLPars_Err err =
        parser.Write(reinterpret_cast<const unsigned char*>(data.data() + at), &count, timeoutMs);
    if (err != kVKSLPars_Success) return err;
    if (count != n) return kVKSLPars_Failure;
  }
  return kVKSLPars_Success;
}

VKSLPars_Err LabelRig::WriteOne(const std::string& data, int32_t timeoutMs) {
  return WriteAll(data, 0, timeoutMs);
}

std::vector<std::string> LabelRig::EventsFrom(size_t from) const {
  std::vector<std::string> all = printer.Events();
  if (from >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
}

bool LabelRig::WaitForEvent(const std::string& event) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::vector<std::string> events = printer.Events();
    if (std::find(events.begin(), events.end(), event) != events.end()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

VKSLPars_Err LabelRig::UnansweredStatus() {
  printer.SetUnansweredQueries(1);
  unsigned char buf[512];
  uint32_t n = sizeof buf;
  return parser.GetStatus(buf, &n, 100);
}
