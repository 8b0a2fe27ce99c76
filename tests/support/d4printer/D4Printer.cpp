/*
 * Simulates a printer that speaks a packet protocol to a host. hostWrite appends the host's bytes
 * to mIn, and parseLocked consumes them in the current mode (Raw, D4 or VRD4) until no step makes
 * progress. Replies and channel data go onto mOut, which hostRead drains. In D4 mode, transport
 * packets on socket 0 carry commands that open, close and credit three named channels, and data
 * packets on other sockets are checked against the negotiated sizes and credit; each deviation is
 * appended to mViolations. Tests set knobs under mLock and read records back through const
 * getters, and notify wakes the input-ready callback and any waiters after a change.
 */
#include "d4printer/D4Printer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace d4printer {

namespace {

using packetdevice::Magic;

// Every packet starts with six bytes: PSID, SSID, a big-endian length that includes the header,
// credit, and control.
constexpr size_t kHeader = 6;
// A longer transport packet is recorded as a violation but is still processed.
constexpr size_t kLargestTransportPacket = 256;

// Big-endian read: the bytes 0x01 0x02 give 258.
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

void putBe16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x & 0xFF));
}

// A packet: header (PSID = SSID = sid, length, credit, control) and payload.
std::vector<uint8_t> packet(uint8_t sid, uint8_t credit, uint8_t control, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p{sid, sid};
    // The length counts the header, so a 2-byte payload gives 8.
    putBe16(p, uint16_t(payload.size() + kHeader));
    p.push_back(credit);
    p.push_back(control);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Whether a host command has its length; GetSocketID carries a name of 1
// to 40 characters, unknown commands are judged elsewhere.
bool lengthFits(uint8_t command, size_t len)
{
    // These are whole packet lengths, header included. GetSocketID's 8 to 47 is therefore 6 header
    // bytes, 1 command byte, and 1 to 40 name bytes.
    switch (command) {
    case kCmdInit: return len == 8;
    case kCmdOpenChannel: return len == 17;
    case kCmdCloseChannel: return len == 10;
    case kCmdCredit: return len == 11;
    case kCmdCreditRequest: return len == 13;
    case kCmdExit: return len == 7;
    case kCmdGetSocketID: return len >= 8 && len <= 47;
    case 0x83: return len == 10;   // the host's answer to a device Credit command
    default: return true;
    }
}

std::string hex(unsigned x)
{
    // Only the low byte is printed, as two uppercase digits: 0x2A gives "2A".
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[(x >> 4) & 15], digits[x & 15]};
}

}  // namespace

D4Printer::D4Printer()
{
    // The channels start in this fixed order; setSocketId can change their sids later.
    for (auto [name, sid] : {std::pair<const char*, uint8_t>{"ZORVA-CTRL", 0x02}, {"ZORVA-XCTRL", 0x21},
                             {"ZORVA-DATA", 0x40}}) {
        Channel c;
        c.name = name;
        c.sid = sid;
        mChannels.push_back(std::move(c));
    }
}

void D4Printer::setInputReady(std::function<void()> ready)
{
    std::lock_guard<std::mutex> g(mLock);
    mInputReady = std::move(ready);
}

// The callback is copied under the lock and called after the lock is released, so the callback can
// call back into the printer, for example hostRead, without deadlocking on mLock.
void D4Printer::notify()
{
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> g(mLock);
        ready = mInputReady;
    }
    if (ready)
        ready();
    mChanged.notify();
}

bool D4Printer::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    return mChanged.waitFor(done, timeout);
}

// A failure knob in force wins: nothing is appended and *taken stays 0. Otherwise all len bytes
// are appended and parsed at once, so *taken equals len. notify runs in both cases.
int D4Printer::hostWrite(const uint8_t* data, size_t len, size_t* taken)
{
    int code = 0;
    *taken = 0;
    {
        std::lock_guard<std::mutex> g(mLock);
        if (!takeFailureLocked(Direction::Out, &code)) {
            mIn.insert(mIn.end(), data, data + len);
            parseLocked();
            *taken = len;
            if (len > 0)
                countTransferLocked(Direction::Out);
        }
    }
    notify();
    return code;
}

