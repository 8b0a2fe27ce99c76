#include "d4printer/D4Printer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace d4printer {

namespace {

const char kEntryText[] = "QJV 1284.4\n@QJV\n@QJV\n";
const char kRawExitText[] = "QJV 1284.4\n@QJV     \n";

const std::vector<uint8_t> kEntryPacket = [] {
    std::vector<uint8_t> p{0x00, 0x00, 0x00, 0x1B, 0x01, 0x40};
    const size_t header = p.size();
    p.resize(header + sizeof(kEntryText) - 1);
    std::memcpy(p.data() + header, kEntryText, sizeof(kEntryText) - 1);
    return p;
}();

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
    putBe16(p, uint16_t(payload.size() + 6));
    p.push_back(credit);
    p.push_back(control);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

}  // namespace

D4Printer::D4Printer()
{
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

void D4Printer::notify()
{
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> g(mLock);
        ready = mInputReady;
    }
    if (ready)
        ready();
}

void D4Printer::hostBytes(const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> g(mLock);
    mIn.insert(mIn.end(), data, data + len);
    parseLocked();
}

size_t D4Printer::deviceBytes(uint8_t* buf, size_t max)
{
    std::lock_guard<std::mutex> g(mLock);
    size_t n = std::min(max, mOut.size());
    if (mInChunk > 0)
        n = std::min(n, mInChunk);
    std::copy(mOut.begin(), mOut.begin() + long(n), buf);
    mOut.erase(mOut.begin(), mOut.begin() + long(n));
    return n;
}

// Takes every complete packet off the front of the host's bytes.
void D4Printer::parseLocked()
{
    size_t pos = 0;
    while (mIn.size() - pos >= 6) {
        const uint8_t* p = mIn.data() + pos;
        const size_t len = be16(p + 2);
        if (len < 6) {
            ++mProtocolErrors;
            pos = mIn.size();   // the framing is lost
            break;
        }
        if (mIn.size() - pos < len) {
            // A host that died mid-packet and a new session: the mode switch
            // after a truncated packet starts over.
            auto entry = std::search(mIn.begin() + long(pos) + 1, mIn.end(), kEntryPacket.begin(), kEntryPacket.end());
            if (entry == mIn.end())
                break;
            ++mProtocolErrors;
            pos = size_t(entry - mIn.begin());
            continue;
        }
        if (p[0] == 0)
            transportLocked(p, len);
        else
            dataLocked(p, len);
        pos += len;
    }
    mIn.erase(mIn.begin(), mIn.begin() + long(pos));
    pumpLocked();
}

bool D4Printer::takeDropLocked(int command)
{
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
    std::vector<uint8_t> payload{command};
    payload.insert(payload.end(), body.begin(), body.end());
    std::vector<uint8_t> p = packet(0, 1, 0, payload);
    mOut.insert(mOut.end(), p.begin(), p.end());
}

uint16_t D4Printer::grantLocked(uint16_t wanted)
{
    if (mCreditBudget < 0)
        return wanted;
    uint16_t g = uint16_t(std::min<long>(wanted, mCreditBudget));
    mCreditBudget -= g;
    return g;
}

void D4Printer::transportLocked(const uint8_t* p, size_t len)
{
    const size_t textLen = sizeof(kEntryText) - 1;
    if (len == 6 + textLen && p[5] == 0x40 && std::memcmp(p + 6, kEntryText, textLen) == 0) {
        mCommandLog.push_back(kCmdEntry);
        // A new session: every channel starts closed.
        for (Channel& c : mChannels) {
            c.stats.open = false;
            c.hostCredit = c.deviceCredit = 0;
            c.outPackets.clear();
        }
        if (takeDropLocked(kCmdEntry))
            return;
        mEntered = true;
        mOut.insert(mOut.end(), mPreamble.begin(), mPreamble.end());
        if (mFatalEntry) {
            replyLocked(0x7F, {0x00, 0x00, 0x00});
            return;
        }
        uint8_t result = 0;
        takeResultLocked(kCmdEntry, &result);
        replyLocked(0xC5, {result});
        return;
    }
    if (len == 6 + textLen && p[5] == 0x40 && std::memcmp(p + 6, kRawExitText, textLen) == 0) {
        mRawExit = true;
        return;
    }
    if (len < 7) {
        ++mProtocolErrors;
        return;
    }
    const uint8_t command = p[6];
    mCommandLog.push_back(command);
    if (command == 0x83) {   // the host's answer to our Credit command
        mCreditReplies.push_back(len >= 8 ? p[7] : 0xFF);
        return;
    }
    if (takeDropLocked(command))
        return;
    uint8_t result = 0;
    const bool forced = takeResultLocked(command, &result);
    switch (command) {
    case kCmdInit:
        ++mInits;
        replyLocked(0x80, {result, 0x10});
        break;
    case kCmdGetSocketID: {
        std::string name(reinterpret_cast<const char*>(p + 7), len - 7);
        Channel* c = byNameLocked(name);
        if (!c && !forced)
            result = 0x0A;   // no such service
        std::vector<uint8_t> body{result, c ? c->sid : uint8_t(0)};
        body.insert(body.end(), name.begin(), name.end());
        replyLocked(0x89, body);
        break;
    }
    case kCmdOpenChannel: {
        Channel* c = len >= 17 ? bySidLocked(p[7]) : nullptr;
        if (!c && !forced)
            result = 0x0B;
        uint16_t p2s = 0, s2p = 0;
        if (c && result == 0) {
            p2s = std::min(be16(p + 9), mMaxP2S);
            s2p = std::min(be16(p + 11), mMaxS2P);
            c->stats.open = true;
            c->stats.p2sPacketSize = p2s;
            c->stats.s2pPacketSize = s2p;
            c->hostCredit = c->deviceCredit = 0;
        }
        std::vector<uint8_t> body{result, p[7], p[8]};
        putBe16(body, p2s);
        putBe16(body, s2p);
        putBe16(body, 0);
        replyLocked(0x81, body);
        break;
    }
    case kCmdCloseChannel: {
        Channel* c = len >= 10 ? bySidLocked(p[7]) : nullptr;
        if (c && result == 0) {
            c->stats.open = false;
            c->outPackets.clear();
        }
        replyLocked(0x82, {result, p[7], p[8]});
        break;
    }
    case kCmdCredit: {
        Channel* c = len >= 11 ? bySidLocked(p[7]) : nullptr;
        if (c && result == 0)
            c->deviceCredit = uint16_t(c->deviceCredit + be16(p + 9));
        replyLocked(0x83, {c || forced ? result : uint8_t(0x08), p[7], p[8]});
        break;
    }
    case kCmdCreditRequest: {
        Channel* c = len >= 13 ? bySidLocked(p[7]) : nullptr;
        uint16_t grant = 0;
        if (c && result == 0) {
            grant = grantLocked(mCreditPerRequest);
            c->hostCredit = uint16_t(c->hostCredit + grant);
        }
        std::vector<uint8_t> body{c || forced ? result : uint8_t(0x08), p[7], p[8]};
        putBe16(body, grant);
        replyLocked(0x84, body);
        break;
    }
    case kCmdExit:
        ++mExits;
        replyLocked(0x88, {result});
        break;
    default:
        ++mProtocolErrors;
        break;
    }
}

