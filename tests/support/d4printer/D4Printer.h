// The device side of the IEEE 1284.4 link as the maker's printers speak it.
// A mode machine: RAW (bytes are print data) until the entry sequence, then
// D4 (Init, GetSocketID, OpenChannel/CloseChannel, credit in both
// directions, data packets) until Exit or the raw exit sequence; a new entry
// is taken in any mode and starts a fresh session. The VRD4 entry switches
// to the other packet variant, which this model does not speak: it only
// counts those bytes until the next entry.
//
// It only sees transfers: hostWrite() takes one bulk OUT transfer, hostRead()
// gives one bulk IN transfer (0 bytes at once when idle). D4PrinterModel puts
// it behind the USB emulator; in-process tests call it from a fake link
// adapter. Thread-safe; no call blocks except waitFor().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packetdevice/ChangeSignal.h"
#include "packetdevice/ModeSequences.h"
#include "packetdevice/TransferQueue.h"

namespace d4printer {

// Transport commands (the host's command bytes), plus the mode switch.
enum Command : int {
  kCmdOpenChannel = 0x01,
  kCmdCloseChannel = 0x02,
  kCmdCredit = 0x03,
  kCmdCreditRequest = 0x04,
  kCmdExit = 0x08,
  kCmdGetSocketID = 0x09,
  kCmdInit = 0x00,
  kCmdEntry = 0x100,   // the 27-byte mode-switch transaction
};

enum class Mode { Raw, D4, VRD4 };
enum class Direction { Out, In };   // host to device, device to host

struct ChannelStats {
  bool open = false;
  uint16_t p2sPacketSize = 0;      // as negotiated, header included
  uint16_t s2pPacketSize = 0;
  size_t packets = 0;              // data packets from the host
  size_t messages = 0;             // of them, with end of message
  size_t largestPacket = 0;        // header included
  size_t creditViolations = 0;     // packets sent without credit
  std::vector<uint8_t> data;       // payload received (when kept)
  std::vector<size_t> messageEnds; // data offsets after each end of message
};

// A packet from the host as it arrived: the header decoded, and the raw
// bytes (of data packets only the header, the payload goes to the channel).
struct HostPacket {
  uint8_t psid = 0;
  uint8_t ssid = 0;
  uint16_t length = 0;
  uint8_t credit = 0;
  uint8_t control = 0;
  int command = -1;                // transport command byte, kCmdEntry; -1 for data
  std::vector<uint8_t> raw;
  // When the device took it (the record is made as the packet arrives).
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

class D4Printer {
public:
    D4Printer();

    // One bulk OUT transfer: 0 and the bytes taken, or a failure set by failNext.
    int hostWrite(const uint8_t* data, size_t len, size_t* taken);
    // One bulk IN transfer of at most `cap` bytes: 0 and the bytes given (0
    // when idle), or a failure set by failNext.
    int hostRead(uint8_t* buf, size_t cap, size_t* got);
    // The same without failures, for callers that only move bytes.
    void hostBytes(const uint8_t* data, size_t len);
    size_t deviceBytes(uint8_t* buf, size_t max);
    // Called (without the printer's lock) when device bytes become available.
    void setInputReady(std::function<void()> ready);

    // A power cycle (call it with a replug): partial input, pending output and
    // open channels are forgotten, back to RAW; knobs and records stay.
    void reset();

