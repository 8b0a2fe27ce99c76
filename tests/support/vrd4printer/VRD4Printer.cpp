#include "vrd4printer/VRD4Printer.h"

#include <algorithm>
#include <cstring>

namespace vrd4printer {

namespace {

const uint8_t kEntry[27] = {0x00, 0x00, 0x00, 0x1B, 0x01, 0x40, 'Q', 'J',  'V',  ' ',  '1',  '2',  '8', '4',
                            '.',  '4',  '\n', '@',  'Q',  'J',  'V', '\t', '\t', '\t', '\t', '\t', '\n'};
constexpr size_t kHostHeader = 14;
constexpr size_t kDeviceHeader = 10;
constexpr uint8_t kFillByte = 0x11;
constexpr uint32_t kReadSizeField = 8192;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

VRD4Printer::VRD4Printer(uint32_t ddsSize) : mDDSSize(ddsSize) {}

void VRD4Printer::hostBytes(const uint8_t* data, size_t len) {
    bool replied;
    {
        std::lock_guard<std::mutex> g(mLock);
        mHostBytes += len;
        mIn.insert(mIn.end(), data, data + len);
        const size_t before = mOut.size();
        parseLocked();
        replied = mOut.size() != before;
    }
    mArrived.notify_all();
    if (replied) notify();
}

// Entry, then exactly the DDS size of fill bytes, then packets. A packet
// with a bad header cannot be resynchronised: the rest is dropped.
void VRD4Printer::parseLocked() {
    size_t pos = 0;
    for (;;) {
        const size_t left = mIn.size() - pos;
        if (mPhase == Phase::Entry) {
            if (left < sizeof(kEntry)) break;
            if (std::memcmp(&mIn[pos], kEntry, sizeof(kEntry)) == 0) {
                mEntered = true;
                ++mEntries;
            } else {
                mErrors += sizeof(kEntry);
            }
            pos += sizeof(kEntry);
            mPhase = mDDSSize > 0 ? Phase::Fill : Phase::Packets;
        } else if (mPhase == Phase::Fill) {
            if (left == 0) break;
            const size_t take = std::min<size_t>(left, mDDSSize - mFill);
            for (size_t i = 0; i < take; ++i)
                if (mIn[pos + i] != kFillByte) ++mErrors;
            mFill += static_cast<uint32_t>(take);
            pos += take;
            if (mFill == mDDSSize) mPhase = Phase::Packets;
        } else {
            if (left < kHostHeader) break;
            const uint8_t* p = &mIn[pos];
            const uint32_t length = be32(p + 6);
            if (std::memcmp(p, "VRD4", 4) != 0 || length < kHostHeader || be32(p + 10) != kReadSizeField) {
                mErrors += left;
                pos = mIn.size();
                break;
            }
            if (left < length) break;
            const uint8_t sid = p[4];
            const uint8_t control = p[5];
            const size_t payload = length - kHostHeader;
            ChannelStats& ch = mChannels[sid];
            ++ch.packets;
            if (payload == 0) ++ch.emptyPackets;
            ch.largestPacket = std::max<size_t>(ch.largestPacket, length);
            ch.controls.push_back(control);
            ch.payloadSizes.push_back(payload);
            ch.bytes += payload;
            if (mKeepData) ch.data.insert(ch.data.end(), p + kHostHeader, p + length);
            if (control & 1) {
                ++ch.messages;
                auto reply = mReplies.find(sid);
                if (reply != mReplies.end()) queueLocked(packet(sid, reply->second, 1));
            }
            pos += length;
        }
    }
    mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(pos));
}

size_t VRD4Printer::deviceBytes(uint8_t* buf, size_t max) {
    std::lock_guard<std::mutex> g(mLock);
    if (mOut.empty() || max == 0) {
        ++mIdleReads;
        mArrived.notify_all();
        return 0;
    }
    std::vector<uint8_t>& unit = mOut.front();
    const size_t n = std::min(max, unit.size());
    std::memcpy(buf, unit.data(), n);
    if (n == unit.size())
        mOut.pop_front();
    else
        unit.erase(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void VRD4Printer::setInputReady(std::function<void()> ready) {
    std::lock_guard<std::mutex> g(mLock);
    mInputReady = std::move(ready);
}

void VRD4Printer::setKeepData(bool keep) {
    std::lock_guard<std::mutex> g(mLock);
    mKeepData = keep;
}

void VRD4Printer::setReply(uint8_t sid, std::vector<uint8_t> reply) {
    std::lock_guard<std::mutex> g(mLock);
    mReplies[sid] = std::move(reply);
}

std::vector<uint8_t> VRD4Printer::packet(uint8_t sid, const std::vector<uint8_t>& payload, uint8_t control) {
    const uint32_t length = static_cast<uint32_t>(payload.size() + kDeviceHeader);
    std::vector<uint8_t> p = {'V', 'R', 'D', '4', sid, control, static_cast<uint8_t>(length >> 24),
                              static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> VRD4Printer::statusReport(const std::vector<uint8_t>& body) {
    const char header[] = "@BDC ST2\r\n";
    std::vector<uint8_t> r(header, header + 10);
    r.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    r.push_back(static_cast<uint8_t>(body.size() >> 8));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

void VRD4Printer::queueMessage(uint8_t sid, const std::vector<uint8_t>& message, size_t payloadMax) {
    {
        std::lock_guard<std::mutex> g(mLock);
        size_t off = 0;
        do {
            const size_t n = std::min(payloadMax, message.size() - off);
            const bool last = off + n == message.size();
            queueLocked(packet(sid, std::vector<uint8_t>(message.begin() + off, message.begin() + off + n), last ? 1 : 0));
            off += n;
        } while (off < message.size());
    }
    notify();
}

void VRD4Printer::queuePacket(uint8_t sid, const std::vector<uint8_t>& payload, uint8_t control) {
    queueRaw(packet(sid, payload, control));
}

void VRD4Printer::queueStatus(const std::vector<uint8_t>& body) { queueRaw(statusReport(body)); }

void VRD4Printer::queueRaw(std::vector<uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> g(mLock);
        queueLocked(std::move(bytes));
    }
    notify();
}

void VRD4Printer::queueLocked(std::vector<uint8_t> unit) { mOut.push_back(std::move(unit)); }

void VRD4Printer::notify() {
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> g(mLock);
        ready = mInputReady;
    }
    if (ready) ready();
}

bool VRD4Printer::entered() const {
    std::lock_guard<std::mutex> g(mLock);
    return mEntered;
}

unsigned VRD4Printer::entryCount() const {
    std::lock_guard<std::mutex> g(mLock);
    return mEntries;
}

uint32_t VRD4Printer::ddsBytes() const {
    std::lock_guard<std::mutex> g(mLock);
    return mFill;
}

size_t VRD4Printer::protocolErrors() const {
    std::lock_guard<std::mutex> g(mLock);
    return mErrors;
}

ChannelStats VRD4Printer::channel(uint8_t sid) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mChannels.find(sid);
    return it == mChannels.end() ? ChannelStats{} : it->second;
}

size_t VRD4Printer::pendingIn() const {
    std::lock_guard<std::mutex> g(mLock);
    return mOut.size();
}

size_t VRD4Printer::hostBytesTotal() const {
    std::lock_guard<std::mutex> g(mLock);
    return mHostBytes;
}

bool VRD4Printer::waitPayload(uint8_t sid, size_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mLock);
    return mArrived.wait_for(g, timeout, [&] {
        auto it = mChannels.find(sid);
        return it != mChannels.end() && it->second.bytes >= bytes;
    });
}

bool VRD4Printer::waitIdleReads(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mLock);
    return mArrived.wait_for(g, timeout, [&] { return mIdleReads >= count; });
}

void VRD4Printer::resetSession() {
    std::lock_guard<std::mutex> g(mLock);
    mPhase = Phase::Entry;
    mFill = 0;
    mIn.clear();
}

}  // namespace vrd4printer
