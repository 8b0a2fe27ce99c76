/*
 * Runs one worker thread beside CThread's lock, and one condition, mWorkerCond, serves both the
 * start handshake and the worker's wake-ups. Open creates the thread and blocks until the worker's
 * Start sets mRunState to running. Requesters raise mWakeCount and broadcast, and the worker waits
 * until the count moves past the value it saw or closing is set. Close sets mClosing, wakes and
 * joins the worker, destroys the condition and resets the fields, so Open can run again.
 */
#include "Primitives/XThread.h"

XThread::XThread(unsigned int slots, pthread_mutex_t* mutex) : CThread(slots, mutex) {
  InitializeParameter();
}

XThread::~XThread() {
  Close();
}

void XThread::InitializeParameter() {
  mThread = pthread_t();
  mOpened.store(false);
  mWaiting = false;
  mSignalFlag = false;
  mClosing.store(false);
  mRunState.store(kNotStarted);
  mWakeCount = 0;
}

int XThread::Open(void* (*entry)(void*), void* arg) {
  // A second Open would lose the running worker and its condition.
  if (IsOpen()) return kFailed;
  InitializeParameter();
  if (InitCheck() != kOK) return kFailed;
  // Slot flags left from an earlier run are cleared, so old signals or cancels do not reach the
  // new worker.
  ClearAllState();
  if (InitCondition(&mWorkerCond) != 0) return kFailed;

  pthread_attr_t attr;
  bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr) pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
  int err = pthread_create(&mThread, haveAttr ? &attr : nullptr, entry,
                           arg ? arg : static_cast<void*>(this));
  if (haveAttr) pthread_attr_destroy(&attr);
  if (err != 0) {
    pthread_cond_destroy(&mWorkerCond);
    InitializeParameter();
    return kFailed;
  }

  // The worker's Start wakes this wait: no polling, no lost start.
  Lock();
  while (mRunState.load() == kNotStarted) pthread_cond_wait(&mWorkerCond, mMutex);
  Unlock();
  // mOpened is set only after Start, so until then IsOpen is false and CloseRequest and
  // CloseComplete return at once.
  mOpened.store(true);
  return kOK;
}

void XThread::Start() {
  Lock();
  mRunState.store(kRunning);
  pthread_cond_broadcast(&mWorkerCond);
  Unlock();
}

int XThread::CloseRequest() {
  if (!IsOpen()) return kOK;
  Lock();
  mClosing.store(true);
  pthread_cond_broadcast(&mWorkerCond);
  Unlock();
  return kOK;
}

int XThread::CloseComplete() {
  if (!IsOpen()) return kOK;
  pthread_join(mThread, nullptr);
  pthread_cond_destroy(&mWorkerCond);
  InitializeParameter();
  return kOK;
}

int XThread::CloseCompleteAsync() {
  // Returns 1 while the worker has not yet called Stop, so a polling caller never blocks in the
  // join.
  if (mRunState.load() != kFinished) return 1;
  return CloseComplete();
}

int XThread::Close() {
  CloseRequest();
  return CloseComplete();
}

void XThread::SignalOnlyAsync() {
  // A wake-up with no worker waiting is dropped; only mSignalFlag, set by
  // SignalOnlyWithSignalFlag, keeps it.
  if (!mWaiting) return;
  ++mWakeCount;
  pthread_cond_broadcast(&mWorkerCond);
}

void XThread::SignalOnlyWithSignalFlag() {
  mSignalFlag = true;
  SignalOnlyAsync();
}

// Waits until a requester or CloseRequest wakes the worker, riding out
// spurious wake-ups; a wake-up that races the time-out still counts.
int XThread::WaitForWake(int ms) {
  struct timespec end;
  const struct timespec* deadline = DeadlineFromNow(ms, &end);
  // The count seen on entry means only a wake-up given during this wait ends it. Example: seen is
  // 4, and a requester raising it to 5 ends the wait with 0.
  unsigned long seen = mWakeCount;
  mWaiting = true;
  int result = WaitUntil(&mWorkerCond, deadline,
                         [&] { return mWakeCount != seen || mClosing.load(); });
  mWaiting = false;
  return result;
}

int XThread::WaitOnlyAsync(int ms) {
  if (IsClosing()) return kFailed;
  return WaitForWake(ms);
}

int XThread::WaitOnlyWithSignalFlag(int ms) {
  if (IsClosing()) return kFailed;
  if (mSignalFlag) {
    mSignalFlag = false;
    return kFailed;
  }
  int result = WaitForWake(ms);
  // The flag is cleared after a wake, a time-out or a failure alike, so a signal that arrived
  // during the wait is used up here.
  mSignalFlag = false;
  return result;
}

int XThread::SignalAsync() {
  Lock();
  SignalOnlyAsync();
  Unlock();
  return kOK;
}

int XThread::WaitAsync() {
  Lock();
  int result = WaitOnlyAsync(0);
  Unlock();
  return result;
}
