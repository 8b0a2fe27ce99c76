// Puts a FakeLabelPrinter behind the label layer's two callbacks (the owner
// pointer is the link), with injectable transfer failures.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>

#include "FakeLabelPrinter.h"

class FakeLabelLink {
 public:
  // Decides from a write's bytes whether it is the one to fail.
  using WriteMatch = std::function<bool(const unsigned char* data, uint32_t size)>;

  explicit FakeLabelLink(FakeLabelPrinter& printer) : mPrinter(printer) {}

  static bool WriteCallback(void* owner, const unsigned char* data, uint32_t size, uint32_t* done,
                            int32_t timeoutMs);
  static bool ReadCallback(void* owner, unsigned char* buffer, uint32_t size, uint32_t* done,
                           int32_t timeoutMs);

  // The next write that `match` accepts delivers only `passBytes` and fails.
  void FailNextWrite(WriteMatch match, uint32_t passBytes);
  // The next read fails.
  void FailNextRead();
  // Runs after every write has reached the printer (e.g. to cancel mid-job).
  void SetAfterWrite(std::function<void()> hook);

  FakeLabelPrinter& Printer() { return mPrinter; }

 private:
  FakeLabelPrinter& mPrinter;
  std::mutex mLock;
  WriteMatch mFailMatch;
  uint32_t mFailPass = 0;
  bool mFailRead = false;
  std::function<void()> mAfterWrite;
};
