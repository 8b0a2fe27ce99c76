// Counts a caller inside a packet engine for as long as it is in scope, so
// that the engine's Close can wait for every caller to leave before the
// records and threads the caller may touch go away.
#pragma once
#include <unistd.h>

#include <atomic>

class CallerScope {
 public:
  explicit CallerScope(std::atomic<int>& callers) : mCallers(callers) { mCallers.fetch_add(1); }
  ~CallerScope() { mCallers.fetch_sub(1); }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

  // Callers find the engine closed at their next check and leave.
  static void WaitForNone(const std::atomic<int>& callers) {
    while (callers.load() != 0) usleep(kPollMs * 1000);
  }

 private:
  static constexpr int kPollMs = 2;
  std::atomic<int>& mCallers;
};
