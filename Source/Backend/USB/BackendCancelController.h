// Turns the print system's SIGTERM into one call of the client library's
// cancel on the open device, made from a monitor thread so that a write
// blocked inside the library returns.
#pragma once
#include <atomic>

#include "OBRIErr.h"
#include "Primitives/XThread.h"

class BackendCancelController {
 public:
  typedef OBRI_Err (*CancelFunction)(const void* device);

  BackendCancelController(const void* device, CancelFunction cancel);
  virtual ~BackendCancelController() = default;

  // Safe in a signal handler: stores the process-wide flag only.
  static void SetCancel();
  static bool IsCancel();

  // -7 without a device or a cancel function. While the monitor runs,
  // SIGTERM is blocked in the calling thread and taken by the monitor
  // itself; call both from the same thread.
  OBRI_Err StartMonitor();
  // Asks the monitor to end, joins it and opens SIGTERM to the caller again. 0.
  OBRI_Err StopMonitor();

  static void* staticThreadTask(void* controller);
  OBRI_Err ThreadTask();

 private:
  XThread mMonitor;
  const void* mDevice;
  CancelFunction mCancel;

  static std::atomic<bool> s_mCancelFlag;
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
};