void D4Printer::dataLocked(const uint8_t* p, size_t len)
{
    Channel* c = bySidLocked(p[0]);
    if (!c || !c->stats.open) {
        ++mProtocolErrors;
        return;
    }
    ChannelStats& s = c->stats;
    if (c->hostCredit == 0)
        ++s.creditViolations;
    else
        --c->hostCredit;
    ++s.packets;
    s.largestPacket = std::max(s.largestPacket, len);
    if (mKeepData)
        s.data.insert(s.data.end(), p + 6, p + len);
    if (c->responder)
        c->arriving.insert(c->arriving.end(), p + 6, p + len);
    if (p[5] & 1) {
        ++s.messages;
        s.messageEnds.push_back(s.data.size());
        if (c->responder) {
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
    for (Channel& c : mChannels) {
        while (c.stats.open && c.deviceCredit > 0 && !c.outPackets.empty()) {
            const Channel::OutPacket& out = c.outPackets.front();
            std::vector<uint8_t> p = packet(c.sid, 0, out.endOfMessage ? 1 : 0, out.payload);
            mOut.insert(mOut.end(), p.begin(), p.end());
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

void D4Printer::reset()
{
    std::lock_guard<std::mutex> g(mLock);
    mIn.clear();
    mOut.clear();
    for (Channel& c : mChannels) {
        c.stats.open = false;
        c.hostCredit = c.deviceCredit = 0;
        c.outPackets.clear();
        c.arriving.clear();
    }
}

void D4Printer::setCreditPerRequest(uint16_t credit)
{
    std::lock_guard<std::mutex> g(mLock);
    mCreditPerRequest = credit;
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

void D4Printer::setInChunk(size_t bytes)
{
    std::lock_guard<std::mutex> g(mLock);
    mInChunk = bytes;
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

// A message goes out in packets of the channel's negotiated size, the last
// one carrying end of message.
void D4Printer::queueMessage(const std::string& service, const std::vector<uint8_t>& message)
{
    {
        std::lock_guard<std::mutex> g(mLock);
        Channel* c = byNameLocked(service);
        if (!c)
            return;
        queueMessageLocked(*c, message);
        pumpLocked();
    }
    notify();
}

void D4Printer::queueMessageLocked(Channel& c, const std::vector<uint8_t>& message)
{
    const size_t room = c.stats.s2pPacketSize > 6 ? c.stats.s2pPacketSize - 6u : mMaxS2P - 6u;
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
        mOut.insert(mOut.end(), bytes.begin(), bytes.end());
    }
    notify();
}

void D4Printer::sendCredit(const std::string& service, uint16_t credit)
{
    uint8_t sid = sidOf(service);
    sendCreditForSid(sid, credit);
}

void D4Printer::sendCreditForSid(uint8_t sid, uint16_t credit)
{
    std::vector<uint8_t> body{0x03, sid, sid};
    putBe16(body, credit);
    queueRaw(packet(0, 0, 0, body));
}

void D4Printer::sendExit()
{
    queueRaw(packet(0, 0, 0, {0x08}));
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

std::vector<int> D4Printer::commandLog() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mCommandLog;
}

ChannelStats D4Printer::channel(const std::string& service) const
{
    std::lock_guard<std::mutex> g(mLock);
    const Channel* c = byNameLocked(service);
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

size_t D4Printer::protocolErrors() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mProtocolErrors;
}

size_t D4Printer::pendingIn() const
{
    std::lock_guard<std::mutex> g(mLock);
    return mOut.size();
}

void D4Printer::clearData()
{
    std::lock_guard<std::mutex> g(mLock);
    for (Channel& c : mChannels) {
        c.stats.data.clear();
        c.stats.messageEnds.clear();
        c.stats.packets = c.stats.messages = 0;
    }
}

}  // namespace d4printer
