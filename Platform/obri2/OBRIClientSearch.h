// One device search on a thread of its own: asks the search service for the
// attached devices and reports them once through the caller's callback.
#pragma once
#include <atomic>
#include <thread>

#include "OBRIErr.h"
#include "obri2.h"

class OBRIClientSearch {
 public:
  OBRIClientSearch() = default;
  ~OBRIClientSearch() { Stop(); }

  // -12 while a search runs (until Stop).
  OBRI_Err Start(bool searchUSB, OBRI_SearchCallback callback, void* context);
  // Ends the search and joins its thread; no callback runs afterwards.
  void Stop();

  // The most devices one reply may list.
  static const unsigned int kMaxDevices = 256;

 private:
  void Run(bool searchUSB, OBRI_SearchCallback callback, void* context);

  std::thread mThread;
  std::atomic<bool> mStop{false};
};