// A failure leaves *got at 0. Otherwise as many queued device bytes as fit in cap are taken. Only
// nonempty reads count towards a silence countdown.
int D4Printer::hostRead(uint8_t* buf, size_t cap, size_t* got)
{
    int code = 0;
    {
        std::lock_guard<std::mutex> g(mLock);
        *got = 0;
        if (!takeFailureLocked(Direction::In, &code)) {
            *got = mOut.take(buf, cap);
            if (*got > 0)
                countTransferLocked(Direction::In);
        }
    }
    // Only waiters are woken here. The input-ready callback is not called, because a read adds no
    // device bytes.
    mChanged.notify();
    return code;
}

void D4Printer::hostBytes(const uint8_t* data, size_t len)
{
    size_t taken = 0;
    hostWrite(data, len, &taken);
}

size_t D4Printer::deviceBytes(uint8_t* buf, size_t max)
{
    size_t got = 0;
    hostRead(buf, max, &got);
    return got;
}

// A failure knob in force: the transfer fails with its code, or moves
// nothing when the code is 0.
bool D4Printer::takeFailureLocked(Direction dir, int* code)
{
    // A count of 0 means the knob is used up. Each failed transfer decrements the count, so
    // failNext(dir, code, 2) fails two transfers and then lets transfers through normally.
    auto it = mFailures.find(dir);
    if (it == mFailures.end() || it->second.second == 0)
        return false;
    --it->second.second;
    *code = it->second.first;
    return true;
}

// An armed countdown is decremented by each counted transfer and turns silence on when it reaches
// 0. silent() then reports it until wake or reset clears the state.
void D4Printer::countTransferLocked(Direction dir)
{
    Silence& s = mSilence[dir];
    if (!s.armed)
        return;
    if (s.after > 0)
        --s.after;
    if (s.after == 0) {
        s.armed = false;
        s.on = true;
    }
}

// A mode switch returns true, so the bytes after the switch are parsed in the new mode within the
// same call. pumpLocked then sends whatever data packets the current credit allows.
void D4Printer::parseLocked()
{
    for (;;) {
        bool more = false;
        switch (mMode) {
        case Mode::Raw: more = parseRawLocked(); break;
        case Mode::D4: more = parseD4Locked(); break;
        case Mode::VRD4: more = parseVRD4Locked(); break;
        }
        if (!more)
            break;
    }
    pumpLocked();
}

// RAW: print data up to a mode-switch sequence; a possible start of one
// waits for more bytes.
bool D4Printer::parseRawLocked()
{
    const packetdevice::RawScan scan = packetdevice::scanRaw(mIn.data(), mIn.size());
    // Only the bytes before any switch sequence count as print data. Bytes held back as a possible
    // sequence start stay in mIn.
    mRawBytes += scan.dataEnd;
    if (mKeepData)
        mRawData.insert(mRawData.end(), mIn.begin(), mIn.begin() + long(scan.dataEnd));
    if (scan.magic == Magic::None) {
        mIn.erase(mIn.begin(), mIn.begin() + long(scan.dataEnd));
        return false;
    }
    // The data and the sequence are removed together before the mode changes.
    mIn.erase(mIn.begin(), mIn.begin() + long(scan.dataEnd + packetdevice::kMagicSize));
    switchModeLocked(scan.magic);
    return true;
}

// The other packet variant: counted, until the next sequence that starts a
// host write.
bool D4Printer::parseVRD4Locked()
{
    // A sequence is looked for only at the front of mIn. Because mIn is emptied each time, the
    // front is the start of a host write, and a sequence further in is counted as data.
    const Magic magic = packetdevice::matchMagic(mIn.data(), mIn.size());
    if (magic != Magic::None) {
        mIn.erase(mIn.begin(), mIn.begin() + long(packetdevice::kMagicSize));
        switchModeLocked(magic);
        return true;
    }
    mVRD4Bytes += mIn.size();
    mIn.clear();
    return false;
}

