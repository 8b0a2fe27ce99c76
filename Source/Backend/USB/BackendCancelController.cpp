#include "BackendCancelController.h"

#include <unistd.h>

#include "DebugPrefix/OBRIErrorReport.h"

std::atomic<bool> BackendCancelController::s_mCancelFlag(false);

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
    mMonitor.Open(staticThreadTask, this);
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

// Polls the flag every 10 ms; cancels at most once, then ends.
OBRI_Err BackendCancelController::ThreadTask() {
  mMonitor.Start();
  _putlog(7, "BackendCancelController %s+++\n", "ThreadTask");
  OBRI_Err err = 0;
  while (!mMonitor.IsClosing()) {
    if (IsCancel()) {
      err = mCancel(mDevice);
      break;
    }
    usleep(10 * 1000);
  }
  _putlog(7, "BackendCancelController %s--- %d \n", "ThreadTask", err);
  return err;
}
