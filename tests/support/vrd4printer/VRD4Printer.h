// The device side of the maker's VRD4 packet variant: the entry sequence,
// the DDS fill, data packets with a 14-byte header from the host, packets
// with a 10-byte header and unsolicited "@BDC ST2\r\n" status reports
// towards the host.
//
// It only sees bytes: hostBytes() takes what the host wrote, deviceBytes()
// gives what the host reads, one queued packet or report per read (the host
// takes only the first packet of a read). VRD4PrinterModel puts it behind
// the USB emulator; in-process tests call it directly. Thread-safe; no call
// blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vrd4printer {

constexpr uint8_t kSidCtrl = 0x02;    // "ZORVA-CTRL"
constexpr uint8_t kSidXCtrl = 0x21;   // "ZORVA-XCTRL"

struct ChannelStats {
  size_t packets = 0;               // data packets from the host
  size_t messages = 0;              // of them, with control bit 0 set
  size_t emptyPackets = 0;          // packets without payload
  size_t largestPacket = 0;         // header included
  std::vector<uint8_t> controls;    // control byte of each packet
  std::vector<size_t> payloadSizes; // payload bytes of each packet
  size_t bytes = 0;                 // payload bytes received
  std::vector<uint8_t> data;        // payload received (when kept)
};

class VRD4Printer {
public:
    // ddsSize: the "DDS:" value of the device ID; the host must send that
    // many fill bytes after the entry sequence.
    explicit VRD4Printer(uint32_t ddsSize = 0);

    // Host to device bytes (bulk OUT).
    void hostBytes(const uint8_t* data, size_t len);
    // Device to host bytes (bulk IN): the next queued unit, or 0 when there
    // is nothing to send. A unit longer than `max` goes out in pieces.
    size_t deviceBytes(uint8_t* buf, size_t max);
    // Called (without the printer's lock) when device bytes become available.
    void setInputReady(std::function<void()> ready);

    // --- knobs ---
    // Keep the payload (default) or only count it.
    void setKeepData(bool keep);
    // Answer every complete host message on `sid` with `reply`.
    void setReply(uint8_t sid, std::vector<uint8_t> reply);

    // --- device-initiated traffic ---
    // A message in packets of at most `payloadMax` bytes, control bit 0 on the last.
    void queueMessage(uint8_t sid, const std::vector<uint8_t>& message, size_t payloadMax = 8182);
    void queuePacket(uint8_t sid, const std::vector<uint8_t>& payload, uint8_t control);
    // A status report around `body` ("@BDC ST2\r\n", 16-bit little-endian
    // count, body): body.size() + 12 bytes.
    void queueStatus(const std::vector<uint8_t>& body);
    void queueRaw(std::vector<uint8_t> bytes);
    static std::vector<uint8_t> statusReport(const std::vector<uint8_t>& body);
    static std::vector<uint8_t> packet(uint8_t sid, const std::vector<uint8_t>& payload, uint8_t control);

    // --- what happened ---
    bool entered() const;              // the entry sequence arrived intact
    unsigned entryCount() const;       // entry sequences seen (one per session)
    uint32_t ddsBytes() const;         // fill bytes received
    size_t protocolErrors() const;     // bytes the device could not take
    ChannelStats channel(uint8_t sid) const;
    size_t pendingIn() const;          // units queued for the host
    size_t hostBytesTotal() const;     // every byte the host wrote
    // Wait until `bytes` payload bytes have arrived on `sid`.
    bool waitPayload(uint8_t sid, size_t bytes, std::chrono::milliseconds timeout) const;
    // Wait until the device has been asked `count` times for bytes while it
    // had none (a read left pending by the emulator may be asked again).
    bool waitIdleReads(size_t count, std::chrono::milliseconds timeout) const;
    // A new session: expect the entry sequence and the fill again.
    void resetSession();

private:
    enum class Phase { Entry, Fill, Packets };

    void parseLocked();
    void queueLocked(std::vector<uint8_t> unit);
    void notify();

    const uint32_t mDDSSize;
    mutable std::mutex mLock;
    mutable std::condition_variable mArrived;
    std::function<void()> mInputReady;
    Phase mPhase = Phase::Entry;
    std::vector<uint8_t> mIn;                // host bytes not parsed yet
    std::deque<std::vector<uint8_t>> mOut;   // units for the host
    bool mEntered = false;
    unsigned mEntries = 0;
    uint32_t mFill = 0;
    size_t mErrors = 0;
    size_t mHostBytes = 0;
    size_t mIdleReads = 0;
    bool mKeepData = true;
    std::map<uint8_t, ChannelStats> mChannels;
    std::map<uint8_t, std::vector<uint8_t>> mReplies;
};

}  // namespace vrd4printer
