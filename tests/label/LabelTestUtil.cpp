/*
 * Drives a LabelRig's parser for the tests: block-wise writes that stop at the first failure or
 * short count, a status query the fake printer leaves unanswered, and reads of the printer's
 * recorded event list, by index or waited on with a bounded poll.
 */
#include "LabelTestUtil.h"

#include <algorithm>

#include "WaitOnProgress.h"

VKSLPars_Err LabelRig::WriteAll(const std::string& data, size_t block, int32_t timeoutMs) {
  // Zero means one block holding the whole string; for empty data the loop never runs and success
  // comes back without any Write call.
  if (block == 0) block = data.size();
  for (size_t at = 0; at < data.size(); at += block) {
    size_t n = std::min(block, data.size() - at);
    uint32_t count = static_cast<uint32_t>(n);
    VKSLPars_Err err =
        parser.Write(reinterpret_cast<const unsigned char*>(data.data() + at), &count, timeoutMs);
    if (err != kVKSLPars_Success) return err;
    // A success that took fewer bytes than offered still fails, because this loop never resends
    // the rest of the block.
    if (count != n) return kVKSLPars_Failure;
  }
  return kVKSLPars_Success;
}

VKSLPars_Err LabelRig::WriteOne(const std::string& data, int32_t timeoutMs) {
  return WriteAll(data, 0, timeoutMs);
}

std::vector<std::string> LabelRig::EventsFrom(size_t from) const {
  std::vector<std::string> all = printer.Events();
  // An index at or past the end gives an empty list instead of an out-of-range iterator.
  if (from >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
}

bool LabelRig::WaitForEvent(const std::string& event) const {
  return harness::Eventually([&] {
    const std::vector<std::string> events = printer.Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  });
}

VKSLPars_Err LabelRig::UnansweredStatus() {
  printer.SetUnansweredQueries(1);
  unsigned char buf[512];
  uint32_t n = sizeof buf;
  return parser.GetStatus(buf, &n, 100);
}
