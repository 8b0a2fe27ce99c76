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
  // SIGTERM blocked in the calling thread is not left to a handler, whose
  // run a thread blocked in a call may put off (a ThreadSanitizer build
  // deferred it and never ran it): it is taken where the job waits.
  static void BlockTerminate(bool block);
  // Waits up to `ms` for a blocked SIGTERM and sets the flag when one came;
  // true when the job is cancelled.
  static bool WaitForTerminate(int ms);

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
