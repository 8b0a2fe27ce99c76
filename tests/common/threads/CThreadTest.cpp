// CThread: slot signal, wait, cancel and clear; the lent mutex; the lost
// wake-up and spurious wake-up regressions; destruction with a waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "Primitives/CThread.h"
#include "ThreadTestUtil.h"

namespace {

constexpr int kTimeout = -1000;

// Runs WaitOnly(slot, ms) on a thread of its own. The waiter holds the lock
// from before `Ready()` until it sleeps in the wait, so a test that takes the
// lock after `Ready()` knows the waiter is inside the wait.
class Waiter {
 public:
  Waiter(CThread& t, unsigned int slot, long ms)
      : mThread([this, &t, slot, ms] {
          t.Lock();
          mReady = true;
          mResult = t.WaitOnly(slot, ms);
          // Done before the lock goes: a destructor that outwaits the waiter
          // may return as soon as it is unlocked.
          mDone = true;
          t.Unlock();
        }) {
    EXPECT_TRUE(EventuallyTrue([this] { return mReady.load(); }));
  }
  ~Waiter() { mThread.join(); }
  bool Done() const { return mDone.load(); }
  int Result() {
    EXPECT_TRUE(EventuallyTrue([this] { return mDone.load(); }));
    return mResult.load();
  }

 private:
  std::atomic<bool> mReady{false};
  std::atomic<bool> mDone{false};
  std::atomic<int> mResult{12345};
  std::thread mThread;
};

// Wakes a slot's condition without a signal, as a spurious wake-up would.
class CThreadProbe : public CThread {
 public:
  using CThread::CThread;
  void SpuriousWake(unsigned int slot) { pthread_cond_broadcast(&mSlots[slot].cond); }
};

TEST(CThreadTest, SignalBeforeWaitIsConsumedOnce) {
  CThread t(1, nullptr);
  t.Lock();
  t.SignalOnly(0);
  EXPECT_EQ(0, t.WaitOnly(0, 1000));
  EXPECT_EQ(kTimeout, t.WaitOnly(0, 30));
  t.Unlock();
}

TEST(CThreadTest, WaitWithoutLimitEndsOnSignal) {
  CThread t(2, nullptr);
  Waiter w(t, 1, 0);
  t.Lock();
  t.SignalOnly(0);  // another slot: the waiter sleeps on
  t.Unlock();
  SleepMs(20);
  EXPECT_FALSE(w.Done());
  t.Lock();
  t.SignalOnly(1);
  t.Unlock();
  EXPECT_EQ(0, w.Result());
}

TEST(CThreadTest, CancelWakesTheWaiterAndFailsLaterWaits) {
  CThread t(1, nullptr);
  {
    Waiter w(t, 0, 0);
    t.Lock();
    t.CancelOnly(0);
    t.Unlock();
    EXPECT_EQ(0, w.Result());
  }
  t.Lock();
  EXPECT_EQ(-1, t.WaitOnly(0, 0));     // at once, despite no limit
  t.SignalOnly(0);                     // ignored on a cancelled slot
  EXPECT_EQ(-1, t.WaitOnly(0, 1000));
  t.ClearStateOnly(0);
  EXPECT_EQ(kTimeout, t.WaitOnly(0, 20));  // the ignored signal left nothing
  t.SignalOnly(0);
  EXPECT_EQ(0, t.WaitOnly(0, 1000));
  t.Unlock();
}

TEST(CThreadTest, CancelBeforeWaitDropsAPendingSignal) {
  CThread t(1, nullptr);
  t.Lock();
  t.SignalOnly(0);
  t.CancelOnly(0);
  EXPECT_EQ(-1, t.WaitOnly(0, 1000));
  t.ClearStateOnly(0);
  EXPECT_EQ(kTimeout, t.WaitOnly(0, 20));
  t.Unlock();
}

TEST(CThreadTest, ClearAllStateClearsEverySlot) {
  CThread t(3, nullptr);
  t.Lock();
  t.CancelOnly(0);
  t.SignalOnly(1);
  t.Unlock();
  EXPECT_EQ(0, t.ClearAllState());
  t.Lock();
  EXPECT_EQ(kTimeout, t.WaitOnly(0, 10));
  EXPECT_EQ(kTimeout, t.WaitOnly(1, 10));
  t.Unlock();
}

TEST(CThreadTest, BadSlotsAndNoSlots) {
  CThread t(2, nullptr);
  CThread none(0, nullptr);
  EXPECT_EQ(0, t.InitCheck());
  t.Lock();
  EXPECT_EQ(-1, t.WaitOnly(2, 10));
  t.SignalOnly(2);
  t.CancelOnly(7);
  t.ClearStateOnly(2);
  t.Unlock();
  none.Lock();
  EXPECT_EQ(-1, none.WaitOnly(0, 10));
  none.SignalOnly(0);
  none.Unlock();
  EXPECT_EQ(0, none.ClearAllState());
}

TEST(CThreadTest, LentMutexIsUsedAndLeftIntact) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  {
    CThread t(0, &m);
    EXPECT_EQ(0, t.Lock());
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
    EXPECT_EQ(kTimeout, t.TryLock());
    EXPECT_EQ(kTimeout, t.TryLock(20, 5));
    EXPECT_EQ(0, t.Unlock());
    EXPECT_EQ(0, t.TryLock());
    EXPECT_EQ(0, t.Unlock());
  }
  EXPECT_EQ(0, pthread_mutex_lock(&m));
  EXPECT_EQ(0, pthread_mutex_unlock(&m));
  EXPECT_EQ(0, pthread_mutex_destroy(&m));
}

