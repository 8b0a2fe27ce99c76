/*
 * Emulates the printer end of a byte stream: host bytes pile up in mIn and parseLocked consumes
 * them according to the current Mode, where a magic sequence switches between raw data, the DDS
 * fill, VRD4 packets and ignored D4 traffic. Each VRD4 packet is checked and tallied per socket,
 * and may trigger a canned reply. Replies, messages and status reports queue in mOut, which
 * deviceBytes drains toward the host. All state sits under mLock, and notify runs the input-ready
 * callback and wakes waitFor callers outside that lock.
 */
#include "vrd4printer/VRD4Printer.h"

#include <algorithm>
#include <cstring>

namespace vrd4printer {

namespace {

using packetdevice::Magic;

// Host header layout as parsed below: "VRD4", socket at 4, control at 5, big-endian total length
// at 6..9, read-size field at 10..13; device packets omit the last field.
constexpr size_t kHostHeader = 14;
constexpr size_t kDeviceHeader = 10;
constexpr size_t kLargestHostPacket = 16384;
constexpr uint8_t kFillByte = 0x11;
constexpr uint32_t kReadSizeField = 8192;

// Big-endian read, e.g. bytes 00 00 01 0E give 270.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

VRD4Printer::VRD4Printer(uint32_t ddsSize) : mDDSSize(ddsSize) {}

void VRD4Printer::hostBytes(const uint8_t* data, size_t len) {
    {
        std::lock_guard<std::mutex> g(mLock);
        // Counts hostBytes calls toward stopTakingAfter; with 2 the first call leaves 1 and the
        // second reaches 0 and stops. The call that reaches zero is still recorded and parsed; -1
        // disables the countdown.
        if (mTransfersBeforeStop > 0 && --mTransfersBeforeStop == 0) {
            mTransfersBeforeStop = -1;
            mStopped = true;
        }
        mHostBytes += len;
        mIn.insert(mIn.end(), data, data + len);
        parseLocked();
    }
    // Called after the lock is released because notify takes mLock itself.
    notify();
}

void VRD4Printer::parseLocked() {
    // Consumes every complete unit in mIn and returns only when more bytes are needed or the
    // buffer is discarded.
    for (;;) {
        const size_t left = mIn.size();
        if (mMode == Mode::Raw) {
            const packetdevice::RawScan scan = packetdevice::scanRaw(mIn.data(), left);
            mRawData.insert(mRawData.end(), mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(scan.dataEnd));
            // A found magic is dropped along with the raw bytes before it, so it never reaches
            // mRawData.
            const size_t used = scan.dataEnd + (scan.magic == Magic::None ? 0 : packetdevice::kMagicSize);
            mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(used));
            if (scan.magic == Magic::None) return;
            switchModeLocked(scan.magic);
            continue;
        }
        if (left == 0) return;
        // Outside Raw mode, a magic at the buffer start switches mode before anything else, even
        // in the middle of a DDS fill.
        const Magic magic = packetdevice::matchMagic(mIn.data(), left);
        if (magic != Magic::None) {
            mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(packetdevice::kMagicSize));
            switchModeLocked(magic);
            continue;
        }
        // Everything held is dropped, but a magic at the start of a later host transfer still
        // switches mode.
        if (mMode == Mode::D4) {   // not this model's protocol
            mIn.clear();
            return;
        }
        if (mMode == Mode::Fill) {
            // Takes only what the fill still lacks; with mDDSSize 100, mFill 60 and 50 bytes, 40
            // are taken and the other 10 are parsed as VRD4.
            const size_t take = std::min<size_t>(left, mDDSSize - mFill);
            const size_t wrong = static_cast<size_t>(
                std::count_if(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(take), [](uint8_t b) { return b != kFillByte; }));
            // Wrong bytes are reported but still count toward the fill.
            if (wrong > 0) violationLocked(std::to_string(wrong) + " fill bytes other than 0x11");
            mFill += static_cast<uint32_t>(take);
            mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(take));
            if (mFill == mDDSSize) mMode = Mode::VRD4;
            continue;
        }
        if (left < kHostHeader) return;
        const uint8_t* p = mIn.data();
        const uint32_t length = be32(p + 6);
        // The length covers the header, so anything under 14 or over 16384 is rejected, as is a
        // read-size field other than 8192.
        if (std::memcmp(p, "VRD4", 4) != 0 || length < kHostHeader || length > kLargestHostPacket ||
            be32(p + 10) != kReadSizeField) {
            violationLocked("bad packet header; " + std::to_string(left) + " bytes dropped");
            mIn.clear();   // the framing is lost
            return;
        }
        // A valid header waits here until its whole packet has arrived.
        if (left < length) return;
        packetLocked(p, length);
        mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(length));
    }
}

