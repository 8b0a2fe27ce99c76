#include "Primitives/CThread.h"

#include <unistd.h>

#include <climits>

#include "Primitives/LocalAlloc.h"
#include "Primitives/XGTimer.h"

int CThread::InitCondition(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int err = pthread_condattr_init(&attr);
  if (err != 0) return err;
  err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (err == 0) err = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return err;
}

struct timespec CThread::DeadlineAfter(const struct timespec& now, int ms) {
  struct timespec end = now;
  end.tv_sec += ms / 1000;
  end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (end.tv_nsec > 999999999L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  } else if (end.tv_nsec < 0) {
    end.tv_sec -= 1;
    end.tv_nsec += 1000000000L;
  }
  return end;
}

const struct timespec* CThread::DeadlineFromNow(int ms, struct timespec* out) {
  if (ms <= 0) return nullptr;
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *out = DeadlineAfter(now, ms);
  return out;
}

CThread::CThread(unsigned int slots, pthread_mutex_t* mutex)
    : mMutex(mutex), mSlotCount(0), mSlots(nullptr), mLent(mutex != nullptr),
      mOwnMutexReady(false) {
  if (!mLent) {
    mOwnMutexReady = pthread_mutex_init(&mOwnMutex, nullptr) == 0;
    mMutex = mOwnMutexReady ? &mOwnMutex : nullptr;
  }
  if (slots == 0) return;
  mSlots = static_cast<Slot*>(LocalAlloc(0, slots * sizeof(Slot)));
  if (mSlots == nullptr) return;
  for (unsigned int i = 0; i < slots; ++i) {
    mSlots[i].waiters = 0;
    mSlots[i].signalled = mSlots[i].cancelled = false;
    if (InitCondition(&mSlots[i].cond) != 0) {
      // A slot we cannot wait on is no slot: keep only the ones set up.
      break;
    }
    ++mSlotCount;
  }
  if (mSlotCount == 0) {
    LocalFree(mSlots);
    mSlots = nullptr;
  }
}

CThread::~CThread() {
  if (mSlots != nullptr && mMutex != nullptr) {
    // Wake every waiter, then wait until each has left WaitOnly: a woken
    // waiter still needs its condition, its flags and the lock to return, so
    // none of them may go before it has. The wait has no bound on purpose:
    // a waiter that was slow to get the lock back (it was held elsewhere)
    // must not find the lock destroyed. A waiter whose cancel was cleared in
    // between is cancelled again, so every waiter has a reason to leave.
    Lock();
    for (unsigned int i = 0; i < mSlotCount; ++i) CancelOnly(i);
    for (;;) {
      bool drained = true;
      for (unsigned int i = 0; i < mSlotCount; ++i) {
        if (mSlots[i].waiters == 0) continue;
        drained = false;
        CancelOnly(i);
      }
      if (drained) break;
      Unlock();
      usleep(1000);
      Lock();
    }
    Unlock();
    for (unsigned int i = 0; i < mSlotCount; ++i) pthread_cond_destroy(&mSlots[i].cond);
    LocalFree(mSlots);
  }
  if (mOwnMutexReady) pthread_mutex_destroy(&mOwnMutex);
}

int CThread::InitCheck() {
  return mMutex == nullptr ? kFailed : kOK;
}

int CThread::ClearAllState() {
  int err = InitCheck();
  if (err != kOK || mSlotCount == 0) return err;
  Lock();
  for (unsigned int i = 0; i < mSlotCount; ++i) ClearStateOnly(i);
  Unlock();
  return kOK;
}

int CThread::Lock() {
  return mMutex ? pthread_mutex_lock(mMutex) : kFailed;
}

int CThread::Unlock() {
  return mMutex ? pthread_mutex_unlock(mMutex) : kFailed;
}

int CThread::TryLock() {
  if (mMutex == nullptr) return kTimeout;
  return pthread_mutex_trylock(mMutex) == 0 ? kOK : kTimeout;
}

int CThread::TryLock(unsigned int timeoutMs, unsigned int pauseMs) {
  XGTimerTime end = XGTimerGetCurrent() + timeoutMs;
  for (;;) {
    if (TryLock() == kOK) return kOK;
    if (XGTimerIsFiredWithEnd(end)) return kTimeout;
    usleep(pauseMs * 1000U);
  }
}

void CThread::SignalOnly(unsigned int slot) {
  if (slot >= mSlotCount || mSlots[slot].cancelled) return;
  mSlots[slot].signalled = true;
  if (mSlots[slot].waiters != 0) pthread_cond_broadcast(&mSlots[slot].cond);
}

int CThread::WaitOnly(unsigned int slot, long ms) {
  if (slot >= mSlotCount) return kFailed;
  Slot& s = mSlots[slot];
  if (s.cancelled) {
    s.signalled = false;
    return kFailed;
  }
  if (s.signalled) {
    s.signalled = false;
    return kOK;
  }
  struct timespec end;
  // Only 32-bit time-outs are meaningful; a larger one must not wrap into
  // "no limit" or a negative value.
  int limit = ms > INT_MAX ? INT_MAX : (ms < INT_MIN ? INT_MIN : static_cast<int>(ms));
  const struct timespec* deadline = DeadlineFromNow(limit, &end);
  ++s.waiters;
  int result = WaitUntil(&s.cond, deadline, [&s] { return s.signalled || s.cancelled; });
  --s.waiters;
  s.signalled = false;
  return result;
}

void CThread::CancelOnly(unsigned int slot) {
  if (slot >= mSlotCount) return;
  mSlots[slot].cancelled = true;
  if (mSlots[slot].waiters != 0) pthread_cond_broadcast(&mSlots[slot].cond);
}

// The waiter count is not state to clear: a thread that still waits must
// still be woken by the next signal.
void CThread::ClearStateOnly(unsigned int slot) {
  if (slot >= mSlotCount) return;
  mSlots[slot].signalled = false;
  mSlots[slot].cancelled = false;
}

int CThread::TimeWait(int ms, pthread_cond_t* cond, pthread_mutex_t* mutex) {
  struct timespec end;
  const struct timespec* deadline = DeadlineFromNow(ms, &end);
  int err = deadline ? pthread_cond_timedwait(cond, mutex, deadline)
                     : pthread_cond_wait(cond, mutex);
  if (err == 0) return kOK;
  return err == ETIMEDOUT ? kTimeout : kFailed;
}
