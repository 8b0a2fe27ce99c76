// Throughput of the whole print road: a 32 MiB label job submitted with
// `lp -o raw` to a private CUPS scheduler, whose backend sends it through the
// client library and the real daemon's label channel to an emulated label
// printer that drains at 5 MB/s; then the same bytes from this process with
// plain synchronous libusb bulk writes to the same printer. Prints both
// rates and their ratio (road / libusb).
#include <cstdio>
#include <string>

#include "BackendProcess.h"
#include "BenchSupport.h"
#include "CupsScheduler.h"
#include "LabelStreams.h"
#include "PlainLibusbWrite.h"

namespace {

const size_t kTotal = 32u << 20;
const size_t kTransfer = 64u << 10;  // the plain writer's transfer
const uint64_t kDrainRate = 5000000;

using Clock = std::chrono::steady_clock;

// From `lp` until the printer has the whole job (`firstByte`: until it has
// the first bytes); the job must then complete.
bool ThroughCups(harness::PortholdRun& run, bench::LabelPrinterBed& printer, const std::string& job,
                 bench::Seconds& took, bench::Seconds& firstByte) {
  CupsScheduler cups;
  CupsScheduler::Options options;
  options.backend = ZORVAUSB_PROGRAM;
  options.library = STANDIN_LIBRARY;
  options.namespaceOf = run.Pid();
  if (!cups.Start(options)) {
    std::fprintf(stderr, "cupsd did not start: %s\n", cups.Error().c_str());
    return false;
  }
  const std::string file = cups.Dir() + "/job";
  BackendProcess::WriteFile(file, job);
  if (cups.Client({"lpadmin", "-p", "Q", "-v", bench::kLabelPrinterAddress, "-E"}) != 0) return false;
  const auto start = Clock::now();
  if (cups.Client({"lp", "-d", "Q", "-o", "raw", file}) != 0 ||
      !printer.WaitJobBytes(1, std::chrono::seconds(30)))
    return false;
  firstByte = Clock::now() - start;
  if (!printer.WaitJobBytes(job.size(), std::chrono::seconds(120))) return false;
  took = Clock::now() - start;
  return cups.WaitIdle("Q", 30000) && cups.ErrorLog().find("Job completed.") != std::string::npos;
}

}  // namespace

int main(int, char** argv) {
  usbemu::Testbed::runUnderPreload(argv);
  const std::string job = labelstreams::LongJob(kTotal);

  bench::LabelPrinterBed printer(kDrainRate);

  bench::Seconds road{}, firstByte{}, plain{};
  {
    harness::PortholdRun run;
    if (!bench::StartDaemon(printer.bed(), run, harness::kPrintSocket)) return 1;
    if (!ThroughCups(run, printer, job, road, firstByte)) {
      std::fprintf(stderr, "CUPS road: job failed (%zu of %zu bytes arrived)\n", printer.JobBytes(), job.size());
      return 1;
    }
    run.Stop();
  }
  Clock::duration elapsed{};
  const usbemu::DeviceSpec& profile = printer.device().profile();
  if (!PlainLibusbWriteAll(profile.vendorId, profile.productId, job.data(), job.size(), kTransfer, 60000,
                           &elapsed) ||
      !printer.WaitJobBytes(2 * job.size(), std::chrono::seconds(10))) {
    std::fprintf(stderr, "plain libusb: job failed\n");
    return 1;
  }
  plain = elapsed;

  const double roadRate = bench::MBps(job.size(), road);
  const double plainRate = bench::MBps(job.size(), plain);
  std::printf("label job of %zu bytes, printer drains %.1f MB/s\n", job.size(), kDrainRate / 1e6);
  std::printf("lp, cupsd, backend, client library, daemon: %6.2f MB/s (%.2f s, first bytes after %.2f s)\n",
              roadRate, road.count(), firstByte.count());
  std::printf("plain libusb, %zu-byte transfers:        %6.2f MB/s (%.2f s)\n", kTransfer, plainRate,
              plain.count());
  std::printf("ratio road / libusb:                        %6.3f\n", roadRate / plainRate);
  return 0;
}
