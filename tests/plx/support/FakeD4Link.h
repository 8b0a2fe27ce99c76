// A link adapter that hands the engine's transfers straight to an emulated
// IEEE 1284.4 printer, in-process: the engine's logic without libusb.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>
#include <vector>

#include "RNXPLX/PLX/XPLXLM.h"
#include "d4printer/D4Printer.h"

class FakeD4Link : public XPLXLM {
 public:
  explicit FakeD4Link(d4printer::D4Printer& printer) : XPLXLM(nullptr), mPrinter(printer) {}

  RNXPLXErr Write(const char* data, long* size) override {
    const long count = *size;
    *size = 0;
    const bool cancelled = WaitWhileHanging(d4printer::Direction::Out);
    if (mGone) return kRNXPLXErr_NoDevice;
    if (cancelled && mCancelOutcome == CancelOutcome::NothingMoved) return kRNXPLXErr_Cancel;
    size_t taken = 0;
    const int err = mPrinter.hostWrite(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(count), &taken);
    {
      std::lock_guard<std::mutex> g(mLock);
      mWrites.emplace_back(data, data + count);
      mTransfers.push_back(Transfer{true, count > 0 ? static_cast<uint8_t>(data[0]) : uint8_t(0), count});
    }
    *size = static_cast<long>(taken);
    if (err != 0) return static_cast<RNXPLXErr>(err);
    return taken > 0 ? kRNXPLXErr_Success : kRNXPLXErr_Other;   // moving nothing fails
  }

  RNXPLXErr Read(char* buf, long* size) override {
    const long capacity = *size;
    *size = 0;
    {
      std::lock_guard<std::mutex> g(mLock);
      mReadCapacities.push_back(capacity);
    }
    WaitWhileHanging(d4printer::Direction::In);
    if (mGone) return kRNXPLXErr_NoDevice;
    size_t got = 0;
    const int err = mPrinter.hostRead(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(capacity), &got);
    *size = static_cast<long>(got);
    {
      std::lock_guard<std::mutex> g(mLock);
      mTransfers.push_back(Transfer{false, got > 0 ? static_cast<uint8_t>(buf[0]) : uint8_t(0), static_cast<long>(got)});
    }
    return static_cast<RNXPLXErr>(err);
  }

  // While the gate is closed, a caller that asks whether to give up waits
  // here, as a caller thread the scheduler put aside at that point would.
  bool IsCancel() override {
    std::unique_lock<std::mutex> g(mGateLock);
    if (++mCancelAsked < mGateFrom) return false;
    ++mAtGate;
    mGateChanged.notify_all();
    mGateChanged.wait(g, [&] { return !mGateClosed; });
    --mAtGate;
    return false;
  }
  // Closes the gate for the `fromCall`th question and every later one.
  void closeGate(int fromCall = 1) {
    std::lock_guard<std::mutex> g(mGateLock);
    mGateClosed = true;
    mGateFrom = fromCall;
  }
  void openGate() {
    std::lock_guard<std::mutex> g(mGateLock);
    mGateClosed = false;
    mGateChanged.notify_all();
  }
  // Callers held at the gate now.
  int atGate() {
    std::lock_guard<std::mutex> g(mGateLock);
    return mAtGate;
  }

  // One bulk transfer: its direction, the first byte (the socket id of a
  // packet; 0 for an empty read) and its size.
  struct Transfer {
    bool out;
    uint8_t first;
    long size;
  };
  std::vector<Transfer> transfers() {
    std::lock_guard<std::mutex> g(mLock);
    return mTransfers;
  }

  // What a cancel does to a hanging write: it goes through after all (the
  // device takes it), it ends with nothing moved, or it does not end.
  enum class CancelOutcome { GoesThrough, NothingMoved, NeverEnds };
  std::atomic<CancelOutcome> mCancelOutcome{CancelOutcome::NeverEnds};
  RNXPLXErr KillIO() override {
    if (mCancelOutcome != CancelOutcome::NeverEnds && mHanging) mCancel = true;
    return kRNXPLXErr_Success;
  }

  // A hanging transfer counts as past its bus deadline.
  int CheckBusTimeout() override { return mHanging ? -1 : 0; }
  bool IsUSBVendorClass() override { return mVendor; }
  bool IsNeedD4ExitCommand() override { return mVendor; }
  bool IsNeedD4ZorvaExitCommand() override { return mVRD4; }
  bool IsVRD4() override { return mVRD4; }
  static constexpr int kBulkInPacket = 512;
  int GetBulkInPacketSize() override { return kBulkInPacket; }

  // The capacity of every read, in order.
  std::vector<long> readCapacities() {
    std::lock_guard<std::mutex> g(mLock);
    return mReadCapacities;
  }

  // Every transfer the engine wrote, in order.
  std::vector<std::vector<char>> writes() {
    std::lock_guard<std::mutex> g(mLock);
    return mWrites;
  }

  std::atomic<bool> mGone{false};   // unplugged: every transfer fails with no device
  std::atomic<bool> mHang{false};   // writes do not return until cleared
  // (Reads and writes also hang while the printer is silent in their direction.)
  bool mVendor = false;             // opened on the vendor interface
  bool mVRD4 = false;               // a VRD4-capable printer

 private:
  // True when a cancel ended the hang.
  bool WaitWhileHanging(d4printer::Direction direction) {
    bool cancelled = false;
    while (((direction == d4printer::Direction::Out && mHang) || mPrinter.silent(direction)) && !mGone) {
      mHanging = true;
      if (mCancel.exchange(false)) {
        cancelled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mHanging = false;
    return cancelled;
  }

  d4printer::D4Printer& mPrinter;
  std::atomic<bool> mHanging{false};
  std::atomic<bool> mCancel{false};
  std::mutex mLock;
  std::vector<std::vector<char>> mWrites;
  std::vector<long> mReadCapacities;
  std::vector<Transfer> mTransfers;
  std::mutex mGateLock;
  std::condition_variable mGateChanged;
  bool mGateClosed = false;
  int mGateFrom = 1;
  int mCancelAsked = 0;
  int mAtGate = 0;
};