void VRD4Printer::switchModeLocked(Magic magic) {
    switch (magic) {
    case Magic::VRD4Entry:
        ++mEntries;
        mFill = 0;
        // With no DDS size configured the fill phase is skipped.
        mMode = mDDSSize > 0 ? Mode::Fill : Mode::VRD4;
        break;
    case Magic::D4Entry:
        mMode = Mode::D4;
        break;
    case Magic::RawExit:
    case Magic::None:
        mMode = Mode::Raw;
        break;
    }
}

void VRD4Printer::packetLocked(const uint8_t* p, size_t length) {
    const uint8_t sid = p[4];
    const uint8_t control = p[5];
    // A packet on an unknown socket is reported but still tallied under that socket.
    if (sid != kSidCtrl && sid != kSidXCtrl) violationLocked("packet on unknown socket " + std::to_string(sid));
    // Cannot underflow: parseLocked rejected lengths under kHostHeader.
    const size_t payload = length - kHostHeader;
    ChannelStats& ch = mChannels[sid];
    ++ch.packets;
    if (payload == 0) ++ch.emptyPackets;
    ch.largestPacket = std::max<size_t>(ch.largestPacket, length);
    ch.controls.push_back(control);
    ch.payloadSizes.push_back(payload);
    ch.bytes += payload;
    if (mKeepData) ch.data.insert(ch.data.end(), p + kHostHeader, p + length);
    // Control bit 0 ends a message; each such packet queues the socket's configured reply, if any,
    // as one packet with control 1.
    if (control & 1) {
        ++ch.messages;
        auto reply = mReplies.find(sid);
        if (reply != mReplies.end()) mOut.push(packet(sid, reply->second, 1));
    }
}

void VRD4Printer::violationLocked(std::string what) { mViolations.push_back(std::move(what)); }

// A periodic report is due: it goes out alone, as the printer's own.
void VRD4Printer::statusTickLocked() {
    // A non-positive interval disables reports, and none go out in D4 mode.
    if (mStatusInterval.count() <= 0 || mMode == Mode::D4) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - mLastStatus < mStatusInterval) return;
    mLastStatus = now;
    mOut.push(statusReport(mStatusBody), true);
    ++mStatusSent;
}

size_t VRD4Printer::deviceBytes(uint8_t* buf, size_t max) {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(mLock);
        // Reports are only checked when the host reads, so none appear while it does not poll.
        statusTickLocked();
        n = max == 0 ? 0 : mOut.take(buf, max);
        // Reads that deliver nothing, including those with max 0, count as idle for waitIdleReads.
        if (n == 0) ++mIdleReads;
    }
    // Only waiters are woken, not the input-ready callback, since this read is what consumes
    // input.
    mChanged.notify();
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

void VRD4Printer::setCoalesce(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mOut.setCoalesce(on);
}

void VRD4Printer::setInChunk(size_t bytes) {
    std::lock_guard<std::mutex> g(mLock);
    mOut.setSplit(bytes);
}

void VRD4Printer::setPeriodicStatus(std::vector<uint8_t> body, std::chrono::milliseconds interval) {
    {
        std::lock_guard<std::mutex> g(mLock);
        mStatusBody = std::move(body);
        mStatusInterval = interval;
        // Resetting to the clock's epoch normally makes a report due on the next read.
        mLastStatus = {};
    }
    notify();
}

void VRD4Printer::stopTakingAfter(size_t transfers) {
    std::lock_guard<std::mutex> g(mLock);
    // Zero stops at once; any other count arms the countdown in hostBytes.
    mStopped = transfers == 0;
    mTransfersBeforeStop = transfers == 0 ? -1 : static_cast<long>(transfers);
}

void VRD4Printer::takeAgain() {
    {
        std::lock_guard<std::mutex> g(mLock);
        mStopped = false;
        mTransfersBeforeStop = -1;
    }
    notify();
}

bool VRD4Printer::takesData() const {
    std::lock_guard<std::mutex> g(mLock);
    return !mStopped;
}