// D4: every complete packet off the front of the host's bytes, the mode
// switch sequences first.
bool D4Printer::parseD4Locked()
{
    if (mIn.size() < kHeader)
        return false;
    const Magic magic = packetdevice::matchMagic(mIn.data(), mIn.size());
    if (magic != Magic::None) {
        mIn.erase(mIn.begin(), mIn.begin() + long(packetdevice::kMagicSize));
        switchModeLocked(magic);
        return true;
    }
    const uint8_t* p = mIn.data();
    const size_t len = be16(p + 2);
    // A length below six cannot move the parser forward, so everything buffered is dropped.
    if (len < kHeader) {
        violationLocked("packet length " + std::to_string(len) + " below the header");
        mIn.clear();   // the framing is lost
        return false;
    }
    if (mIn.size() < len) {
        // A host that died mid-packet and a new session: the mode switch
        // after a truncated packet starts over.
        const std::vector<uint8_t> entry = packetdevice::magicBytes(Magic::D4Entry);
        // The search starts after the first byte so that the packet's own start is not found.
        // Bytes before the entry are discarded, and the next pass matches the entry at the front.
        auto at = std::search(mIn.begin() + 1, mIn.end(), entry.begin(), entry.end());
        if (at == mIn.end())
            return false;
        violationLocked("truncated packet");
        mIn.erase(mIn.begin(), at);
        return true;
    }
    // PSID 0 is the transport socket; any other PSID carries channel data.
    if (p[0] == 0)
        transportLocked(p, len);
    else
        dataLocked(p, len);
    mIn.erase(mIn.begin(), mIn.begin() + long(len));
    return true;
}

void D4Printer::switchModeLocked(Magic magic)
{
    // Every switch closes all channels, including a repeated D4 entry.
    resetChannelsLocked();
    switch (magic) {
    case Magic::RawExit:
        mRawExit = true;
        mMode = Mode::Raw;
        return;
    case Magic::VRD4Entry:
        mMode = Mode::VRD4;
        return;
    case Magic::None:
        return;
    case Magic::D4Entry:
        break;
    }
    mMode = Mode::D4;
    // The entry is recorded like a host packet, with credit 1 and control 0x40, so tests see it in
    // the command log and in hostPackets.
    mCommandLog.push_back(kCmdEntry);
    HostPacket rec;
    rec.length = uint16_t(packetdevice::kMagicSize);
    rec.credit = 1;
    rec.control = 0x40;
    rec.command = kCmdEntry;
    rec.raw = packetdevice::magicBytes(magic);
    mHostPackets.push_back(std::move(rec));
    // A dropped entry sends no reply and leaves mEntered unchanged.
    if (takeDropLocked(kCmdEntry))
        return;
    mEntered = true;
    // The reply ends its transfer: the host looks for it in the last bytes
    // it received.
    std::vector<uint8_t> unit = mPreamble;
    std::vector<uint8_t> reply;
    // With the fatal knob set, a 0x7F error packet replaces the 0xC5 reply. Otherwise the result
    // byte is 0 unless setResult forces one.
    if (mFatalEntry) {
        reply = packet(0, 1, 0, {0x7F, 0x00, 0x00, 0x00});
    } else {
        uint8_t result = 0;
        takeResultLocked(kCmdEntry, &result);
        reply = packet(0, 1, 0, {0xC5, result});
    }
    unit.insert(unit.end(), reply.begin(), reply.end());
    mOut.push(std::move(unit), true);
}

void D4Printer::resetChannelsLocked()
{
    for (Channel& c : mChannels) {
        c.stats.open = false;
        // Open state, both credits, queued packets and any partial message are cleared. Counters
        // and recorded data are kept.
        c.hostCredit = c.deviceCredit = 0;
        c.outPackets.clear();
        c.arriving.clear();
    }
}

void D4Printer::violationLocked(std::string what)
{
    mViolations.push_back(std::move(what));
}

bool D4Printer::takeDropLocked(int command)
{
    // A negative count drops every time, a positive count drops that many times, and 0 turns
    // dropping off. takeResultLocked uses the same rule.
    auto it = mDrop.find(command);
    if (it == mDrop.end() || it->second == 0)
        return false;
    if (it->second > 0)
        --it->second;
    return true;
}

bool D4Printer::takeResultLocked(int command, uint8_t* result)
{
    auto it = mResults.find(command);
    if (it == mResults.end() || it->second.second == 0)
        return false;
    if (it->second.second > 0)
        --it->second.second;
    *result = it->second.first;
    return true;
}