    // --- knobs ---
    // Credit granted for each CreditRequest (default 8); 0 withholds it.
    void setCreditPerRequest(uint16_t credit);
    // Grant nothing to the next `requests` CreditRequests, then as before.
    void grantNothingFor(unsigned requests);
    // After `packets` more packets of credit in all, grant nothing (-1: no limit).
    void setCreditBudget(long packets);
    // Leave the next `count` replies to a command unanswered (-1: all).
    void dropReplies(int command, int count = -1);
    // Answer the next `count` commands of a kind with this result byte
    // (OpenChannel 4: busy; CloseChannel 8; entry or Init refused ...).
    void setResult(int command, uint8_t result, int count = -1);
    // Answer the mode switch with the IEEE 1284.4 fatal-error reply.
    void answerEntryWithFatalError(bool on);
    // Largest packets the device accepts, header included (default 16384 / 4102).
    void setMaxPacketSizes(uint16_t p2s, uint16_t s2p);
    // OpenChannel replies name these sizes whatever was asked for, above
    // the request too (0 0: negotiate as usual).
    void setNegotiatedSizes(uint16_t p2s, uint16_t s2p);
    // Credit the OpenChannel reply carries (default 0); the device counts it
    // as granted to the host.
    void setOpenChannelCredit(uint16_t credit);
    // The credit byte of every transport reply (default 1).
    void setReplyCredit(uint8_t credit);
    // The credit byte of the device's data packets (default 0): a grant to
    // the host on that channel.
    void setDataPacketCredit(uint8_t credit);
    // The socket id a service gets (defaults CTRL 0x02, XCTRL 0x21, DATA 0x40).
    void setSocketId(const std::string& service, uint8_t sid);
    // The next GetSocketID reply for `service` names `sid` instead of the
    // service's own socket id (a wrong one); the device keeps its own.
    void giveWrongSocketId(const std::string& service, uint8_t sid);
    // Before the next reply to `command`, a Credit command of the device for
    // `service` granting `credit`, in a transfer of its own.
    void creditBeforeReply(int command, const std::string& service, uint16_t credit);
    // Before the next reply to `command`, a transport packet of the bare
    // 6-byte header, in a transfer of its own.
    void emptyPacketBeforeReply(int command);
    // Replies to the next `count` commands of a kind take effect in the
    // device but are held back until releaseHeldReplies().
    void holdReplies(int command, int count = 1);
    void releaseHeldReplies();
    // Longest bulk IN transfer (default: as large as the host asks), to split packets.
    void setInChunk(size_t bytes);
    // Several queued packets in one bulk IN transfer (default: one per transfer).
    void setCoalesce(bool on);
    // Keep the data payload and the print data (default) or only count them.
    void setKeepData(bool keep);
    // Bytes before the mode-switch reply, in the same bulk IN transfer.
    void setEntryPreamble(std::vector<uint8_t> bytes);
    // Bytes the host drains before the mode switch.
    void queueStale(std::vector<uint8_t> bytes);
    // The next `count` transfers in a direction fail with `code` (the link
    // adapter's result: -1 time-out, -3 no device, -5 other), or with 0 and
    // nothing moved (0: a write that takes no byte, a read that finds none).
    void failNext(Direction dir, int code, unsigned count = 1);
    // A device that goes silent: after `transfers` more transfers with data
    // in that direction it answers none until wake(). Over USB the model
    // leaves them in flight; in-process adapters ask silent().
    void silenceAfter(Direction dir, size_t transfers);
    void wake();
    bool silent(Direction dir) const;

    // Answers every complete message that arrives on a channel with the
    // message returned (nothing when empty), like a printer answering a
    // status command on "ZORVA-CTRL". Runs under the printer's lock: it must
    // not call back into the printer. Null removes it.
    using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& message)>;
    void setResponder(const std::string& service, Responder responder);

    // --- device-initiated traffic ---
    // A message on a channel, sent in packets once the host grants credit.
    void queueMessage(const std::string& service, const std::vector<uint8_t>& message);
    // Packets as given, sent on a channel as they are (end-of-message bits included).
    void queuePacket(const std::string& service, const std::vector<uint8_t>& payload, bool endOfMessage);
    // Raw bytes for the host in a transfer of their own, e.g. malformed packets.
    void queueRaw(const std::vector<uint8_t>& bytes);
    // A Credit command from the device for a channel (sid 0 for a socket id nobody has).
    void sendCredit(const std::string& service, uint16_t credit);
    void sendCreditForSid(uint8_t sid, uint16_t credit);
    // A CreditRequest of the device for a channel (the host's reply table
    // has no entry for it).
    void sendCreditRequest(const std::string& service);
    // An Exit command, or the fatal Error for a channel, from the device.
    void sendExit();
    void sendError(const std::string& service, uint8_t error);

