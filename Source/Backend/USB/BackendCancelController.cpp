#include "BackendCancelController.h"

#include <signal.h>

#include "DebugPrefix/OBRIErrorReport.h"

std::atomic<bool> BackendCancelController::s_mCancelFlag(false);

namespace {

sigset_t TerminateSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BackendCancelController::BlockTerminate(bool block) {
  const sigset_t set = TerminateSet();
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool BackendCancelController::WaitForTerminate(int ms) {
  const sigset_t set = TerminateSet();
  const timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  if (sigtimedwait(&set, nullptr, &wait) != SIGTERM) return IsCancel();
  SetCancel();
  return true;
}

BackendCancelController::BackendCancelController(const void* device, CancelFunction cancel)
    : mMonitor(0, nullptr), mDevice(device), mCancel(cancel) {}

// No log line here: this runs inside the SIGTERM handler.
void BackendCancelController::SetCancel() { s_mCancelFlag.store(true); }

bool BackendCancelController::IsCancel() { return s_mCancelFlag.load(); }

OBRI_Err BackendCancelController::StartMonitor() {
  _putlog(7, "BackendCancelController %s+++\n", "StartMonitor");
  OBRI_Err err = 0;
  try {
    if (mDevice == nullptr || mCancel == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    // While the monitor runs, SIGTERM stays blocked, in the caller and in
    // the monitor (which inherits the mask), and the monitor takes it with
    // sigtimedwait: the cancel does not hang on a handler's run, which the
    // caller, blocked in the library's write, may put off (a ThreadSanitizer
    // build deferred the handler and never ran it: no cancel came).
    BlockTerminate(true);
    if (mMonitor.Open(staticThreadTask, this) != 0 || !mMonitor.IsOpen()) BlockTerminate(false);
  }
  OBRI_CATCH(err)
  _putlog(7, "BackendCancelController %s--- %d\n", "StartMonitor", err);
  return err;
}

OBRI_Err BackendCancelController::StopMonitor() {
  _putlog(7, "BackendCancelController %s+++\n", "StopMonitor");
  if (mMonitor.IsOpen()) {
    mMonitor.CloseRequest();
    mMonitor.CloseComplete();
    BlockTerminate(false);   // a SIGTERM that came after the monitor is handled here
  }
  _putlog(7, "BackendCancelController %s--- %d \n", "StopMonitor", 0);
  return 0;
}

void* BackendCancelController::staticThreadTask(void* controller) {
  _putlog(7, "BackendCancelController %s+++\n", "staticThreadTask");
  if (controller != nullptr) static_cast<BackendCancelController*>(controller)->ThreadTask();
  _putlog(7, "BackendCancelController %s--- \n", "staticThreadTask");
  return nullptr;
}

// Polls the flag every 10 ms, waiting for SIGTERM meanwhile; cancels at
// most once, then ends.
OBRI_Err BackendCancelController::ThreadTask() {
  mMonitor.Start();
  _putlog(7, "BackendCancelController %s+++\n", "ThreadTask");
  OBRI_Err err = 0;
  while (!mMonitor.IsClosing()) {
    if (IsCancel()) {
      err = mCancel(mDevice);
      break;
    }
    WaitForTerminate(10);
  }
  _putlog(7, "BackendCancelController %s--- %d \n", "ThreadTask", err);
  return err;
}