// A transport reply: one credit back to the host with every reply, so the
// host's transport credit never runs dry.
void D4Printer::replyLocked(uint8_t command, std::vector<uint8_t> body)
{
    // Stripping the top bit maps the reply code to the host command it answers, so 0x89 gives
    // 0x09. Preface and hold knobs are keyed by that number.
    const int asked = command & 0x7F;
    auto preface = mPrefaces.find(asked);
    if (preface != mPrefaces.end()) {
        for (const Preface& p : preface->second)
            mOut.push(p.empty ? packet(0, 0, 0, {}) : creditCommandLocked(p.sid, p.credit));
        mPrefaces.erase(preface);
    }
    std::vector<uint8_t> payload{command};
    payload.insert(payload.end(), body.begin(), body.end());
    std::vector<uint8_t> reply = packet(0, mReplyCredit, 0, payload);
    auto hold = mHold.find(asked);
    // Only a positive count holds a reply. Held replies wait in mHeld until releaseHeldReplies
    // pushes them in order.
    if (hold != mHold.end() && hold->second > 0) {
        --hold->second;
        mHeld.push_back(std::move(reply));
        return;
    }
    mOut.push(std::move(reply));
}

// A Credit command of the device; the host may send that many more packets
// on the channel (unless it refuses the grant; a test that provokes that knows).
std::vector<uint8_t> D4Printer::creditCommandLocked(uint8_t sid, uint16_t credit)
{
    // The body is the command, the sid twice, and the credit as a big-endian value.
    std::vector<uint8_t> body{kCmdCredit, sid, sid};
    putBe16(body, credit);
    if (Channel* c = bySidLocked(sid))
        c->hostCredit = uint16_t(std::min<unsigned>(c->hostCredit + credit, 0xFFFF));
    return packet(0, 0, 0, body);
}

uint16_t D4Printer::grantLocked(uint16_t wanted)
{
    // Pending grant-nothing requests are served first with 0. After that, a negative budget means
    // unlimited; otherwise the grant is the smaller of wanted and what is left. With a budget of 3
    // and 5 wanted, the first grant is 3 and the next is 0.
    if (mGrantNothing > 0) {
        --mGrantNothing;
        return 0;
    }
    if (mCreditBudget < 0)
        return wanted;
    uint16_t g = uint16_t(std::min<long>(wanted, mCreditBudget));
    mCreditBudget -= g;
    return g;
}

