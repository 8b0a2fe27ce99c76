/*
 * Holds queued units in a deque and cuts them into bulk IN transfers. take() copies from the front
 * unit, remembers partial progress in `sent`, and uses the coalesce, split and `alone` settings to
 * decide where a transfer ends.
 */
#include "packetdevice/TransferQueue.h"

#include <algorithm>
#include <cstring>

namespace packetdevice {

void TransferQueue::push(std::vector<uint8_t> unit, bool alone)
{
    // Empty units are dropped, so take() returns 0 only when nothing is queued.
    if (!unit.empty())
        mUnits.push_back(Unit{std::move(unit), 0, alone});
}

size_t TransferQueue::take(uint8_t* buf, size_t cap)
{
    if (mSplit > 0)
        cap = std::min(cap, mSplit);
    size_t n = 0;
    while (n < cap && !mUnits.empty()) {
        Unit& u = mUnits.front();
        // An `alone` unit may only start a transfer, never join one that already holds bytes.
        if (n > 0 && u.alone)
            break;
        const size_t k = std::min(cap - n, u.bytes.size() - u.sent);
        std::memcpy(buf + n, u.bytes.data() + u.sent, k);
        n += k;
        u.sent += k;
        // The unit did not fit, so the transfer ends here and the next take() resumes at `sent`.
        if (u.sent < u.bytes.size())
            break;
        const bool alone = u.alone;
        mUnits.pop_front();
        // With coalescing on and cap 64, units of 10 and 20 bytes go out as one 30-byte transfer;
        // with it off, they go out as two transfers.
        if (!mCoalesce || alone)
            break;
    }
    return n;
}

size_t TransferQueue::bytes() const
{
    size_t n = 0;
    for (const Unit& u : mUnits)
        n += u.bytes.size() - u.sent;
    return n;
}

}  // namespace packetdevice
