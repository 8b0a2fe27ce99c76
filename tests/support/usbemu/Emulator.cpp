#include "Emulator.h"

#include "UsbfsNode.h"
#include "usbemu/Device.h"

#include <umockdev.h>

namespace usbemu {

thread_local bool tHoldsEmulatorLock = false;

Emulator::Emulator(UMockdevTestbed* testbed) : mTestbed(testbed)
{
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    mRootDir = root;
    g_free(root);
    mClock = std::thread([this] { clockLoop(); });
}

Emulator::~Emulator()
{
    {
        LockedScope l(*this);
        mStopping = true;
        for (auto& n : mNodes)
            n->close();
    }
    mWake.notify_all();
    mClock.join();
    // Stop umockdev's listeners before the handlers go away.
    for (auto& n : mNodes)
        umockdev_testbed_detach_ioctl(mTestbed, n->devNode().c_str(), nullptr);
    g_object_unref(mTestbed);
    mNodes.clear();
    mDevices.clear();
}

void Emulator::process()
{
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& n : mNodes)
        next = std::min(next, n->process(now));
    // The clock thread only needs waking when something is due earlier than
    // it planned; waking at a stale deadline costs just a pass.
    bool sooner = next < mNextDeadline;
    mNextDeadline = next;
    if (sooner)
        mWake.notify_all();
}

void Emulator::kick()
{
    if (tHoldsEmulatorLock) {
        mKicked = true;
    } else {
        std::lock_guard<std::mutex> g(mLock);
        mKicked = true;
    }
    mWake.notify_all();
}

void Emulator::clockLoop()
{
    LockedScope l(*this);
    while (!mStopping) {
        if (mKicked || Clock::now() >= mNextDeadline) {
            mKicked = false;
            process();
            changed();
            continue;
        }
        if (mNextDeadline == Clock::time_point::max())
            mWake.wait(l.lock());
        else
            mWake.wait_until(l.lock(), mNextDeadline);
    }
}

}  // namespace usbemu