TEST(CThreadTest, TryLockPollsUntilTheLockIsFree) {
  CThread t(0, nullptr);
  t.Lock();
  std::atomic<int> result{1};
  std::thread other([&] {
    result = t.TryLock(10000, 1);
    if (result == 0) t.Unlock();
  });
  SleepMs(20);
  t.Unlock();
  other.join();
  EXPECT_EQ(0, result.load());
}

// Takes the lock while a waiter with a time-out of `ms` is inside its wait
// and holds it until that time-out has expired, so the waiter cannot leave
// its wait when its clock runs out; then calls `wake` and lets go. A waiter
// is inside its wait while it has not said it is done (it says so before it
// gives the lock back). A waiter that timed out before the lock was taken
// (the test was off the CPU) is run again with twice the time-out. The
// result is the waiter's, or kNeverReached.
constexpr int kNeverReached = 54321;

template <typename Wake>
int WakeAsTheWaitExpires(CThread& t, Wake wake) {
  for (int ms = 20; ms <= 20 * 1024; ms *= 2) {
    Waiter w(t, 0, ms);
    t.Lock();
    if (w.Done()) {
      t.Unlock();
      continue;
    }
    // Its deadline was set before it let the lock go, so it passes in
    // this pause (the margin lets its timer fire).
    SleepMs(ms + 5);
    wake(t);
    t.Unlock();
    return w.Result();
  }
  ADD_FAILURE() << "every waiter timed out before the test held the lock";
  return kNeverReached;
}

// Regression: a signal (or cancel) that arrives while a timed wait expires.
// The wait must still return 0 and consume the signal.
TEST(CThreadTest, SignalAsTheWaitExpiresIsNotLost) {
  CThread t(1, nullptr);
  EXPECT_EQ(0, WakeAsTheWaitExpires(t, [](CThread& c) { c.SignalOnly(0); }));
  t.Lock();
  EXPECT_EQ(kTimeout, t.WaitOnly(0, 10));  // consumed, not left pending
  t.Unlock();
}

TEST(CThreadTest, CancelAsTheWaitExpiresIsNotLost) {
  CThread t(1, nullptr);
  EXPECT_EQ(0, WakeAsTheWaitExpires(t, [](CThread& c) { c.CancelOnly(0); }));
}