void D4Printer::transportLocked(const uint8_t* p, size_t len)
{
    // The command field is -1 when there is no command byte, and the whole packet is copied into
    // raw.
    HostPacket rec{p[0], p[1], uint16_t(len), p[4], p[5], len > kHeader ? p[6] : -1,
                   std::vector<uint8_t>(p, p + len)};
    mHostPackets.push_back(rec);
    // These violations are recorded without stopping processing; only a missing command ends it
    // here.
    if (p[1] != 0)
        violationLocked("transport packet with SSID " + hex(p[1]));
    if (len > kLargestTransportPacket)
        violationLocked("transport packet of " + std::to_string(len) + " bytes");
    if (len <= kHeader) {
        violationLocked("transport packet without a command");
        return;
    }
    const uint8_t command = p[6];
    mCommandLog.push_back(command);
    // A command of the wrong length is logged but gets no reply and changes no state.
    if (!lengthFits(command, len)) {
        violationLocked("command " + hex(command) + " of " + std::to_string(len) + " bytes");
        return;
    }
    if (command == 0x83) {   // the host's answer to our Credit command
        // The byte after the command is kept as the host's result.
        mCreditReplies.push_back(p[7]);
        return;
    }
    // Drops are checked before forced results, so a dropped command does not consume a forced
    // result.
    if (takeDropLocked(command))
        return;
    uint8_t result = 0;
    // A forced result replaces 0 and also suppresses the default error codes for an unknown
    // service or channel.
    const bool forced = takeResultLocked(command, &result);
    switch (command) {
    case kCmdInit:
        ++mInits;
        // Init closes every channel as well as replying.
        resetChannelsLocked();
        replyLocked(0x80, {result, 0x10});
        break;
    case kCmdGetSocketID: {
        // The name is every byte after the command, with no terminator.
        std::string name(reinterpret_cast<const char*>(p + 7), len - 7);
        Channel* c = byNameLocked(name);
        if (!c && !forced)
            result = 0x0A;   // no such service
        // An unknown name answers with sid 0. A wrong-sid knob overrides the sid once and is then
        // erased.
        uint8_t sid = c ? c->sid : uint8_t(0);
        auto wrong = mWrongSid.find(name);
        if (wrong != mWrongSid.end()) {
            sid = wrong->second;
            mWrongSid.erase(wrong);
        }
        std::vector<uint8_t> body{result, sid};
        body.insert(body.end(), name.begin(), name.end());
        replyLocked(0x89, body);
        break;
    }
    case kCmdOpenChannel: {
        Channel* c = bySidLocked(p[7]);
        if (!c && !forced)
            result = 0x0B;
        uint16_t p2s = 0, s2p = 0;
        if (c && result == 0) {
            // A fixed size wins if set. Otherwise the smaller of the host's request (bytes 9-10
            // for P2S, 11-12 for S2P) and the maximum is used: a request of 512 with a maximum of
            // 256 gives 256.
            p2s = mNegotiatedP2S ? mNegotiatedP2S : std::min(be16(p + 9), mMaxP2S);
            s2p = mNegotiatedS2P ? mNegotiatedS2P : std::min(be16(p + 11), mMaxS2P);
            c->stats.open = true;
            c->stats.p2sPacketSize = p2s;
            c->stats.s2pPacketSize = s2p;
            // The host starts with mOpenChannelCredit packets. The device has no credit until the
            // host sends Credit.
            c->hostCredit = mOpenChannelCredit;
            c->deviceCredit = 0;
            c->arriving.clear();
        }
        std::vector<uint8_t> body{result, p[7], p[8]};
        putBe16(body, p2s);
        putBe16(body, s2p);
        putBe16(body, c && result == 0 ? mOpenChannelCredit : 0);
        replyLocked(0x81, body);
        break;
    }
    case kCmdCloseChannel: {
        Channel* c = bySidLocked(p[7]);
        if (!forced && (!c || !c->stats.open))
            result = 0x08;   // no such channel open
        // A forced 0 for an unknown channel makes the reply report success, but nothing changes
        // because there is no channel.
        if (c && result == 0) {
            c->stats.open = false;
            c->hostCredit = c->deviceCredit = 0;
            c->outPackets.clear();
            c->arriving.clear();
        }
        replyLocked(0x82, {result, p[7], p[8]});
        break;
    }
    case kCmdCredit: {
        Channel* c = bySidLocked(p[7]);
        if (!forced && (!c || !c->stats.open))
            result = 0x08;
        if (c && result == 0)
            c->deviceCredit = uint16_t(c->deviceCredit + be16(p + 9));
        replyLocked(0x83, {result, p[7], p[8]});
        break;
    }
    case kCmdCreditRequest: {
        Channel* c = bySidLocked(p[7]);
        if (!forced && (!c || !c->stats.open))
            result = 0x08;
        uint16_t grant = 0;
        if (c && result == 0) {
            // The grant adds to host credit with the same 16-bit wrap.
            grant = grantLocked(mCreditPerRequest);
            c->hostCredit = uint16_t(c->hostCredit + grant);
        }
        std::vector<uint8_t> body{result, p[7], p[8]};
        putBe16(body, grant);
        replyLocked(0x84, body);
        break;
    }
    case kCmdExit:
        ++mExits;
        replyLocked(0x88, {result});
        // Only a successful Exit returns to Raw and closes the channels.
        if (result == 0) {
            resetChannelsLocked();
            mMode = Mode::Raw;
        }
        break;
    default:
        violationLocked("unknown command " + hex(command));
        break;
    }
}

