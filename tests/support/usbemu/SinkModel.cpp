/*
 * Records what a device receives on bulk OUT and answers bulk IN from a queue that the test fills.
 * Every member takes its own mutex, so the emulator and test threads can call it concurrently.
 * bulkOut updates the counters and, in echo mode, queues the same bytes for IN. bulkIn drains the
 * front chunk, possibly over several calls. waitReceived blocks on the condition variable that
 * bulkOut notifies.
 */
#include "usbemu/SinkModel.h"

#include <cstring>

namespace usbemu {

SinkModel::SinkModel(bool keepData) : mKeepData(keepData) {}

void SinkModel::bulkOut(uint8_t ep, const uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        if (mKeepData)
            mData.insert(mData.end(), data, data + len);
        // Bytes are counted per endpoint and in total even when data is not kept, so received()
        // and waitReceived work in counting-only mode.
        mPerEndpoint[ep] += len;
        mReceived += len;
        // Zero-length OUT transfers are not echoed, so echo never queues an empty chunk.
        if (mEcho && len > 0)
            mInQueue.emplace_back(data, data + len);
    }
    // Waiters are notified after the lock is released, so they do not wake only to block on it.
    mArrived.notify_all();
    // No inputReady() here: the emulator looks at pending IN reads after every OUT.
}

size_t SinkModel::bulkIn(uint8_t, uint8_t* buf, size_t max)
{
    std::lock_guard<std::mutex> g(mLock);
    if (mInQueue.empty())
        return 0;
    const std::vector<uint8_t>& front = mInQueue.front();
    // A transfer smaller than the rest of the chunk takes part of it and advances mInOffset; a
    // 10-byte chunk read with max 4 yields 4, 4, then 2, and is popped on the last read. An empty
    // queued chunk is popped at once and returns 0.
    size_t n = std::min(max, front.size() - mInOffset);
    if (n > 0)
        std::memcpy(buf, front.data() + mInOffset, n);
    mInOffset += n;
    if (mInOffset >= front.size()) {
        mInQueue.pop_front();
        mInOffset = 0;
    }
    return n;
}

void SinkModel::softReset(uint8_t)
{
    std::lock_guard<std::mutex> g(mLock);
    ++mSoftResets;
}

void SinkModel::queueIn(std::vector<uint8_t> chunk)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        mInQueue.push_back(std::move(chunk));
    }
    // This is called after mLock is released, so the model's lock is not held across it.
    inputReady();
}

void SinkModel::queueIn(const std::string& text)
{
    queueIn(std::vector<uint8_t>(text.begin(), text.end()));
}

void SinkModel::setEcho(bool on)
{
    std::lock_guard<std::mutex> g(mLock);
    mEcho = on;
}

size_t SinkModel::received() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mReceived;
}

size_t SinkModel::receivedOn(uint8_t ep) const
{
    std::lock_guard<std::mutex> g(mLock);
    auto it = mPerEndpoint.find(ep);
    return it == mPerEndpoint.end() ? 0 : it->second;
}

std::vector<uint8_t> SinkModel::data() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mData;
}

unsigned SinkModel::softResets() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mSoftResets;
}

// Resets kept data, counters and pending IN data, but leaves echo mode and the soft-reset count
// unchanged.
void SinkModel::clear()
{
    std::lock_guard<std::mutex> g(mLock);
    mData.clear();
    mPerEndpoint.clear();
    mReceived = 0;
    mInQueue.clear();
    mInOffset = 0;
}

bool SinkModel::waitReceived(size_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(mLock);
    // The predicate form survives spurious wakeups and returns true at once when enough bytes have
    // already arrived.
    return mArrived.wait_for(g, timeout, [&] { return mReceived >= bytes; });
}

}  // namespace usbemu
