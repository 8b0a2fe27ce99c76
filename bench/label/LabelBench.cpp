// Throughput of a label job through the print socket: a 32 MiB label job
// (formats, graphic fields, downloads in memory and through spool files)
// goes through the real daemon's label channel to an emulated label printer
// that drains at 5 MB/s; then the same bytes go through a raw link
// (RNXPLX::LMWrite) of this process to the same printer. Prints both rates
// and their ratio (label channel / raw link).
#include <algorithm>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "RawLinkWrite.h"
#include "ExeCmdClient.h"
#include "LabelStreams.h"

namespace {

const size_t kTotal = 32u << 20;
const size_t kBlock = 64u << 10;  // a client's write, and the raw link's transfer
const uint64_t kDrainRate = 5000000;

using Clock = std::chrono::steady_clock;

// The print service's way: open the label channel, write the job in blocks,
// close (which ends the job).
bool ThroughPrintSocket(harness::PortholdRun& run, const std::string& job, bench::Seconds& took) {
  harness::ExeCmdClient client;
  if (!client.Connect(run.SocketPath(harness::kPrintSocket)) ||
      client.Open(bench::kLabelPrinterAddress, kOBRIOpenCh_Label, 0) != 0)
    return false;
  const auto start = Clock::now();
  for (size_t at = 0; at < job.size(); at += kBlock) {
    const size_t n = std::min(kBlock, job.size() - at);
    uint32_t written = 0;
    if (client.Write(job.data() + at, n, written, 60000) != 0 || written != n) return false;
  }
  const bool closed = client.Close() == 0;
  took = Clock::now() - start;
  return closed;
}

// A raw link to the printer interface, as the direct handle writes.
}  // namespace

int main(int, char** argv) {
  usbemu::Testbed::runUnderPreload(argv);
  const std::string job = labelstreams::LongJob(kTotal);

  bench::LabelPrinterBed printer(kDrainRate);

  bench::Seconds viaSocket{}, viaRawLink{};
  {
    harness::PortholdRun run;
    if (!bench::StartDaemon(printer.bed(), run, harness::kPrintSocket)) return 1;
    if (!ThroughPrintSocket(run, job, viaSocket) || !printer.WaitJobBytes(job.size(), std::chrono::seconds(10))) {
      std::fprintf(stderr, "label channel: job failed (%zu of %zu bytes arrived)\n", printer.JobBytes(),
                   job.size());
      return 1;
    }
    run.Stop();
  }
  std::chrono::steady_clock::duration rawTook{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(job.data());
  const bool rawDone = RawLinkWrite(bench::kLabelPrinterAddress, bytes, job.size(), kBlock, job.size(), &rawTook);
  viaRawLink = rawTook;
  if (!rawDone || !printer.WaitJobBytes(2 * job.size(), std::chrono::seconds(10))) {
    std::fprintf(stderr, "raw link: job failed\n");
    return 1;
  }

  const double socketRate = bench::MBps(job.size(), viaSocket);
  const double rawRate = bench::MBps(job.size(), viaRawLink);
  std::printf("label job of %zu bytes in %zu-byte writes, printer drains %.1f MB/s\n", job.size(), kBlock,
              kDrainRate / 1e6);
  std::printf("print socket, label channel: %6.2f MB/s (%.2f s)\n", socketRate, viaSocket.count());
  std::printf("raw link (RNXPLX::LMWrite):  %6.2f MB/s (%.2f s)\n", rawRate, viaRawLink.count());
  std::printf("ratio label channel / raw:   %6.3f\n", socketRate / rawRate);
  return 0;
}