void D4Printer::dataLocked(const uint8_t* p, size_t len)
{
    // Data packets are recorded with command -1 and only their header bytes.
    mHostPackets.push_back(HostPacket{p[0], p[1], uint16_t(len), p[4], p[5], -1, std::vector<uint8_t>(p, p + kHeader)});
    if (p[0] != p[1])
        violationLocked("data packet with PSID " + hex(p[0]) + " and SSID " + hex(p[1]));
    Channel* c = bySidLocked(p[0]);
    if (!c || !c->stats.open) {
        violationLocked("data packet on socket " + hex(p[0]) + ", which is not open");
        return;
    }
    ChannelStats& s = c->stats;
    // The length includes the header and is compared with the negotiated P2S size.
    if (len > s.p2sPacketSize)
        violationLocked("packet of " + std::to_string(len) + " bytes on " + c->name + ", negotiated " +
                        std::to_string(s.p2sPacketSize));
    // Bit 0 of the control byte marks end of message.
    const bool endOfMessage = p[5] & 1;
    // The engine fills every packet of a write but the last, which ends the message.
    if (!endOfMessage && len < s.p2sPacketSize)
        violationLocked("short packet without end of message on " + c->name);
    // A packet sent without credit is still accepted; it is only counted and reported.
    if (c->hostCredit == 0) {
        ++s.creditViolations;
        violationLocked("data packet without credit on " + c->name);
    } else {
        --c->hostCredit;
    }
    // The packet's credit byte adds to the device's allowance on the channel.
    c->deviceCredit = uint16_t(c->deviceCredit + p[4]);   // a piggy-backed grant
    ++s.packets;
    s.largestPacket = std::max(s.largestPacket, len);
    if (mKeepData)
        s.data.insert(s.data.end(), p + kHeader, p + len);
    if (c->responder)
        c->arriving.insert(c->arriving.end(), p + kHeader, p + len);
    if (endOfMessage) {
        ++s.messages;
        // The end offset is measured in the kept data, so with mKeepData off it does not advance.
        s.messageEnds.push_back(s.data.size());
        if (c->responder) {
            // The responder gets the whole message. Its reply is queued and goes out in the
            // pumpLocked at the end of parseLocked if credit allows.
            const std::vector<uint8_t> reply = c->responder(c->arriving);
            c->arriving.clear();
            if (!reply.empty())
                queueMessageLocked(*c, reply);
        }
    }
}

// Sends waiting data packets while the host has granted credit for them.
void D4Printer::pumpLocked()
{
    // Outside D4 nothing is sent, and packets stay queued.
    if (mMode != Mode::D4)
        return;
    for (Channel& c : mChannels) {
        while (c.stats.open && c.deviceCredit > 0 && !c.outPackets.empty()) {
            const Channel::OutPacket& out = c.outPackets.front();
            // Each data packet carries mDataPacketCredit, which is added to the host's allowance
            // with the 0xFFFF clamp, and it uses up one device credit.
            mOut.push(packet(c.sid, mDataPacketCredit, out.endOfMessage ? 1 : 0, out.payload));
            c.hostCredit = uint16_t(std::min<unsigned>(c.hostCredit + mDataPacketCredit, 0xFFFF));
            c.outPackets.pop_front();
            --c.deviceCredit;
        }
    }
}

D4Printer::Channel* D4Printer::bySidLocked(uint8_t sid)
{
    for (Channel& c : mChannels)
        if (c.sid == sid)
            return &c;
    return nullptr;
}

D4Printer::Channel* D4Printer::byNameLocked(const std::string& name)
{
    for (Channel& c : mChannels)
        if (c.name == name)
            return &c;
    return nullptr;
}

