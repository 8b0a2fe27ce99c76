// Throughput of the label job layer: a 64 MiB label job with large downloads
// (spooled and in memory) goes through VKSLabelParser to a fake printer that
// takes everything at once and is never busy; then the same stream goes
// straight through the write callback in the same block size. Prints both
// rates and their ratio (layer / direct).
#include <chrono>
#include <cstdio>
#include <string>

#include "FakeLabelLink.h"
#include "FakeLabelPrinter.h"
#include "LabelStreams.h"
#include "PrivateTmp.h"
#include "VKSLabel/VKSLabelParser.h"

namespace {

const size_t kTotal = 64u << 20;
const size_t kBlock = 64u << 10;   // a typical client write
using Seconds = std::chrono::duration<double>;

std::string BuildJob() {
  std::string job;
  for (unsigned round = 0; job.size() < kTotal; ++round) {
    for (int i = 0; i < 50; ++i) job += labelstreams::Format(static_cast<int>(round * 100 + i));
    job += labelstreams::DownloadDY(3u << 20, round);           // through a spool file
    job += labelstreams::GraphicFormat(3000);
    job += labelstreams::DownloadDE(900u << 10, round + 50);    // in memory
    for (int i = 50; i < 80; ++i) job += labelstreams::Format(static_cast<int>(round * 100 + i));
  }
  return job;
}

double MBps(size_t bytes, Seconds s) { return static_cast<double>(bytes) / s.count() / 1e6; }

int Run() {
  const std::string job = BuildJob();
  const auto* bytes = reinterpret_cast<const unsigned char*>(job.data());

  FakeLabelPrinter layerPrinter;
  layerPrinter.SetKeepJobData(false);
  FakeLabelLink layerLink(layerPrinter);
  VKSLabelParser parser(&layerLink, &FakeLabelLink::WriteCallback, &FakeLabelLink::ReadCallback);
  auto t0 = std::chrono::steady_clock::now();
  if (parser.Init(kVKSLParse_PrintJob) != kVKSLPars_Success) return 1;
  for (size_t at = 0; at < job.size(); at += kBlock) {
    uint32_t n = static_cast<uint32_t>(std::min(kBlock, job.size() - at));
    if (parser.Write(bytes + at, &n, 60000) != kVKSLPars_Success) {
      fprintf(stderr, "label layer write failed at %zu\n", at);
      return 1;
    }
  }
  if (parser.Terminate() != kVKSLPars_Success) return 1;
  Seconds layer = std::chrono::steady_clock::now() - t0;
  if (layerPrinter.JobBytes() != job.size()) {
    fprintf(stderr, "printer got %zu of %zu bytes\n", layerPrinter.JobBytes(), job.size());
    return 1;
  }

  FakeLabelPrinter directPrinter;
  directPrinter.SetKeepJobData(false);
  FakeLabelLink directLink(directPrinter);
  t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at < job.size(); at += kBlock) {
    uint32_t n = static_cast<uint32_t>(std::min(kBlock, job.size() - at));
    uint32_t done = 0;
    if (!FakeLabelLink::WriteCallback(&directLink, bytes + at, n, &done, 60000)) return 1;
  }
  Seconds direct = std::chrono::steady_clock::now() - t0;

  const double layerRate = MBps(job.size(), layer);
  const double directRate = MBps(job.size(), direct);
  printf("label layer: %zu bytes in %.3f s, %.1f MB/s%s\n", job.size(), layer.count(), layerRate,
         PrivateTmpActive() ? "" : " (spool files in the real /tmp)");
  printf("direct:      %zu bytes in %.3f s, %.1f MB/s\n", job.size(), direct.count(), directRate);
  printf("ratio layer/direct: %.3f\n", layerRate / directRate);
  return 0;
}

}  // namespace

int main() { return RunWithPrivateTmp(Run); }
