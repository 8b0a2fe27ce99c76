// A mutex (its own or lent by the creator) with a fixed number of condition
// slots. A slot is a small rendezvous: one side signals it, another waits on
// it with a millisecond time-out, a third may cancel it so that its waiter
// wakes and later waits fail at once. With no slots it is a plain lock.
//
// Operations ending in "Only" expect the caller to hold the object's lock.
// Results: 0 success, -1 failure, -1000 time-out or lock not taken.
// Waits measure time on the monotonic clock.
#pragma once
#include <pthread.h>
#include <errno.h>
#include <time.h>

class CThread {
 public:
  enum { kOK = 0, kFailed = -1, kTimeout = -1000 };

  explicit CThread(unsigned int slots = 0, pthread_mutex_t* mutex = nullptr);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // -1 when the object has no mutex, else 0.
  virtual int InitCheck();
  // Clears every slot's flags under the lock.
  virtual int ClearAllState();
  virtual int Lock();
  virtual int Unlock();
  // 0 when the lock was free and is now held, else -1000.
  virtual int TryLock();
  // Retries TryLock every `pauseMs` until it succeeds or `timeoutMs` passed.
  virtual int TryLock(unsigned int timeoutMs, unsigned int pauseMs);

  // Sets the slot's signal (kept until a wait consumes it) and wakes its
  // waiter. Nothing for a bad or cancelled slot.
  virtual void SignalOnly(unsigned int slot);
  // Waits until the slot is signalled or cancelled (0), until `ms` passed
  // (-1000; 0 or less: no limit). -1 for a bad slot or a slot that was
  // already cancelled; a pending signal returns 0 at once.
  virtual int WaitOnly(unsigned int slot, long ms);
  // Cancels the slot until its state is cleared and wakes its waiter.
  virtual void CancelOnly(unsigned int slot);
  virtual void ClearStateOnly(unsigned int slot);

  // One wait on `cond` (set up with InitCondition) for at most `ms`
  // (0 or less: no limit), `mutex` held: 0 woken, -1000 time-out, -1 error.
  int TimeWait(int ms, pthread_cond_t* cond, pthread_mutex_t* mutex);

  // Sets up a condition variable that measures time-outs on the monotonic
  // clock, as every wait here expects. 0 or the error number.
  static int InitCondition(pthread_cond_t* cond);
  // The absolute time `ms` after `now`, carrying nanoseconds into seconds.
  static struct timespec DeadlineAfter(const struct timespec& now, int ms);

 protected:
  struct Slot {
    pthread_cond_t cond;
    unsigned waiters;  // threads waiting on this slot now (they need a wake-up)
    bool signalled;    // a signal arrived and was not consumed yet
    bool cancelled;    // cancelled until the state is cleared
  };

  // Waits on `cond` until `woken()` holds or the deadline passes, riding
  // out spurious wake-ups. A wake-up that lands as the deadline expires
  // still counts as woken. `deadline` null: no limit. 0, -1000 or -1.
  template <typename Woken>
  int WaitUntil(pthread_cond_t* cond, const struct timespec* deadline, Woken woken);
  // The deadline `ms` from now, or null when `ms` is 0 or less.
  static const struct timespec* DeadlineFromNow(int ms, struct timespec* out);

  pthread_mutex_t* mMutex;       // the object's lock: lent or mOwnMutex
  unsigned int mSlotCount;
  pthread_mutex_t mOwnMutex;
  Slot* mSlots;
  bool mLent;
  bool mOwnMutexReady;
};

template <typename Woken>
int CThread::WaitUntil(pthread_cond_t* cond, const struct timespec* deadline, Woken woken) {
  while (!woken()) {
    int err = deadline ? pthread_cond_timedwait(cond, mMutex, deadline)
                       : pthread_cond_wait(cond, mMutex);
    if (err == 0) continue;
    if (woken()) break;  // the wake-up raced the time-out: it still counts
    return err == ETIMEDOUT ? kTimeout : kFailed;
  }
  return kOK;
}
