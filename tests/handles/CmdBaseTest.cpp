// The locking every command handle inherits, on a fake handle whose writes
// go out in small pieces and whose reads block until released: writers take
// turns for whole writes, a reader does not hold writers up, and Cancel gets
// through while both are busy. Also the count and buffer rules of the base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "OBRIUDCmdBase.h"

namespace {

class FakeHandle : public OBRIUDCmdBase {
 public:
  OBRI_Err Open(const char*, OBRIUDCmdOpenMode, int) override { return 0; }
  OBRI_Err Close() override { return 0; }
  OBRI_Err GetStatus(char*, int*, int) override { return -1; }
  OBRI_Err IOCTL(OBRI_IOCTLMode, void*) override { return 0; }
  // Wakes a blocked read, as a transport cancel would.
  OBRI_Err Cancel() override {
    std::lock_guard<std::mutex> hold(mLock);
    mCancelled = true;
    mChanged.notify_all();
    return 0;
  }

  std::vector<char> Wire() {
    std::lock_guard<std::mutex> hold(mLock);
    return mWire;
  }
  bool WaitReading() {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, std::chrono::seconds(10), [&] { return mReading; });
  }
  int readCalls = 0;
  char* lastReadBuffer = reinterpret_cast<char*>(1);
  int lastReadSize = -1;

 protected:
  // Sends 16 bytes at a time and lets other threads run once the first
  // piece is out, so a second writer let in would tear the write. (A pause
  // after every piece costs a turn of the scheduler each on a busy machine.)
  OBRI_Err WriteLocked(const char* data, int* size, int) override {
    for (int done = 0; done < *size; done += 16) {
      {
        std::lock_guard<std::mutex> hold(mLock);
        mWire.insert(mWire.end(), data + done, data + std::min(*size, done + 16));
      }
      if (done == 0) std::this_thread::yield();
    }
    return 0;
  }
  // A zero count returns at once; otherwise blocks until cancelled.
  OBRI_Err ReadLocked(char* buf, int* size, int) override {
    ++readCalls;
    lastReadBuffer = buf;
    lastReadSize = *size;
    if (*size == 0) return 0;
    std::unique_lock<std::mutex> hold(mLock);
    mReading = true;
    mChanged.notify_all();
    mChanged.wait(hold, [&] { return mCancelled; });
    mReading = false;
    mCancelled = false;
    return -6;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<char> mWire;
  bool mReading = false;
  bool mCancelled = false;
};

TEST(CmdBase, WritersTakeTurnsWhileAReadBlocksAndCancelGetsThrough) {
  FakeHandle handle;
  char buf[8];
  int readSize = sizeof buf;
  auto reading = std::async(std::launch::async, [&] { return handle.Read(buf, &readSize, 1000); });
  ASSERT_TRUE(handle.WaitReading());

  // Two writers of 50 writes of 1000 bytes each while the read is blocked.
  auto writer = [&](char tag) {
    std::vector<char> block(1000, tag);
    for (int i = 0; i < 50; ++i) {
      int size = static_cast<int>(block.size());
      if (handle.Write(block.data(), &size, 1000) != 0 || size != 1000) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, writer, 'a');
  auto b = std::async(std::launch::async, writer, 'b');
  // The writers must finish while the read is still blocked (it blocks
  // until the cancel). They are waited for as long as they make progress: a
  // writer held up by the read adds nothing to the wire, however slow the
  // machine. The cancel then releases the reader whatever happened, so no
  // thread is left behind.
  bool done = false;
  for (size_t seen = 0;;) {
    done = a.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
           b.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const size_t now = handle.Wire().size();
    if (done || now == seen) break;
    seen = now;
  }
  EXPECT_EQ(0, handle.Cancel());
  ASSERT_EQ(std::future_status::ready, reading.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(-6, reading.get());
  EXPECT_TRUE(done) << "a blocked read held the writers up";
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());

  const std::vector<char> wire = handle.Wire();
  ASSERT_EQ(100000u, wire.size());
  for (size_t at = 0; at < wire.size(); at += 1000)
    for (size_t i = at; i < at + 1000; ++i) ASSERT_EQ(wire[at], wire[i]) << "write torn at " << i;
}

// What reaches the kind's own Read and Write, and what the base refuses.
TEST(CmdBase, CountAndBufferRules) {
  FakeHandle handle;
  int size = -5;
  EXPECT_EQ(0, handle.Read(nullptr, &size, 0));
  EXPECT_EQ(0, size);
  EXPECT_EQ(1, handle.readCalls);
  EXPECT_EQ(0, handle.lastReadSize);
  EXPECT_EQ(nullptr, handle.lastReadBuffer);

  size = 4;
  EXPECT_EQ(-7, handle.Read(nullptr, &size, 0));
  EXPECT_EQ(-7, handle.Read(nullptr, nullptr, 0));
  EXPECT_EQ(-7, handle.Write(nullptr, &size, 0));
  EXPECT_EQ(-7, handle.Write("x", nullptr, 0));
  EXPECT_EQ(1, handle.readCalls) << "refused calls never reach the handle";
  EXPECT_TRUE(handle.Wire().empty());

  size = 0;
  EXPECT_EQ(0, handle.Write(nullptr, &size, 0));
}

}  // namespace
