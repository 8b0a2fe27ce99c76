// The device side of the maker's VRD4 packet variant. A mode machine: RAW
// (bytes are print data) until the VRD4 entry sequence, then the DDS fill,
// then data packets with a 14-byte header from the host; a new entry is
// taken in any mode and starts over. The IEEE 1284.4 entry switches to that
// protocol, which this model does not speak: it only counts those bytes
// until the next sequence. Towards the host: packets with a 10-byte header
// and "@BDC ST2\r\n" status reports, unsolicited, never answers.
//
// It only sees transfers: hostBytes() takes one bulk OUT transfer,
// deviceBytes() gives one bulk IN transfer (each queued packet or report is
// a transfer of its own unless coalesced; 0 bytes at once when idle).
// VRD4PrinterModel puts it behind the USB emulator; in-process tests call it
// from a fake link adapter. Thread-safe; only the waits block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packetdevice/ChangeSignal.h"
#include "packetdevice/ModeSequences.h"
#include "packetdevice/TransferQueue.h"

namespace vrd4printer {

constexpr uint8_t kSidCtrl = 0x02;    // "ZORVA-CTRL"
constexpr uint8_t kSidXCtrl = 0x21;   // "ZORVA-XCTRL"

enum class Mode { Raw, Fill, VRD4, D4 };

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

    // Host to device: one bulk OUT transfer.
    void hostBytes(const uint8_t* data, size_t len);
    // Device to host: one bulk IN transfer of at most `max` bytes, 0 when
    // there is nothing to send. A unit longer than the transfer goes on in
    // the next one.
    size_t deviceBytes(uint8_t* buf, size_t max);
    // Called (without the printer's lock) when device bytes become available.
    void setInputReady(std::function<void()> ready);

    // --- knobs ---
    // Keep the payload (default) or only count it.
    void setKeepData(bool keep);
    // Answer every complete host message on `sid` with `reply`.
    void setReply(uint8_t sid, std::vector<uint8_t> reply);
    // Several queued units in one bulk IN transfer (status reports stay alone).
    void setCoalesce(bool on);
    // At most `bytes` per bulk IN transfer (0: no limit), to split packets.
    void setInChunk(size_t bytes);
    // A status report around `body` every `interval` while the host reads
    // (0 stops them); the first goes out at the next read.
    void setPeriodicStatus(std::vector<uint8_t> body, std::chrono::milliseconds interval);
    // A printer that stops taking data: after `transfers` more bulk OUT
    // transfers it takes none until takeAgain(). Over USB the model leaves
    // them in flight, so the host's transfer runs into its time-out.
    void stopTakingAfter(size_t transfers);
    void takeAgain();
    bool takesData() const;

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
    Mode mode() const;
    bool entered() const;              // an entry sequence arrived
    unsigned entryCount() const;       // entry sequences seen (one per session)
    uint32_t ddsBytes() const;         // fill bytes received in this session
    std::vector<uint8_t> rawData() const;   // print data received in RAW mode
    // What the host did against the protocol (a fill byte other than 0x11,
    // a bad packet header, an unknown socket id, a packet before the fill
    // was complete ...), one line each.
    std::vector<std::string> violations() const;
    size_t protocolErrors() const;
    ChannelStats channel(uint8_t sid) const;
    size_t pendingIn() const;          // units queued for the host
    size_t hostBytesTotal() const;     // every byte the host wrote
    size_t statusReportsSent() const;
    // Waits until `done` holds (checked after every transfer, with the
    // printer's lock not held).
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
    // Wait until `bytes` payload bytes have arrived on `sid`.
    bool waitPayload(uint8_t sid, size_t bytes, std::chrono::milliseconds timeout) const;
    // Wait until the device has been asked `count` times for bytes while it
    // had none (a read left pending by the emulator may be asked again).
    bool waitIdleReads(size_t count, std::chrono::milliseconds timeout) const;
    // Reads the device has had nothing for so far.
    size_t idleReads() const;

private:
    void parseLocked();
    void packetLocked(const uint8_t* p, size_t length);
    void switchModeLocked(packetdevice::Magic magic);
    void violationLocked(std::string what);
    void statusTickLocked();
    void notify();

    const uint32_t mDDSSize;
    mutable std::mutex mLock;
    packetdevice::ChangeSignal mChanged;
    std::function<void()> mInputReady;
    Mode mMode = Mode::Raw;
    std::vector<uint8_t> mIn;                // host bytes not parsed yet
    packetdevice::TransferQueue mOut;        // transfers for the host
    unsigned mEntries = 0;
    uint32_t mFill = 0;
    std::vector<uint8_t> mRawData;
    std::vector<std::string> mViolations;
    size_t mHostBytes = 0;
    size_t mIdleReads = 0;
    bool mKeepData = true;
    std::map<uint8_t, ChannelStats> mChannels;
    std::map<uint8_t, std::vector<uint8_t>> mReplies;
    std::vector<uint8_t> mStatusBody;
    std::chrono::milliseconds mStatusInterval{0};
    std::chrono::steady_clock::time_point mLastStatus;
    size_t mStatusSent = 0;
    long mTransfersBeforeStop = -1;   // -1: takes data
    bool mStopped = false;
};

}  // namespace vrd4printer
