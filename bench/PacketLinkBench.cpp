// Throughput of the IEEE 1284.4 packet link against the raw link: 32 MiB to
// one emulated packet printer that drains at 5 MB/s, first through
// RNXPLX::LMWrite (the printer takes it as print data), then through the
// data channel "ZORVA-DATA" under credit flow, written as the packet-protocol
// handle writes: one packet's payload per RNXPLX::Write. Prints both rates
// and their ratio (packet link / raw link).
//
//   PacketLinkBench [raw chunk bytes]      (default 65536)
//
// Runs itself again under the umockdev preload when started without it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "RNXPLX/RNXPLX.h"
#include "BenchSupport.h"
#include "RawLinkWrite.h"
#include "d4printer/D4PrinterModel.h"
#include "usbemu/Testbed.h"

namespace {

constexpr size_t kTotal = 32u << 20;
constexpr uint64_t kDrainRate = 5000000;  // bytes per second
const char* const kAddress = "zorvaUSB://ZORVA/Bench?serial=B2";
const char kData[] = "ZORVA-DATA";

using Clock = std::chrono::steady_clock;

// Through the packet link's data channel. The time covers the writes only,
// not the link's open and close.
bool viaPacketLink(const std::vector<unsigned char>& job, int32_t* packetPayload, Clock::duration* elapsed) {
  RNXPLX plx;
  void* data = nullptr;
  int32_t& packet = *packetPayload;
  if (plx.Initialize(kAddress) != kRNXPLXErr_Success || plx.Open(true, -1) != kRNXPLXErr_Success ||
      plx.OpenChannel(&data, kData, true, -1) != kRNXPLXErr_Success ||
      plx.GetPacketSize(data, &packet, nullptr) != kRNXPLXErr_Success || packet <= 0) {
    std::fprintf(stderr, "packet link: open failed\n");
    plx.Close();
    plx.Terminate();
    return false;
  }
  bool ok = true;
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kTotal && ok;) {
    int32_t size = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(packet), kTotal - sent));
    const int32_t want = size;
    ok = plx.Write(data, job.data() + sent, &size, -1) == kRNXPLXErr_Success && size == want;
    sent += static_cast<size_t>(size);
  }
  *elapsed = Clock::now() - start;
  plx.CloseChannel(data);
  plx.Close();
  plx.Terminate();
  if (!ok) std::fprintf(stderr, "packet link: write failed\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  usbemu::Testbed::runUnderPreload(argv);
  const size_t rawChunk = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 65536;
  if (rawChunk == 0 || rawChunk > kTotal) {
    std::fprintf(stderr, "raw chunk must be 1 to 32 MiB\n");
    return 2;
  }

  usbemu::Testbed bed;
  auto model = std::make_shared<d4printer::D4PrinterModel>();
  d4printer::D4Printer& printer = model->printer();
  printer.setKeepData(false);
  usbemu::Device& device = bed.add(usbemu::DeviceSpec::printer("Bench", "B2", "PJL,D4"), model);
  device.setDrainRate(kDrainRate);
  // Room for the credit the printer grants at a time: eight full packets.
  device.setReceiveBuffer(8 * 16384);

  std::vector<unsigned char> job(kTotal);
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<unsigned char>(i * 31 + (i >> 16));

  Clock::duration raw{}, packet{};
  int32_t payloadPerWrite = 0;
  if (!RawLinkWrite(kAddress, job.data(), job.size(), rawChunk, kTotal, &raw) ||
      !viaPacketLink(job, &payloadPerWrite, &packet))
    return 1;
  const d4printer::ChannelStats channel = printer.channel(kData);
  size_t payload = 0;
  for (const d4printer::HostPacket& p : printer.hostPackets())
    if (p.command < 0) payload += p.length - 6u;
  if (printer.rawBytes() != kTotal || payload != kTotal || printer.protocolErrors() != 0) {
    std::fprintf(stderr, "device received %zu raw and %zu packet bytes (expected %zu each), %zu protocol errors\n",
                 printer.rawBytes(), payload, kTotal, printer.protocolErrors());
    return 1;
  }
  const double rawRate = bench::MBps(kTotal, raw), packetRate = bench::MBps(kTotal, packet);
  std::printf("32 MiB, device drains %.1f MB/s\n", kDrainRate / 1e6);
  std::printf("raw link (RNXPLX::LMWrite, %zu-byte chunks): %.2f MB/s\n", rawChunk, rawRate);
  std::printf("packet link (ZORVA-DATA, %d-byte writes, %zu packets): %.2f MB/s\n", payloadPerWrite, channel.packets,
              packetRate);
  std::printf("ratio packet link / raw link: %.3f\n", packetRate / rawRate);
  return 0;
}
