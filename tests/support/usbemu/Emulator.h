// Internal: the state shared by a Testbed's devices. One lock guards all
// device state, models included; the umockdev worker thread (ioctls) and the
// device clock thread (drain rate, models producing IN data) both take it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usbemu {

class Device;
class UsbfsNode;
using Clock = std::chrono::steady_clock;

class Emulator {
public:
    // The ids of this process's threads now running.
    static std::set<pid_t> threads();

    // `earlier`: the threads running before `testbed` was made, so that its
    // worker is the one that is new.
    Emulator(UMockdevTestbed* testbed, const std::set<pid_t>& earlier);
    ~Emulator();

    UMockdevTestbed* testbed() const { return mTestbed; }
    const std::string& rootDir() const { return mRootDir; }

    // Run every node's pending work; called with the lock held after any change.
    void process();
    // Ask the clock thread to run process() soon (any thread, lock held or not).
    void kick();
    // Wake threads waiting for a change of transfer state (lock held).
    void changed() { mChanged.notify_all(); }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::unique_ptr<Device>> mDevices;
    std::vector<std::unique_ptr<UsbfsNode>> mNodes;   // every plug, also unplugged ones
    int mNextAddress = 2;

private:
    void clockLoop();

    UMockdevTestbed* mTestbed;
    pid_t mWorker = 0;   // the test bed's worker thread; 0 when not found
    std::string mRootDir;
    std::condition_variable mWake;
    bool mKicked = false;
    bool mStopping = false;
    Clock::time_point mNextDeadline = Clock::time_point::max();
    std::thread mClock;
};

// True on a thread that holds an Emulator's lock (set by LockedScope).
extern thread_local bool tHoldsEmulatorLock;

// std::unique_lock on the emulator lock that also marks the thread as holder.
class LockedScope {
public:
    explicit LockedScope(Emulator& e) : mLock(e.mLock) { tHoldsEmulatorLock = true; }
    ~LockedScope() { tHoldsEmulatorLock = false; }
    std::unique_lock<std::mutex>& lock() { return mLock; }

private:
    std::unique_lock<std::mutex> mLock;
};

}  // namespace usbemu
