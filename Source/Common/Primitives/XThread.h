// A CThread that also runs one worker thread.
//
// Worker contract: the entry function calls Start() first, before anything
// that can block (Open returns only after it has); it then loops while
// !IsClosing(): Lock, look for posted work, wait with WaitOnlyAsync or
// WaitOnlyWithSignalFlag when there is none, Unlock, do the work. On leaving
// the loop it calls Stop() and returns.
//
// Requesters post work under the lock and wake the worker with
// SignalOnlyAsync (not remembered: the worker must look for work under the
// lock before it waits) or SignalOnlyWithSignalFlag (remembered).
#pragma once
#include <atomic>

#include "Primitives/CThread.h"

class XThread : public CThread {
 public:
  enum RunState : unsigned int { kNotStarted = 0, kRunning = 1, kFinished = 2 };

  explicit XThread(unsigned int slots = 0, pthread_mutex_t* mutex = nullptr);
  ~XThread() override;

  // Starts the worker running entry(arg), or entry(this) when `arg` is null,
  // and returns once it has called Start. 0, or -1 (no mutex, already open,
  // condition or thread not set up).
  int Open(void* (*entry)(void*), void* arg);
  // Sets the closing flag and wakes the worker. Always 0.
  int CloseRequest();
  // Joins the worker and resets the state. Always 0.
  int CloseComplete();
  // CloseComplete once the worker has called Stop, else 1.
  int CloseCompleteAsync();
  // CloseRequest, then CloseComplete. Always 0.
  int Close();

  bool IsOpen() const { return mOpened.load(); }
  bool IsClosing() const { return mClosing.load(); }

  // Worker side: the first and the last step of the entry function. Start
  // wakes the Open that waits for it.
  void Start();
  void Stop() { mRunState.store(kFinished); }

  // Requester side, lock held: wakes a waiting worker; not remembered.
  void SignalOnlyAsync();
  // Requester side, lock held: remembered until the worker's next wait.
  void SignalOnlyWithSignalFlag();
  // Worker side, lock held: -1 at once when closing; otherwise waits until
  // woken (0), or for `ms` (-1000; 0 or less: no limit).
  int WaitOnlyAsync(int ms);
  // As WaitOnlyAsync, but -1 at once when a remembered signal is pending
  // (consumed here, as is one that wakes the wait).
  int WaitOnlyWithSignalFlag(int ms);
  // The two above with locking and no time limit.
  int SignalAsync();
  int WaitAsync();

 private:
  void InitializeParameter();
  int WaitForWake(int ms);

  pthread_cond_t mWorkerCond;
  pthread_t mThread;
  std::atomic<bool> mOpened;
  bool mWaiting;                   // the worker waits on mWorkerCond now
  bool mSignalFlag;                // a remembered request is pending
  std::atomic<bool> mClosing;
  std::atomic<unsigned int> mRunState;
  unsigned long mWakeCount;        // wake-ups given to a waiting worker
};