const D4Printer::Channel* D4Printer::byNameLocked(const std::string& name) const
{
    for (const Channel& c : mChannels)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Buffers, mode, silence and channel state are cleared. Knobs, counters and records are kept.
void D4Printer::reset()
{
    std::lock_guard<std::mutex> g(mLock);
    mIn.clear();
    mOut.clear();
    mMode = Mode::Raw;
    mSilence.clear();
    resetChannelsLocked();
}

void D4Printer::setCreditPerRequest(uint16_t credit)
{
    std::lock_guard<std::mutex> g(mLock);
    mCreditPerRequest = credit;
}

void D4Printer::grantNothingFor(unsigned requests)
{
    std::lock_guard<std::mutex> g(mLock);
    mGrantNothing = requests;
}

void D4Printer::setCreditBudget(long packets)
{
    std::lock_guard<std::mutex> g(mLock);
    mCreditBudget = packets;
}

void D4Printer::dropReplies(int command, int count)
{
    std::lock_guard<std::mutex> g(mLock);
    mDrop[command] = count;
}

void D4Printer::setResult(int command, uint8_t result, int count)
{
    std::lock_guard<std::mutex> g(mLock);
    mResults[command] = {result, count};
}

void D4Printer::answerEntryWithFatalError(bool on)
{
    std::lock_guard<std::mutex> g(mLock);
    mFatalEntry = on;
}

void D4Printer::setMaxPacketSizes(uint16_t p2s, uint16_t s2p)
{
    std::lock_guard<std::mutex> g(mLock);
    mMaxP2S = p2s;
    mMaxS2P = s2p;
}

void D4Printer::setNegotiatedSizes(uint16_t p2s, uint16_t s2p)
{
    std::lock_guard<std::mutex> g(mLock);
    mNegotiatedP2S = p2s;
    mNegotiatedS2P = s2p;
}

void D4Printer::setOpenChannelCredit(uint16_t credit)
{
    std::lock_guard<std::mutex> g(mLock);
    mOpenChannelCredit = credit;
}

void D4Printer::setReplyCredit(uint8_t credit)
{
    std::lock_guard<std::mutex> g(mLock);
    mReplyCredit = credit;
}

void D4Printer::setDataPacketCredit(uint8_t credit)
{
    std::lock_guard<std::mutex> g(mLock);
    mDataPacketCredit = credit;
}

void D4Printer::setSocketId(const std::string& service, uint8_t sid)
{
    std::lock_guard<std::mutex> g(mLock);
    if (Channel* c = byNameLocked(service))
        c->sid = sid;
}

void D4Printer::giveWrongSocketId(const std::string& service, uint8_t sid)
{
    std::lock_guard<std::mutex> g(mLock);
    mWrongSid[service] = sid;
}

void D4Printer::creditBeforeReply(int command, const std::string& service, uint16_t credit)
{
    std::lock_guard<std::mutex> g(mLock);
    const Channel* c = byNameLocked(service);
    // An unknown service gives sid 0.
    mPrefaces[command].push_back(Preface{false, c ? c->sid : uint8_t(0), credit});
}

void D4Printer::emptyPacketBeforeReply(int command)
{
    std::lock_guard<std::mutex> g(mLock);
    mPrefaces[command].push_back(Preface{true, 0, 0});
}

void D4Printer::holdReplies(int command, int count)
{
    std::lock_guard<std::mutex> g(mLock);
    mHold[command] = count;
}

void D4Printer::releaseHeldReplies()
{
    {
        std::lock_guard<std::mutex> g(mLock);
        // Held replies are released in the order they were held.
        for (std::vector<uint8_t>& reply : mHeld)
            mOut.push(std::move(reply));
        mHeld.clear();
    }
    notify();
}

void D4Printer::setInChunk(size_t bytes)
{
    std::lock_guard<std::mutex> g(mLock);
    mOut.setSplit(bytes);
}

void D4Printer::setCoalesce(bool on)
{
    std::lock_guard<std::mutex> g(mLock);
    mOut.setCoalesce(on);
}

void D4Printer::setKeepData(bool keep)
{
    std::lock_guard<std::mutex> g(mLock);
    mKeepData = keep;
}

void D4Printer::setEntryPreamble(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> g(mLock);
    mPreamble = std::move(bytes);
}

void D4Printer::queueStale(std::vector<uint8_t> bytes)
{
    queueRaw(bytes);
}

void D4Printer::failNext(Direction dir, int code, unsigned count)
{
    std::lock_guard<std::mutex> g(mLock);
    mFailures[dir] = {code, count};
}

void D4Printer::silenceAfter(Direction dir, size_t transfers)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        // Silence is stored as armed, countdown, on. Zero transfers silences at once; 3 silences
        // after the third counted transfer.
        mSilence[dir] = Silence{transfers > 0, transfers, transfers == 0};
    }
    notify();
}

void D4Printer::wake()
{
    {
        std::lock_guard<std::mutex> g(mLock);
        // Silence is cleared for both directions.
        mSilence.clear();
    }
    notify();
}

bool D4Printer::silent(Direction dir) const
{
    std::lock_guard<std::mutex> g(mLock);
    auto it = mSilence.find(dir);
    return it != mSilence.end() && it->second.on;
}

// A message goes out in packets of the channel's negotiated size, the last
// one carrying end of message.
void D4Printer::queueMessage(const std::string& service, const std::vector<uint8_t>& message)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        Channel* c = byNameLocked(service);
        if (!c)
            return;
        // Packets are queued, then as many as the current credit allows are sent at once.
        queueMessageLocked(*c, message);
        pumpLocked();
    }
    notify();
}