std::vector<uint8_t> VRD4Printer::packet(uint8_t sid, const std::vector<uint8_t>& payload, uint8_t control) {
    // Length includes the 10-byte header: a 3-byte payload gives 13, written 00 00 00 0D.
    const uint32_t length = static_cast<uint32_t>(payload.size() + kDeviceHeader);
    std::vector<uint8_t> p = {'V', 'R', 'D', '4', sid, control, static_cast<uint8_t>(length >> 24),
                              static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> VRD4Printer::statusReport(const std::vector<uint8_t>& body) {
    const char header[] = "@BDC ST2\r\n";
    // The header is 10 characters; the copy leaves out the string's terminating null.
    std::vector<uint8_t> r(header, header + 10);
    // Body length in two bytes, low byte first: 300 gives 2C 01.
    r.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    r.push_back(static_cast<uint8_t>(body.size() >> 8));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

void VRD4Printer::queueMessage(uint8_t sid, const std::vector<uint8_t>& message, size_t payloadMax) {
    {
        std::lock_guard<std::mutex> g(mLock);
        size_t off = 0;
        // The do-while sends an empty message as one empty packet with control 1. A 10-byte
        // message with payloadMax 4 becomes payloads of 4, 4 and 2 with controls 0, 0, 1.
        do {
            const size_t n = std::min(payloadMax, message.size() - off);
            const bool last = off + n == message.size();
            mOut.push(packet(sid, std::vector<uint8_t>(message.begin() + off, message.begin() + off + n), last ? 1 : 0));
            off += n;
        } while (off < message.size());
    }
    notify();
}

void VRD4Printer::queuePacket(uint8_t sid, const std::vector<uint8_t>& payload, uint8_t control) {
    queueRaw(packet(sid, payload, control));
}

void VRD4Printer::queueStatus(const std::vector<uint8_t>& body) {
    {
        std::lock_guard<std::mutex> g(mLock);
        mOut.push(statusReport(body), true);
    }
    notify();
}

void VRD4Printer::queueRaw(std::vector<uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> g(mLock);
        mOut.push(std::move(bytes));
    }
    notify();
}

void VRD4Printer::notify() {
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> g(mLock);
        // The callback is copied under the lock and called outside it, so it may call back into
        // the printer without deadlocking.
        ready = mInputReady;
    }
    if (ready) ready();
    mChanged.notify();
}

Mode VRD4Printer::mode() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMode;
}

bool VRD4Printer::entered() const {
    std::lock_guard<std::mutex> g(mLock);
    return mEntries > 0;
}

unsigned VRD4Printer::entryCount() const {
    std::lock_guard<std::mutex> g(mLock);
    return mEntries;
}

uint32_t VRD4Printer::ddsBytes() const {
    std::lock_guard<std::mutex> g(mLock);
    return mFill;
}

std::vector<uint8_t> VRD4Printer::rawData() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRawData;
}

std::vector<std::string> VRD4Printer::violations() const {
    std::lock_guard<std::mutex> g(mLock);
    return mViolations;
}

size_t VRD4Printer::protocolErrors() const {
    std::lock_guard<std::mutex> g(mLock);
    return mViolations.size();
}

ChannelStats VRD4Printer::channel(uint8_t sid) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mChannels.find(sid);
    // An unseen socket yields zeroed stats; otherwise a copy of the live tallies is returned.
    return it == mChannels.end() ? ChannelStats{} : it->second;
}

size_t VRD4Printer::pendingIn() const {
    std::lock_guard<std::mutex> g(mLock);
    // Counts units still queued toward the host, not bytes.
    return mOut.units();
}

size_t VRD4Printer::hostBytesTotal() const {
    std::lock_guard<std::mutex> g(mLock);
    return mHostBytes;
}

size_t VRD4Printer::statusReportsSent() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStatusSent;
}

bool VRD4Printer::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    // Predicates passed here take mLock themselves, as waitPayload and waitIdleReads do, so
    // callers must not hold it.
    return mChanged.waitFor(done, timeout);
}

bool VRD4Printer::waitPayload(uint8_t sid, size_t bytes, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&] {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mChannels.find(sid);
            return it != mChannels.end() && it->second.bytes >= bytes;
        },
        timeout);
}

bool VRD4Printer::waitIdleReads(size_t count, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&] {
            std::lock_guard<std::mutex> g(mLock);
            return mIdleReads >= count;
        },
        timeout);
}

size_t VRD4Printer::idleReads() const {
    std::lock_guard<std::mutex> g(mLock);
    return mIdleReads;
}

}  // namespace vrd4printer
