// What the benchmark programs over emulated devices share: running under the
// emulator's preload, the real daemon on the emulated devices, an emulated
// label printer, and the rate they print.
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

// Runs this program again under the emulator's preload unless it already
// is; returns only when it is (true) or the new start failed (false).
bool UnderPreload(char** argv);

// Starts the daemon on the bed's devices and waits for its socket `name`.
bool StartDaemon(const usbemu::Testbed& bed, harness::PortholdRun& run, const char* name);

// A label printer that drains at `bytesPerSecond` and only counts job bytes.
std::shared_ptr<labelusb::LabelPrinterModel> AddLabelPrinter(usbemu::Testbed& bed, uint64_t bytesPerSecond,
                                                             usbemu::Device** device);
// The label printer's device address.
extern const char* const kLabelPrinterAddress;

// Waits (bounded) until the printer has counted `bytes` job bytes.
bool WaitJobBytes(labelusb::LabelPrinterModel& printer, size_t bytes, std::chrono::seconds timeout);

double MBps(size_t bytes, Seconds took);

}  // namespace bench
