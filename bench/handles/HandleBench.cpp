// Throughput of the direct channel: 64 MiB through the command-execution
// socket of the real daemon to an emulated printer that drains at 5 MB/s,
// then the same data with plain libusb from this process, in the same run.
// Prints both rates and their ratio (daemon / libusb).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ExeCmdClient.h"
#include "PlainLibusbWrite.h"
#include "PortholdRun.h"
#include "usbemu/SinkModel.h"
#include "usbemu/Testbed.h"

namespace {

const size_t kTotal = 64u << 20;
const size_t kChunk = 1u << 20;
const uint64_t kDrainRate = 5000000;  // bytes per second
const char* const kURI = "zorvaUSB://ZORVA/Bench?serial=B1";

using bench::Seconds;

// The daemon's way: one open, 1 MiB write requests, close.
bool ThroughDaemon(harness::PortholdRun& run, const std::vector<char>& chunk, Seconds& took) {
  harness::ExeCmdClient client;
  if (!client.Connect(run.SocketPath(harness::kExeCmdSocket))) return false;
  if (client.Open(kURI, kOBRIOpenCh_Direct, 0) != 0) return false;
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    uint32_t written = 0;
    if (client.Write(chunk.data(), kChunk, written, 60000) != 0 || written != kChunk) return false;
  }
  took = std::chrono::steady_clock::now() - start;
  return client.Close() == 0;
}

// Plain libusb: claim the printer interface and send the same chunks with
// synchronous bulk transfers.
bool ThroughLibusb(const usbemu::Device& device, const std::vector<char>& chunk, Seconds& took) {
  std::chrono::steady_clock::duration elapsed{};
  const bool ok = PlainLibusbWrite(device.profile().vendorId, device.profile().productId, chunk.data(), kChunk, kTotal,
                                   60000, &elapsed);
  took = elapsed;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The emulator and the libusb half need this process under the preload.
  usbemu::Testbed::runUnderPreload(argv);
  (void)argc;

  usbemu::Testbed bed;
  usbemu::Device& device = bed.add(usbemu::DeviceSpec::printer("Bench", "B1", "PJL"),
                                   std::make_shared<usbemu::SinkModel>(false));
  device.setDrainRate(kDrainRate);
  auto& sink = device.modelAs<usbemu::SinkModel>();
  std::vector<char> chunk(kChunk, 'b');

  Seconds daemonTook{}, libusbTook{};
  {
    harness::PortholdRun run;
    if (!bench::StartDaemon(bed, run, harness::kExeCmdSocket)) return 1;
    if (!ThroughDaemon(run, chunk, daemonTook) || !sink.waitReceived(kTotal, std::chrono::seconds(10))) {
      std::fprintf(stderr, "daemon transfer failed (%zu bytes arrived)\n", sink.received());
      return 1;
    }
    run.Stop();
  }
  sink.clear();
  if (!ThroughLibusb(device, chunk, libusbTook) || !sink.waitReceived(kTotal, std::chrono::seconds(10))) {
    std::fprintf(stderr, "libusb transfer failed (%zu bytes arrived)\n", sink.received());
    return 1;
  }

  const double daemonRate = bench::MBps(kTotal, daemonTook);
  const double libusbRate = bench::MBps(kTotal, libusbTook);
  std::printf("64 MiB to a device draining at %.1f MB/s\n", kDrainRate / 1e6);
  std::printf("command-execution socket: %6.2f MB/s (%.2f s)\n", daemonRate, daemonTook.count());
  std::printf("plain libusb:             %6.2f MB/s (%.2f s)\n", libusbRate, libusbTook.count());
  std::printf("ratio daemon/libusb:      %6.3f\n", daemonRate / libusbRate);
  return 0;
}