void D4Printer::queueMessageLocked(Channel& c, const std::vector<uint8_t>& message)
{
    // room is the payload per packet: the negotiated S2P size minus the header, or mMaxS2P minus
    // the header if no size above six is set. With S2P 64, a 100-byte message becomes packets of
    // 58 and 42 bytes, and only the second carries end of message. The do-while gives an empty
    // message one empty packet marked end of message.
    const size_t room = c.stats.s2pPacketSize > kHeader ? c.stats.s2pPacketSize - kHeader : mMaxS2P - kHeader;
    size_t pos = 0;
    do {
        const size_t n = std::min(room, message.size() - pos);
        Channel::OutPacket out;
        out.payload.assign(message.begin() + long(pos), message.begin() + long(pos + n));
        pos += n;
        out.endOfMessage = pos == message.size();
        c.outPackets.push_back(std::move(out));
    } while (pos < message.size());
}

void D4Printer::setResponder(const std::string& service, Responder responder)
{
    std::lock_guard<std::mutex> g(mLock);
    Channel* c = byNameLocked(service);
    if (!c)
        return;
    c->responder = std::move(responder);
    // Any partial message collected for an earlier responder is discarded.
    c->arriving.clear();
}

void D4Printer::queuePacket(const std::string& service, const std::vector<uint8_t>& payload, bool endOfMessage)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        Channel* c = byNameLocked(service);
        if (!c)
            return;
        c->outPackets.push_back(Channel::OutPacket{payload, endOfMessage});
        pumpLocked();
    }
    notify();
}

void D4Printer::queueRaw(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        mOut.push(bytes);
    }
    notify();
}

void D4Printer::sendCredit(const std::string& service, uint16_t credit)
{
    // An unknown service sends credit for sid 0.
    sendCreditForSid(sidOf(service), credit);
}

void D4Printer::sendCreditForSid(uint8_t sid, uint16_t credit)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        mOut.push(creditCommandLocked(sid, credit));
    }
    notify();
}

void D4Printer::sendCreditRequest(const std::string& service)
{
    const uint8_t sid = sidOf(service);
    queueRaw(packet(0, 0, 0, {kCmdCreditRequest, sid, sid, 0xFF, 0xFF, 0xFF, 0xFF}));
}

void D4Printer::sendExit()
{
    queueRaw(packet(0, 0, 0, {kCmdExit}));
}

void D4Printer::sendError(const std::string& service, uint8_t error)
{
    const uint8_t sid = sidOf(service);
    // The same 0x7F command byte as the fatal entry answer, followed by the sid twice and the
    // error code.
    queueRaw(packet(0, 0, 0, {0x7F, sid, sid, error}));
}

Mode D4Printer::mode() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mMode;
}

bool D4Printer::entered() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mEntered;
}

unsigned D4Printer::initCount() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mInits;
}

unsigned D4Printer::exitCount() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mExits;
}

bool D4Printer::rawExitSeen() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mRawExit;
}

std::vector<uint8_t> D4Printer::rawData() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mRawData;
}

size_t D4Printer::rawBytes() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mRawBytes;
}

size_t D4Printer::vrd4Bytes() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mVRD4Bytes;
}

std::vector<int> D4Printer::commandLog() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mCommandLog;
}

std::vector<HostPacket> D4Printer::hostPackets() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mHostPackets;
}

ChannelStats D4Printer::channel(const std::string& service) const
{
    std::lock_guard<std::mutex> g(mLock);
    const Channel* c = byNameLocked(service);
    // An unknown service gives default stats.
    return c ? c->stats : ChannelStats{};
}

uint8_t D4Printer::sidOf(const std::string& service) const
{
    std::lock_guard<std::mutex> g(mLock);
    const Channel* c = byNameLocked(service);
    return c ? c->sid : 0;
}

std::vector<uint8_t> D4Printer::creditReplies() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mCreditReplies;
}

std::vector<std::string> D4Printer::violations() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mViolations;
}

size_t D4Printer::protocolErrors() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mViolations.size();
}

size_t D4Printer::pendingIn() const
{
    std::lock_guard<std::mutex> g(mLock);
    // The count covers device bytes still queued for hostRead.
    return mOut.bytes();
}

void D4Printer::clearData()
{
    std::lock_guard<std::mutex> g(mLock);
    // Data, message ends and packet and message counts are cleared. largestPacket,
    // creditViolations, violations and the command log are kept.
    for (Channel& c : mChannels) {
        c.stats.data.clear();
        c.stats.messageEnds.clear();
        c.stats.packets = c.stats.messages = 0;
    }
    mRawData.clear();
    mHostPackets.clear();
}

}  // namespace d4printer
