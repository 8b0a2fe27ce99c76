// A link adapter that hands the VRD4 engine's transfers straight to an
// emulated VRD4 printer, in-process: the engine's framing and threads
// without libusb. Writes can be held at a gate (a transfer in progress) and
// ended there by a cancel, a write can fail, reads can stay pending until a
// bulk time-out, and the device can go away.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "RNXPLX/PLX/XPLXLM.h"
#include "vrd4printer/VRD4Printer.h"

class FakeVRD4Link : public XPLXLM {
 public:
  explicit FakeVRD4Link(vrd4printer::VRD4Printer& printer, uint32_t ddsSize = 0)
      : XPLXLM(nullptr), mPrinter(printer), mDDSSize(ddsSize) {}

  RNXPLXErr Write(const char* data, long* size) override {
    const long count = *size;
    *size = 0;
    {
      std::unique_lock<std::mutex> g(mLock);
      ++mWritesStarted;
      if (mPassBeforeFail == 0) {
        mPassBeforeFail = -1;
        const long moved = std::min(mFailMoved, count);
        g.unlock();
        mPrinter.hostBytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(moved));
        *size = moved;
        return mFailCode;
      }
      if (mPassBeforeFail > 0) --mPassBeforeFail;
      if (mPassBeforeHold == 0) mHold = true;
      if (mPassBeforeHold >= 0) --mPassBeforeHold;
      mChanged.notify_all();
      const unsigned kills = mKills;
      ++mWritesHeld;
      mChanged.wait(g, [&] { return !mHold || mGone || mKills != kills; });
      --mWritesHeld;
      if (mGone) return kRNXPLXErr_NoDevice;
      if (mKills != kills) {
        // Cancelled: too late (the device took the packet whole) or in time.
        if (mKillEnds == KillEnds::kMovedNothing) return kRNXPLXErr_Cancel;
        mWrites.emplace_back(data, data + count);
        g.unlock();
        mPrinter.hostBytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(count));
        *size = count;
        return kRNXPLXErr_Cancel;
      }
      mWrites.emplace_back(data, data + count);
    }
    // A short transfer: the device took all but the last byte.
    const long taken = mShort && count > 0 ? count - 1 : count;
    mPrinter.hostBytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(taken));
    *size = taken;
    return kRNXPLXErr_Success;
  }

  RNXPLXErr Read(char* buf, long* size) override {
    const long capacity = *size;
    *size = 0;
    {
      std::unique_lock<std::mutex> g(mLock);
      mReadCapacities.push_back(capacity);
      if (mStallReads && !mGone) {
        ++mReadsStalled;
        mChanged.notify_all();
        const unsigned round = mReadTimeOuts;
        mChanged.wait(g, [&] { return mGone || mReadTimeOuts != round; });
        return mGone ? kRNXPLXErr_NoDevice : kRNXPLXErr_Timeout;
      }
    }
    if (mGone) return kRNXPLXErr_NoDevice;
    *size = static_cast<long>(mPrinter.deviceBytes(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(capacity)));
    return kRNXPLXErr_Success;
  }

  // How a cancel ends a held write: it moved nothing, the device had taken
  // the packet whole already, or the transfer does not end (the cancel gives
  // up, as after its bound).
  enum class KillEnds { kMovedNothing, kTookWhole, kNeverEnds };
  RNXPLXErr KillWrite() override {
    std::lock_guard<std::mutex> g(mLock);
    ++mKillCalls;
    if (mWritesHeld == 0) return kRNXPLXErr_Success;   // nothing in flight
    if (mKillEnds == KillEnds::kNeverEnds) return kRNXPLXErr_Other;
    ++mKills;
    mChanged.notify_all();
    return kRNXPLXErr_Success;
  }
  void killEnds(KillEnds how) {
    std::lock_guard<std::mutex> g(mLock);
    mKillEnds = how;
  }
  size_t killCalls() {
    std::lock_guard<std::mutex> g(mLock);
    return mKillCalls;
  }

  int CheckBusTimeout() override { return 0; }
  bool IsDevicePresent() override { return !mGone; }
  bool IsVRD4() override { return true; }
  bool IsNeedD4ZorvaExitCommand() override { return true; }
  uint32_t GetVRD4DDSSize() override { return mDDSSize; }
  static constexpr int kBulkInPacket = 512;
  int GetBulkInPacketSize() override { return mBulkInPacket; }
  // The endpoint's packet size as its descriptor gives it (a bent one too).
  int mBulkInPacket = kBulkInPacket;
  // The capacity of every read, in order.
  std::vector<long> readCapacities() {
    std::lock_guard<std::mutex> g(mLock);
    return mReadCapacities;
  }

  // While held, every write waits (a transfer in progress) until released.
  void hold(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mHold = on;
    mChanged.notify_all();
  }
  // The next `transfers` writes go through; from the one after, every write
  // is held until hold(false).
  void holdAfter(long transfers) {
    std::lock_guard<std::mutex> g(mLock);
    mPassBeforeHold = transfers;
  }
  // The next `transfers` writes go through; the one after fails with `code`
  // having moved `moved` bytes (a bulk time-out, a device gone, a transfer
  // cut short).
  void failAfter(long transfers, RNXPLXErr code, long moved = 0) {
    std::lock_guard<std::mutex> g(mLock);
    mPassBeforeFail = transfers;
    mFailCode = code;
    mFailMoved = moved;
  }
  // Unplugged: every transfer fails with no device, held ones too.
  void unplug() {
    std::lock_guard<std::mutex> g(mLock);
    mGone = true;
    mChanged.notify_all();
  }
  // While stalled, reads stay pending, as on a device that has nothing to
  // say, until timeOutStalledReads ends them with a bulk time-out.
  void stallReads(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mStallReads = on;
  }
  void timeOutStalledReads() {
    std::lock_guard<std::mutex> g(mLock);
    ++mReadTimeOuts;
    mChanged.notify_all();
  }
  size_t readsStalled() {
    std::lock_guard<std::mutex> g(mLock);
    return mReadsStalled;
  }
  bool waitReadsStalled(size_t count) {
    std::unique_lock<std::mutex> g(mLock);
    return mChanged.wait_for(g, std::chrono::seconds(10), [&] { return mReadsStalled >= count; });
  }
  // Wait until `count` writes have started (a held one included).
  bool waitWritesStarted(size_t count) {
    std::unique_lock<std::mutex> g(mLock);
    return mChanged.wait_for(g, std::chrono::seconds(10), [&] { return mWritesStarted >= count; });
  }
  // Transfers succeed one byte short.
  std::atomic<bool> mShort{false};

  // Every transfer written, in order.
  std::vector<std::vector<char>> writes() {
    std::lock_guard<std::mutex> g(mLock);
    return mWrites;
  }

 private:
  vrd4printer::VRD4Printer& mPrinter;
  const uint32_t mDDSSize;
  std::mutex mLock;
  std::condition_variable mChanged;
  bool mHold = false;
  long mPassBeforeHold = -1;   // -1: no hold armed
  long mPassBeforeFail = -1;   // -1: no failure armed
  RNXPLXErr mFailCode = kRNXPLXErr_Other;
  long mFailMoved = 0;
  std::atomic<bool> mGone{false};
  size_t mWritesStarted = 0;
  size_t mWritesHeld = 0;      // writes waiting at the gate now
  unsigned mKills = 0;         // cancels that ended the held writes
  size_t mKillCalls = 0;
  KillEnds mKillEnds = KillEnds::kMovedNothing;
  bool mStallReads = false;
  unsigned mReadTimeOuts = 0;
  size_t mReadsStalled = 0;
  std::vector<std::vector<char>> mWrites;
  std::vector<long> mReadCapacities;
};