// A wake-up with neither a signal nor a cancel does not end the wait.
TEST(CThreadTest, SpuriousWakeUpKeepsWaiting) {
  CThreadProbe t(1, nullptr);
  {
    Waiter w(t, 0, 200);
    t.Lock();
    t.SpuriousWake(0);
    t.Unlock();
    EXPECT_EQ(kTimeout, w.Result());
  }
  {
    Waiter w(t, 0, 0);
    t.Lock();
    t.SpuriousWake(0);
    t.Unlock();
    SleepMs(20);
    EXPECT_FALSE(w.Done());
    t.Lock();
    t.SignalOnly(0);
    t.Unlock();
    EXPECT_EQ(0, w.Result());
  }
}

// Destroying the object cancels the slot; the woken waiter leaves before
// the slot and the lock go away (the sanitizers see any use after free).
TEST(CThreadTest, DestructionWakesAndOutwaitsAWaiter) {
  CThread* t = new CThread(1, nullptr);
  std::atomic<bool> ready{false};
  std::atomic<int> result{12345};
  std::thread waiter([&] {
    t->Lock();
    ready = true;
    result = t->WaitOnly(0, 0);
    t->Unlock();
  });
  ASSERT_TRUE(EventuallyTrue([&] { return ready.load(); }));
  t->Lock();  // the waiter sleeps in its wait
  t->Unlock();
  delete t;
  waiter.join();
  EXPECT_EQ(0, result.load());
}

// The destructor may wait long for the lock (another thread holds it); a
// waiter woken by its cancel then still needs the lock to leave. The
// destructor returns only after it has, so the storage can go at once: here
// it is scribbled over right after, as a reuse of the memory would.
TEST(CThreadTest, DestructionSlowToLockStillOutwaitsTheWaiter) {
  alignas(CThread) unsigned char storage[sizeof(CThread)];
  CThread* t = new (storage) CThread(1, nullptr);
  Waiter w(*t, 0, 0);
  t->Lock();  // the waiter sleeps in its wait; the destructor will wait for the lock
  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    t->~CThread();
    std::memset(storage, 0xA5, sizeof storage);
  });
  ASSERT_TRUE(EventuallyTrue([&] { return destroying.load(); }));
  SleepMs(2500);  // longer than any bound the destructor might put on its wait
  t->Unlock();
  destroyer.join();
  EXPECT_TRUE(w.Done()) << "the waiter left before the destructor returned";
  EXPECT_EQ(0, w.Result());
}

TEST(CThreadTest, DeadlineCarriesIntoSeconds) {
  struct Case {
    struct timespec now;
    int ms;
    struct timespec end;
  } cases[] = {
      {{12, 600000000}, 1500, {14, 100000000}},
      {{12, 600000000}, 400, {13, 0}},
      {{5, 999000000}, 1, {6, 0}},
      {{5, 0}, 999, {5, 999000000}},
      {{0, 1}, 0, {0, 1}},
      {{3, 100000000}, -200, {2, 900000000}},
  };
  for (const Case& c : cases) {
    struct timespec end = CThread::DeadlineAfter(c.now, c.ms);
    EXPECT_EQ(c.end.tv_sec, end.tv_sec) << c.ms;
    EXPECT_EQ(c.end.tv_nsec, end.tv_nsec) << c.ms;
  }
}

TEST(CThreadTest, TimeWaitWithoutLimitAndWithOne) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c;
  ASSERT_EQ(0, CThread::InitCondition(&c));
  CThread t(0, nullptr);

  pthread_mutex_lock(&m);
  EXPECT_EQ(kTimeout, t.TimeWait(20, &c, &m));
  pthread_mutex_unlock(&m);

  for (int ms : {0, -5}) {
    std::atomic<bool> ready{false};
    bool woken = false;
    std::atomic<int> result{12345};
    std::thread w([&] {
      pthread_mutex_lock(&m);
      ready = true;
      int r = 0;
      while (!woken && r == 0) r = t.TimeWait(ms, &c, &m);
      result = r;
      pthread_mutex_unlock(&m);
    });
    ASSERT_TRUE(EventuallyTrue([&] { return ready.load(); }));
    pthread_mutex_lock(&m);
    woken = true;
    pthread_cond_signal(&c);
    pthread_mutex_unlock(&m);
    w.join();
    EXPECT_EQ(0, result.load()) << ms;
  }
  pthread_cond_destroy(&c);
  pthread_mutex_destroy(&m);
}

}  // namespace
