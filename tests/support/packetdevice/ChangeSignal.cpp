/*
 * Wakes waiters through a generation counter that each notify() bumps. Waiters re-test their own
 * condition without holding the lock.
 */
#include "packetdevice/ChangeSignal.h"

namespace packetdevice {

void ChangeSignal::notify()
{
    {
        std::lock_guard<std::mutex> g(mLock);
        ++mGeneration;
    }
    mChanged.notify_all();
}

bool ChangeSignal::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> g(mLock);
            // The generation is read before done() runs, so a notify that lands between the check
            // and the wait ends the wait at once and is not lost.
            seen = mGeneration;
        }
        if (done())
            return true;
        std::unique_lock<std::mutex> g(mLock);
        if (!mChanged.wait_until(g, end, [&] { return mGeneration != seen; }))
            return done();
    }
}

}  // namespace packetdevice
