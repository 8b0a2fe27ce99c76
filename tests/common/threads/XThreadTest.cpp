// XThread: Open/Start, the worker contract with posted requests and a
// one-slot completion CThread, the two ways of waking the worker, Close.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Primitives/CThread.h"
#include "Primitives/XGTimer.h"
#include "Primitives/XThread.h"
#include "ThreadTestUtil.h"

namespace {

constexpr int kTimeout = -1000;

TEST(XThreadTest, ClosingANeverOpenedWorkerDoesNothing) {
  XThread x(0, nullptr);
  EXPECT_FALSE(x.IsOpen());
  EXPECT_EQ(0, x.CloseRequest());
  EXPECT_FALSE(x.IsClosing());
  EXPECT_EQ(0, x.CloseComplete());
  EXPECT_EQ(0, x.Close());
}

struct StartProbe {
  XThread* self = nullptr;
  std::atomic<bool> started{false};
};
StartProbe g_probe;

void* StartLate(void* arg) {
  XThread* x = static_cast<XThread*>(arg);
  g_probe.self = x;
  SleepMs(20);  // Open must not return before Start
  g_probe.started = true;
  x->Start();
  x->Lock();
  while (!x->IsClosing()) x->WaitOnlyAsync(0);
  x->Unlock();
  x->Stop();
  return nullptr;
}

TEST(XThreadTest, OpenPassesItselfAndReturnsAfterStart) {
  XThread x(0, nullptr);
  g_probe.self = nullptr;
  g_probe.started = false;
  ASSERT_EQ(0, x.Open(&StartLate, nullptr));
  EXPECT_TRUE(g_probe.started.load());
  EXPECT_EQ(&x, g_probe.self);
  EXPECT_TRUE(x.IsOpen());
  EXPECT_EQ(-1, x.Open(&StartLate, nullptr));  // one worker at a time
  EXPECT_EQ(0, x.Close());                     // wakes the unlimited wait
  EXPECT_FALSE(x.IsOpen());
  EXPECT_FALSE(x.IsClosing());
}

// A worker that serves posted requests the way the packet engine does:
// requests are posted under the worker lock, completion is signalled on a
// separate one-slot CThread.
struct Service {
  XThread worker{0, nullptr};
  CThread done{1, nullptr};
  int posted = 0;       // guarded by worker's lock
  int served = 0;       // guarded by done's lock
  bool useFlag = false;

  static void* Run(void* arg) {
    Service* s = static_cast<Service*>(arg);
    s->worker.Start();
    while (!s->worker.IsClosing()) {
      s->worker.Lock();
      int work = s->posted;
      s->posted = 0;
      if (work == 0) {
        if (s->useFlag)
          s->worker.WaitOnlyWithSignalFlag(0);
        else
          s->worker.WaitOnlyAsync(0);
      }
      s->worker.Unlock();
      if (work == 0) continue;
      s->done.Lock();
      s->served += work;
      s->done.SignalOnly(0);
      s->done.Unlock();
    }
    s->worker.Stop();
    return nullptr;
  }

  // Posts one request and waits for it to be served.
  bool Request() {
    done.Lock();
    int target = served + 1;
    worker.Lock();
    ++posted;
    if (useFlag)
      worker.SignalOnlyWithSignalFlag();
    else
      worker.SignalOnlyAsync();
    worker.Unlock();
    XGTimerTime end = XGTimerGetTimeFromCurrent(10000);
    while (served < target && !XGTimerIsFiredWithEnd(end)) done.WaitOnly(0, 1000);
    bool ok = served >= target;
    done.Unlock();
    return ok;
  }
};

TEST(XThreadTest, WorkerServesPostedRequests) {
  for (bool useFlag : {false, true}) {
    Service s;
    s.useFlag = useFlag;
    ASSERT_EQ(0, s.worker.Open(&Service::Run, &s));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.Request()) << i << " flag " << useFlag;
    EXPECT_EQ(0, s.worker.Close());
    EXPECT_FALSE(s.worker.IsOpen());
    EXPECT_EQ(200, s.served);

    // The object can be opened again once closed.
    ASSERT_EQ(0, s.worker.Open(&Service::Run, &s));
    EXPECT_TRUE(s.Request());
    EXPECT_EQ(0, s.worker.Close());
  }
}

// Runs `script` as the worker's body between Start and Stop, then closes.
struct Scripted {
  XThread x{0, nullptr};
  std::function<void(XThread&)> script;
  std::atomic<bool> finished{false};

