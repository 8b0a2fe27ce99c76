// The device side of the IEEE 1284.4 link as the maker's printers speak it:
// the mode-switch transaction, Init, GetSocketID, OpenChannel/CloseChannel,
// credit in both directions, data packets and Exit, on the service names
// "ZORVA-CTRL", "ZORVA-XCTRL" and "ZORVA-DATA".
//
// It only sees bytes: hostBytes() takes what the host wrote, deviceBytes()
// gives what the host reads. D4PrinterModel puts it behind the USB emulator;
// tests of the engine alone can call it directly. Thread-safe; no call blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

class D4Printer {
public:
    D4Printer();

    // Host to device bytes (bulk OUT).
    void hostBytes(const uint8_t* data, size_t len);
    // Device to host bytes (bulk IN); 0 when there is nothing to send.
    size_t deviceBytes(uint8_t* buf, size_t max);
    // Called (without the printer's lock) when device bytes become available.
    void setInputReady(std::function<void()> ready);

    // A power cycle (call it with a replug): partial input, pending output and
    // open channels are forgotten; knobs and records stay.
    void reset();

    // --- knobs ---
    // Credit granted for each CreditRequest (default 8); 0 withholds it.
    void setCreditPerRequest(uint16_t credit);
    // After `packets` more packets of credit in all, grant nothing (-1: no limit).
    void setCreditBudget(long packets);
    // Leave the next `count` replies to a command unanswered (-1: all).
    void dropReplies(int command, int count = -1);
    // Answer the next `count` commands of a kind with this result byte.
    void setResult(int command, uint8_t result, int count = -1);
    // Answer the mode switch with the IEEE 1284.4 fatal-error reply.
    void answerEntryWithFatalError(bool on);
    // Largest packets the device accepts, header included (default 16384 / 4102).
    void setMaxPacketSizes(uint16_t p2s, uint16_t s2p);
    // Longest bulk IN answer (default: as large as the host asks), to split packets.
    void setInChunk(size_t bytes);
    // Keep the data payload (default) or only count it.
    void setKeepData(bool keep);
    // Bytes before the mode-switch reply, in the same bulk IN answer.
    void setEntryPreamble(std::vector<uint8_t> bytes);
    // Bytes the host drains before the mode switch.
    void queueStale(std::vector<uint8_t> bytes);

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
    // Raw bytes for the host, e.g. malformed packets.
    void queueRaw(const std::vector<uint8_t>& bytes);
    // A Credit command from the device for a channel (sid 0 for a socket id nobody has).
    void sendCredit(const std::string& service, uint16_t credit);
    void sendCreditForSid(uint8_t sid, uint16_t credit);
    // An Exit command from the device.
    void sendExit();

    // --- what happened ---
    bool entered() const;              // mode switch seen
    unsigned initCount() const;
    unsigned exitCount() const;        // Exit transactions from the host
    bool rawExitSeen() const;          // the 27-byte raw exit sequence
    std::vector<int> commandLog() const;   // transport commands in arrival order
    ChannelStats channel(const std::string& service) const;
    uint8_t sidOf(const std::string& service) const;
    // Credit replies from the host to the device's Credit commands: result bytes.
    std::vector<uint8_t> creditReplies() const;
    size_t protocolErrors() const;     // packets the device could not take
    // Bytes queued for the host and not read yet.
    size_t pendingIn() const;
    void clearData();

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

    void queueMessageLocked(Channel& c, const std::vector<uint8_t>& message);

    void parseLocked();
    void transportLocked(const uint8_t* p, size_t len);
    void dataLocked(const uint8_t* p, size_t len);
    void replyLocked(uint8_t command, std::vector<uint8_t> body);
    bool takeDropLocked(int command);
    bool takeResultLocked(int command, uint8_t* result);
    void pumpLocked();
    Channel* bySidLocked(uint8_t sid);
    Channel* byNameLocked(const std::string& name);
    const Channel* byNameLocked(const std::string& name) const;
    uint16_t grantLocked(uint16_t wanted);
    void notify();

    mutable std::mutex mLock;
    std::function<void()> mInputReady;
    std::vector<uint8_t> mIn;          // host bytes not parsed yet
    std::deque<uint8_t> mOut;          // device bytes not read yet
    std::vector<Channel> mChannels;
    bool mEntered = false;
    unsigned mInits = 0;
    unsigned mExits = 0;
    bool mRawExit = false;
    std::vector<int> mCommandLog;
    std::vector<uint8_t> mCreditReplies;
    size_t mProtocolErrors = 0;

    uint16_t mCreditPerRequest = 8;
    long mCreditBudget = -1;
    std::map<int, int> mDrop;
    std::map<int, std::pair<uint8_t, int>> mResults;
    bool mFatalEntry = false;
    uint16_t mMaxP2S = 16384;
    uint16_t mMaxS2P = 4102;
    size_t mInChunk = 0;
    bool mKeepData = true;
    std::vector<uint8_t> mPreamble;
};

}  // namespace d4printer
