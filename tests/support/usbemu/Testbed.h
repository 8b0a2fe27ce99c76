// A umockdev test bed with emulated USB devices for the real libusb.
//
// The process that uses libusb (this one, or a child) must run under the
// umockdev preload: see environment() and the usbemu_add_test() CMake
// function. The Testbed must outlive every client of its devices. One
// Testbed at a time per process (umockdev keeps its directory in the
// process environment).
#pragma once

#include "usbemu/Device.h"
#include "usbemu/DeviceModel.h"
#include "usbemu/DeviceSpec.h"
#include "usbemu/SinkModel.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace usbemu {

class Emulator;

class Testbed {
public:
    // The bed's directory is created below $USBEMU_BASE or else /var/tmp:
    // never below /tmp or /var/run, which daemon tests hide behind their own
    // mounts, and short enough for the Unix socket paths inside it.
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Plug in a device; without a model it gets a SinkModel.
    Device& add(DeviceSpec profile, std::shared_ptr<DeviceModel> model = nullptr);
    std::vector<Device*> devices() const;
    const std::string& rootDir() const;

    // Variables a client process needs: LD_PRELOAD, UMOCKDEV_DIR, the
    // sanitizer options this process has, and LSAN_OPTIONS with the
    // preload's leak suppressions added.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // The LD_PRELOAD value: umockdev's preload, then the fork-fix companion
    // (after the ThreadSanitizer runtime, in a GCC ThreadSanitizer build).
    static std::string preload();
    // Whether this process runs under the umockdev preload.
    static bool preloaded();
    // For programs started by hand (benchmarks): when this process does not
    // run under the preload, runs it again under it. Returns only when it
    // does already; exits with 2 when the new start fails.
    static void runUnderPreload(char** argv);

private:
    std::unique_ptr<Emulator> mEmu;
};

}  // namespace usbemu