    // --- what happened ---
    Mode mode() const;
    bool entered() const;              // mode switch seen
    unsigned initCount() const;
    unsigned exitCount() const;        // Exit transactions from the host
    bool rawExitSeen() const;          // the 27-byte raw exit sequence
    std::vector<uint8_t> rawData() const;   // print data received in RAW mode (when kept)
    size_t rawBytes() const;                // its count, kept or not
    size_t vrd4Bytes() const;          // bytes received in VRD4 mode
    std::vector<int> commandLog() const;   // transport commands in arrival order
    std::vector<HostPacket> hostPackets() const;
    ChannelStats channel(const std::string& service) const;
    uint8_t sidOf(const std::string& service) const;
    // Credit replies from the host to the device's Credit commands: result bytes.
    std::vector<uint8_t> creditReplies() const;
    // What the host did against the protocol (data without credit, a packet
    // larger than negotiated, PSID and SSID apart, a short packet without
    // end of message, an unknown command ...), one line each.
    std::vector<std::string> violations() const;
    size_t protocolErrors() const;
    size_t pendingIn() const;          // bytes queued for the host and not read yet
    void clearData();
    // Waits until `done` holds (checked after every transfer, with the
    // printer's lock not held).
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

private:
    struct Channel {
        std::string name;
        uint8_t sid = 0;
        ChannelStats stats;
        uint16_t hostCredit = 0;      // packets the host may still send
        uint16_t deviceCredit = 0;    // packets the device may still send
        struct OutPacket {
            std::vector<uint8_t> payload;
            bool endOfMessage = true;
        };
        std::deque<OutPacket> outPackets;   // waiting for the host's credit
        Responder responder;
        std::vector<uint8_t> arriving;      // the message being received, for the responder
    };
    struct Silence {
        bool armed = false;
        size_t after = 0;
        bool on = false;
    };

    void queueMessageLocked(Channel& c, const std::vector<uint8_t>& message);

    void parseLocked();
    bool parseRawLocked();
    bool parseD4Locked();
    bool parseVRD4Locked();
    void switchModeLocked(packetdevice::Magic magic);
    void resetChannelsLocked();
    void transportLocked(const uint8_t* p, size_t len);
    void dataLocked(const uint8_t* p, size_t len);
    void replyLocked(uint8_t command, std::vector<uint8_t> body);
    std::vector<uint8_t> creditCommandLocked(uint8_t sid, uint16_t credit);
    void violationLocked(std::string what);
    bool takeDropLocked(int command);
    bool takeResultLocked(int command, uint8_t* result);
    bool takeFailureLocked(Direction dir, int* code);
    void countTransferLocked(Direction dir);
    void pumpLocked();
    Channel* bySidLocked(uint8_t sid);
    Channel* byNameLocked(const std::string& name);
    const Channel* byNameLocked(const std::string& name) const;
    uint16_t grantLocked(uint16_t wanted);
    void notify();

    mutable std::mutex mLock;
    packetdevice::ChangeSignal mChanged;
    std::function<void()> mInputReady;
    Mode mMode = Mode::Raw;
    std::vector<uint8_t> mIn;          // host bytes not parsed yet
    packetdevice::TransferQueue mOut;  // transfers for the host
    std::vector<Channel> mChannels;
    bool mEntered = false;
    unsigned mInits = 0;
    unsigned mExits = 0;
    bool mRawExit = false;
    std::vector<uint8_t> mRawData;
    size_t mRawBytes = 0;
    size_t mVRD4Bytes = 0;
    std::vector<int> mCommandLog;
    std::vector<HostPacket> mHostPackets;
    std::vector<uint8_t> mCreditReplies;
    std::vector<std::string> mViolations;

    uint16_t mCreditPerRequest = 8;
    unsigned mGrantNothing = 0;
    long mCreditBudget = -1;
    std::map<int, int> mDrop;
    std::map<int, std::pair<uint8_t, int>> mResults;
    std::map<Direction, std::pair<int, unsigned>> mFailures;
    std::map<Direction, Silence> mSilence;
    bool mFatalEntry = false;
    uint16_t mNegotiatedP2S = 0;
    uint16_t mNegotiatedS2P = 0;
    uint16_t mOpenChannelCredit = 0;
    uint8_t mReplyCredit = 1;
    uint8_t mDataPacketCredit = 0;
    std::map<std::string, uint8_t> mWrongSid;
    struct Preface {   // a packet of the device before a reply
        bool empty;          // the bare header; else a Credit command
        uint8_t sid;
        uint16_t credit;
    };
    std::map<int, std::vector<Preface>> mPrefaces;   // by command
    std::map<int, int> mHold;
    std::vector<std::vector<uint8_t>> mHeld;
    uint16_t mMaxP2S = 16384;
    uint16_t mMaxS2P = 4102;
    bool mKeepData = true;
    std::vector<uint8_t> mPreamble;
};

}  // namespace d4printer
