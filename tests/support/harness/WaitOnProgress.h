// Waiting in tests: on progress (a condition polled, a line, a file, an
// exit), never on a fixed time. The bound below only guards against a hang:
// waits that succeed end long before it, however busy the machine.
#pragma once

#include <chrono>
#include <thread>

namespace harness {

constexpr int kHangGuardMs = 60000;

// Polls `done` every 10 ms until it holds (true) or the bound passes.
template <class F>
bool Eventually(F done, int timeoutMs = kHangGuardMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace harness
