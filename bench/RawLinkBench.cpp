// Throughput of a raw link: 64 MiB to an emulated printer that drains at
// 5 MB/s, once through RNXPLX::LMWrite and once with plain synchronous libusb
// bulk writes of the same chunk size, in the same run. Prints both rates and
// their ratio (raw link / libusb).
//
//   RawLinkBench [chunk bytes]      (default 65536)
//
// Runs itself again under the umockdev preload when started without it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "PlainLibusbWrite.h"
#include "RawLinkWrite.h"
#include "usbemu/SinkModel.h"
#include "usbemu/Testbed.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr uint64_t kDrainRate = 5000000;  // bytes per second
constexpr uint16_t kProductID = 0x0B01;
const char* const kAddress = "zorvaUSB://ZORVA/Bench?serial=B1";

using Clock = std::chrono::steady_clock;

// Plain libusb: open by IDs, claim, synchronous bulk writes.
bool viaLibusb(const std::vector<unsigned char>& chunk, Clock::duration* elapsed) {
  const bool ok = PlainLibusbWrite(OBRI_USB_VENDOR_ID, kProductID, chunk.data(), chunk.size(), kTotal, 10000, elapsed);
  if (!ok) std::fprintf(stderr, "libusb: write failed\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  usbemu::Testbed::runUnderPreload(argv);
  const size_t chunkSize = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 65536;
  if (chunkSize == 0 || chunkSize > (64u << 20) || kTotal % chunkSize != 0) {
    std::fprintf(stderr, "chunk size must divide 64 MiB\n");
    return 2;
  }

  usbemu::Testbed bed;
  usbemu::DeviceSpec profile = usbemu::DeviceSpec::printer("Bench", "B1", "PJL", kProductID);
  auto sink = std::make_shared<usbemu::SinkModel>(false);
  usbemu::Device& device = bed.add(profile, sink);
  device.setDrainRate(kDrainRate);

  std::vector<unsigned char> chunk(chunkSize);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 31);

  Clock::duration raw{}, plain{};
  if (!RawLinkWrite(kAddress, chunk.data(), chunk.size(), chunk.size(), kTotal, &raw) || !viaLibusb(chunk, &plain))
    return 1;
  if (sink->received() != 2 * kTotal) {
    std::fprintf(stderr, "device received %zu bytes, expected %zu\n", sink->received(), 2 * kTotal);
    return 1;
  }
  const double rawRate = bench::MBps(kTotal, raw), plainRate = bench::MBps(kTotal, plain);
  std::printf("64 MiB, %zu-byte chunks, device drains %.1f MB/s\n", chunkSize, kDrainRate / 1e6);
  std::printf("raw link (RNXPLX::LMWrite): %.2f MB/s\n", rawRate);
  std::printf("plain libusb bulk writes:   %.2f MB/s\n", plainRate);
  std::printf("ratio raw link / libusb:    %.3f\n", rawRate / plainRate);
  return 0;
}
