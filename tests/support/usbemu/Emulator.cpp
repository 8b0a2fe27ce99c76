#include "Emulator.h"

#include "UsbfsNode.h"
#include "usbemu/Device.h"

#include <umockdev.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

namespace usbemu {

thread_local bool tHoldsEmulatorLock = false;

namespace {

bool threadRuns(pid_t tid)
{
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

}  // namespace

std::set<pid_t> Emulator::threads()
{
    std::set<pid_t> tids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            const pid_t tid = pid_t(std::atoi(entry->d_name));
            if (tid > 0)
                tids.insert(tid);
        }
        closedir(tasks);
    }
    return tids;
}

Emulator::Emulator(UMockdevTestbed* testbed, const std::set<pid_t>& earlier) : mTestbed(testbed)
{
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    mRootDir = root;
    g_free(root);
    // Making a test bed starts one thread, its worker; with more new threads
    // (another thread of the test started one meanwhile) it is not known.
    std::set<pid_t> started;
    for (pid_t tid : threads())
        if (!earlier.count(tid))
            started.insert(tid);
    if (started.size() == 1)
        mWorker = *started.begin();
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
    // The test bed stops its worker's loop but does not join the thread,
    // which still dispatches what was pending (a client that closed a moment
    // ago, listeners just cancelled) and drops what it holds as it ends. Our
    // handlers and clients go only once it has, not beside it.
    for (int i = 0; i < 10000 && mWorker != 0 && threadRuns(mWorker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