  static void* Run(void* arg) {
    Scripted* s = static_cast<Scripted*>(arg);
    s->x.Start();
    s->script(s->x);
    s->finished = true;
    s->x.Stop();
    return nullptr;
  }
};

TEST(XThreadTest, SignalFlagIsRememberedAsyncSignalIsNot) {
  std::atomic<bool> posted{false};
  int flagFirst = 0, flagSecond = 0, asyncResult = 0;
  Scripted s;
  s.script = [&](XThread& x) {
    EventuallyTrue([&] { return posted.load(); });  // "busy" while the requests come
    x.Lock();
    flagFirst = x.WaitOnlyWithSignalFlag(0);   // remembered: at once
    flagSecond = x.WaitOnlyWithSignalFlag(20); // consumed by the first
    asyncResult = x.WaitOnlyAsync(20);         // the async signal was not kept
    x.Unlock();
  };
  ASSERT_EQ(0, s.x.Open(&Scripted::Run, &s));
  s.x.Lock();
  s.x.SignalOnlyWithSignalFlag();
  s.x.SignalOnlyAsync();
  s.x.Unlock();
  posted = true;
  ASSERT_TRUE(EventuallyTrue([&] { return s.finished.load(); }));
  s.x.Close();
  EXPECT_EQ(-1, flagFirst);
  EXPECT_EQ(kTimeout, flagSecond);
  EXPECT_EQ(kTimeout, asyncResult);
}

TEST(XThreadTest, WaitsFailAtOnceWhenClosing) {
  std::atomic<bool> requested{false};
  int asyncResult = 0, flagResult = 0;
  Scripted s;
  s.script = [&](XThread& x) {
    EventuallyTrue([&] { return requested.load(); });
    x.Lock();
    asyncResult = x.WaitOnlyAsync(0);
    flagResult = x.WaitOnlyWithSignalFlag(0);
    x.Unlock();
  };
  ASSERT_EQ(0, s.x.Open(&Scripted::Run, &s));
  s.x.CloseRequest();
  EXPECT_TRUE(s.x.IsClosing());
  requested = true;
  s.x.CloseComplete();
  EXPECT_EQ(-1, asyncResult);
  EXPECT_EQ(-1, flagResult);
  EXPECT_FALSE(s.x.IsClosing());
}

// Regression: a wake-up that lands as the worker's timed wait expires. The
// test takes the lock while the worker is inside its wait (it has no result
// yet: the worker stores it before it lets the lock go) and holds it until
// the wait's time-out has expired, then wakes it. A worker that timed out
// before the lock was taken (the test was off the CPU) runs again with twice
// the time-out.
TEST(XThreadTest, WakeAsTheWaitExpiresIsNotLost) {
  constexpr int kNoResult = 12345;
  bool reached = false;
  for (int ms = 20; !reached && ms <= 20 * 1024; ms *= 2) {
    std::atomic<bool> waiting{false};
    std::atomic<int> result{kNoResult};
    Scripted s;
    s.script = [&](XThread& x) {
      x.Lock();
      waiting = true;
      result = x.WaitOnlyAsync(ms);
      x.Unlock();
    };
    ASSERT_EQ(0, s.x.Open(&Scripted::Run, &s));
    ASSERT_TRUE(EventuallyTrue([&] { return waiting.load(); }));
    s.x.Lock();
    reached = result.load() == kNoResult;
    if (reached) {
      // Its deadline was set before it let the lock go, so it passes in
      // this pause (the margin lets its timer fire).
      SleepMs(ms + 5);
      s.x.SignalOnlyAsync();
    }
    s.x.Unlock();
    ASSERT_TRUE(EventuallyTrue([&] { return s.finished.load(); }));
    s.x.Close();
    if (reached) {
      EXPECT_EQ(0, result.load());
    }
  }
  EXPECT_TRUE(reached) << "every worker timed out before the test held the lock";
}

void* StartAndStop(void* arg) {
  XThread* x = static_cast<XThread*>(arg);
  x->Start();
  x->Stop();
  return nullptr;
}

// Open clears the state of the CThread part's slots.
TEST(XThreadTest, OpenClearsTheSlots) {
  XThread x(1, nullptr);
  x.Lock();
  x.CancelOnly(0);
  EXPECT_EQ(-1, x.WaitOnly(0, 10));
  x.Unlock();
  ASSERT_EQ(0, x.Open(&StartAndStop, nullptr));
  x.Close();
  x.Lock();
  EXPECT_EQ(kTimeout, x.WaitOnly(0, 10));
  x.Unlock();
}

}  // namespace
