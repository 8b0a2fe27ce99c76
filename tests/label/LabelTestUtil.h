// A parser wired to a fake printer, shared by the label layer tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FakeLabelLink.h"
#include "FakeLabelPrinter.h"
#include "LabelStreams.h"
#include "VKSLabel/VKSLabelParser.h"

// A parser whose callbacks reach a FakeLabelPrinter.
struct LabelRig {
  FakeLabelPrinter printer;
  FakeLabelLink link{printer};
  VKSLabelParser parser{&link, &FakeLabelLink::WriteCallback, &FakeLabelLink::ReadCallback};

  // Writes `data` in blocks of `block` bytes (0: whole); the first failure.
  VKSLPars_Err WriteAll(const std::string& data, size_t block = 0, int32_t timeoutMs = 5000);
  VKSLPars_Err WriteOne(const std::string& data, int32_t timeoutMs = 5000);
  // A status query the printer leaves unanswered: it fails and marks the
  // link with an I/O error.
  VKSLPars_Err UnansweredStatus();
  // Events since the given index.
  std::vector<std::string> EventsFrom(size_t from) const;
  // Waits until the printer has recorded `event`; false only after the
  // bound that stops a hang.
  bool WaitForEvent(const std::string& event) const;
};
