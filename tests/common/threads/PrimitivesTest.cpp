// Allocation, the millisecond timer and the critical section.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Primitives/CriticalSection.h"
#include "Primitives/LocalAlloc.h"
#include "Primitives/XGTimer.h"
#include "ThreadTestUtil.h"

namespace {

// LocalAlloc must return a zeroed block, and LocalFree reports 0 both for a real block and for
// nullptr.
TEST(LocalAllocTest, ZeroFilledBlocksAndCopies) {
  unsigned char* block = static_cast<unsigned char*>(LocalAlloc(0, 16));
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, block[i]);
  EXPECT_EQ(0, LocalFree(block));
  EXPECT_EQ(0, LocalFree(nullptr));

  // A zero-byte request still yields a non-null block, so callers can free every result the same
  // way.
  void* empty = LocalAlloc(0, 0);
  EXPECT_NE(nullptr, empty);
  LocalFree(empty);

  const char text[] = "zorvaUSB://ZORVA/Model%20X?serial=1";
  // The copy must be a new buffer with equal contents, released through LocalFree like any other
  // block.
  char* copy = LocalStrDup(text);
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(text, copy);
  EXPECT_STREQ(text, copy);
  LocalFree(copy);
}

// Seconds become milliseconds and nanoseconds are truncated to milliseconds: tv_sec 2 and tv_nsec
// 345678901 give 2345.
int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Deadlines run on the monotonic clock, so a step of the wall clock cannot
// stretch or fire them.
TEST(XGTimerTest, ReadsTheMonotonicClock) {
  // The two monotonic readings bracket the timer's reading, so it must come from the same clock in
  // the same unit.
  int64_t before = MonotonicMs();
  XGTimerTime now = XGTimerGetCurrent();
  int64_t after = MonotonicMs();
  EXPECT_LE(before, now);
  EXPECT_GE(after, now);
}

TEST(XGTimerTest, DeadlinesAndElapsedTimes) {
  XGTimerTime now = XGTimerGetCurrent();

  // A deadline 10 ms past has 0 remaining rather than a negative value, and a deadline of 0 ms
  // from now counts as already fired.
  XGTimerTime past = now - 10;
  EXPECT_EQ(0, XGTimerRemainTimeUntilFired(past));
  EXPECT_TRUE(XGTimerIsFiredWithEnd(past));
  EXPECT_TRUE(XGTimerIsFiredWithEnd(XGTimerGetTimeFromCurrent(0)));

  // A negative offset puts the deadline in the past, between the 5000 ms before the first reading
  // and the 5000 ms before a later one.
  XGTimerTime back = XGTimerGetTimeFromCurrent(-5000);
  EXPECT_LE(back, XGTimerGetCurrent() - 5000);
  EXPECT_GE(back, now - 5000);

  XGTimerTime end = XGTimerGetTimeFromCurrent(60000);
  EXPECT_FALSE(XGTimerIsFiredWithEnd(end));
  // The 10000 ms slack only absorbs scheduling delay between the two calls.
  EXPECT_GT(XGTimerRemainTimeUntilFired(end), 50000);
  EXPECT_LE(XGTimerRemainTimeUntilFired(end), 60000);

  // An elapsed time measured from a future start is 0, and a limit of 0 or -1 counts as fired at
  // once.
  EXPECT_EQ(0, XGTimerElapseTimeFromStart(now + 60000));
  EXPECT_GE(XGTimerElapseTimeFromStart(now - 100), 100);
  EXPECT_TRUE(XGTimerIsFiredWithStart(now, 0));
  EXPECT_TRUE(XGTimerIsFiredWithStart(now, -1));
  EXPECT_TRUE(XGTimerIsFiredWithStart(now - 200, 100));
  EXPECT_FALSE(XGTimerIsFiredWithStart(now, 60000));
}

TEST(XGTimerTest, ShortDeadlineFires) {
  XGTimerTime end = XGTimerGetTimeFromCurrent(5);
  EXPECT_TRUE(EventuallyTrue([&] { return XGTimerIsFiredWithEnd(end); }));
}

class CriticalSectionTest : public ::testing::Test {
 protected:
  // Each test gets a freshly initialized section, and TearDown deletes it.
  void SetUp() override { ASSERT_EQ(0, InitializeCriticalSection(&mCs)); }
  void TearDown() override { DeleteCriticalSection(&mCs); }
  CRITICAL_SECTION mCs;
};

TEST_F(CriticalSectionTest, EnterAndLeave) {
  EXPECT_EQ(0, mCs.locked);
  EnterCriticalSection(&mCs);
  EXPECT_EQ(1, mCs.locked);
  LeaveCriticalSection(&mCs);
  EXPECT_EQ(0, mCs.locked);
}

// Two threads wait while the test holds the lock: each leave lets exactly
// one of them in.
TEST_F(CriticalSectionTest, EachLeaveLetsOneWaiterIn) {
  // Waiter number n keeps the lock until released reaches n, so the second waiter can enter only
  // after the first one leaves.
  std::atomic<int> inside{0};
  std::atomic<int> released{0};
  auto waiter = [&] {
    EnterCriticalSection(&mCs);
    int me = ++inside;
    while (released.load() < me) SleepMs(1);
    LeaveCriticalSection(&mCs);
  };

  EnterCriticalSection(&mCs);
  std::thread a(waiter), b(waiter);
  SleepMs(20);  // let both reach the lock; the check below holds either way
  EXPECT_EQ(0, inside.load());
  LeaveCriticalSection(&mCs);

  ASSERT_TRUE(EventuallyTrue([&] { return inside.load() == 1; }));
  SleepMs(20);
  EXPECT_EQ(1, inside.load());  // the second still waits
  released = 1;                 // the first leaves
  ASSERT_TRUE(EventuallyTrue([&] { return inside.load() == 2; }));
  released = 2;
  a.join();
  b.join();
  EXPECT_EQ(0, mCs.locked);
}

TEST_F(CriticalSectionTest, ManyThreadsKeepACounterExact) {
  // The counter is not atomic, so only the lock keeps all 4 × 2000 = 8000 increments.
  long counter = 0;
  std::thread threads[4];
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&mCs);
        ++counter;
        LeaveCriticalSection(&mCs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(8000, counter);
}

}  // namespace
