// What the benchmark programs over emulated devices share: the real daemon
// on the emulated devices, an emulated label printer, and the rate they
// print.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "PortholdRun.h"
#include "labelusb/LabelPrinterModel.h"
#include "usbemu/Testbed.h"

namespace bench {

using Seconds = std::chrono::duration<double>;

// Starts the daemon on the bed's devices and waits for its socket `name`.
bool StartDaemon(const usbemu::Testbed& bed, harness::PortholdRun& run, const char* name);

// The label printer's device address.
extern const char* const kLabelPrinterAddress;

// A bed with one label printer that drains at `bytesPerSecond` through a
// 1 MiB receive buffer and only counts job bytes.
class LabelPrinterBed {
 public:
  explicit LabelPrinterBed(uint64_t bytesPerSecond);

  usbemu::Testbed& bed() { return mBed; }
  usbemu::Device& device() { return *mDevice; }
  size_t JobBytes() { return mModel->printer().JobBytes(); }
  // Waits (bounded) until the printer has counted `bytes` job bytes.
  bool WaitJobBytes(size_t bytes, std::chrono::seconds timeout);

 private:
  usbemu::Testbed mBed;
  std::shared_ptr<labelusb::LabelPrinterModel> mModel;
  usbemu::Device* mDevice;
};

double MBps(size_t bytes, Seconds took);

}  // namespace bench
