// Lets a test wait until the host has done something to an emulated device:
// the device notifies after every change, a waiter re-checks its condition
// (with the device's lock not held, so it may use the device's getters).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace packetdevice {

class ChangeSignal {
public:
    void notify();
    // True once `done` holds; false when `timeout` passes first.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    uint64_t mGeneration = 0;
};

}  // namespace packetdevice
