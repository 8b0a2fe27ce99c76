/*
 * Starts the daemon with the testbed's environment and builds one emulated label printer that
 * counts job bytes without keeping them and drains them at a given rate through a fixed receive
 * buffer. WaitJobBytes polls that count until it reaches a target or a deadline passes, and MBps
 * turns a byte count and a duration into a rate.
 */
#include "BenchSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench {

// A label printer buffers what it receives while it prints; the host's
// status queries between formats overlap with that.
constexpr size_t kReceiveBuffer = 1024 * 1024;

const char* const kLabelPrinterAddress = "zorvaUSB://ZORVA/LP%20Bench?serial=L1";

bool StartDaemon(const usbemu::Testbed& bed, harness::PortholdRun& run, const char* name) {
  harness::PortholdRun::Options options;
  // Each environment pair is passed to the daemon as a KEY=VALUE string.
  for (const auto& kv : bed.environment()) options.env.push_back(kv.first + "=" + kv.second);
  if (run.Start(options) && run.WaitForSocket(name, 10000)) return true;
  std::fprintf(stderr, "daemon did not start: %s\n", run.Error().c_str());
  return false;
}

LabelPrinterBed::LabelPrinterBed(uint64_t bytesPerSecond)
    : mModel(std::make_shared<labelusb::LabelPrinterModel>()),
      mDevice(&mBed.add(labelusb::LabelPrinterModel::Spec("LP Bench", "L1"), mModel)) {
  mModel->printer().SetKeepJobData(false);
  mDevice->setIdleIn(usbemu::IdleIn::Pending);
  mDevice->setDrainRate(bytesPerSecond);
  mDevice->setReceiveBuffer(kReceiveBuffer);
}

bool LabelPrinterBed::WaitJobBytes(size_t bytes, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (JobBytes() < bytes) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The result is in decimal megabytes per second: 5,000,000 bytes in 2 s gives 2.5.
double MBps(size_t bytes, Seconds took) { return static_cast<double>(bytes) / took.count() / 1e6; }

}  // namespace bench
