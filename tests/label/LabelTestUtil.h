// Shared pieces of the label layer tests: a parser wired to a fake printer,
// and realistic label job streams.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FakeLabelLink.h"
#include "FakeLabelPrinter.h"
#include "VKSLabel/VKSLabelParser.h"

// A parser whose callbacks reach a FakeLabelPrinter.
struct LabelRig {
  FakeLabelPrinter printer;
  FakeLabelLink link{printer};
  VKSLabelParser parser{&link, &FakeLabelLink::WriteCallback, &FakeLabelLink::ReadCallback};

  // Writes `data` in blocks of `block` bytes (0: whole); the first failure.
  VKSLPars_Err WriteAll(const std::string& data, size_t block = 0, int32_t timeoutMs = 5000);
  VKSLPars_Err WriteOne(const std::string& data, int32_t timeoutMs = 5000);
  // Events since the given index.
  std::vector<std::string> EventsFrom(size_t from) const;
};

namespace labelstreams {
// Bytes of every value, carets and tildes included.
std::string Payload(size_t size, unsigned seed);
std::string Format(int n);                          // one label format
std::string GraphicFormat(size_t hexChars);         // format with a ^GFA field
// Download commands whose full length (header plus payload) is `total`.
std::string DownloadDY(size_t total, unsigned seed);
std::string DownloadDE(size_t total, unsigned seed);
std::string SmallJob();           // formats, tilde commands, in-memory downloads
std::string MegabyteJob();        // a download of exactly 1048576 bytes
std::string SpoolJob();           // a download above 1 MiB
// Spool files present now.
std::vector<std::string> SpoolFiles();
}  // namespace labelstreams
