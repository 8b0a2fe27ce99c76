// Small helpers for the thread tests: bounded waits, never measurements.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

// Polls `done` until it holds or a generous bound passes; the result says
// which. The bound only keeps a broken build from hanging.
template <typename Pred>
bool EventuallyTrue(Pred done, int boundMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
