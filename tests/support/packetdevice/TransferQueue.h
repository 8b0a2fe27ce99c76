// What a device has for the host, as bulk IN transfers. By default each
// queued unit (a packet, a reply, a status report) is a transfer of its own;
// knobs coalesce several units into one transfer or split them across
// transfers, as real devices do now and then. Not thread-safe: the owning
// printer's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace packetdevice {

class TransferQueue {
public:
    // A unit marked `alone` shares its transfer with no other unit.
    void push(std::vector<uint8_t> unit, bool alone = false);
    // The next transfer, at most `cap` bytes; 0 when nothing is queued. A
    // unit longer than the transfer goes on in the next one.
    size_t take(uint8_t* buf, size_t cap);

    // Join queued units into one transfer (up to its capacity).
    void setCoalesce(bool on) { mCoalesce = on; }
    // At most `bytes` per transfer (0: no limit).
    void setSplit(size_t bytes) { mSplit = bytes; }

    size_t units() const { return mUnits.size(); }
    size_t bytes() const;
    void clear() { mUnits.clear(); }

private:
    struct Unit {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        bool alone = false;
    };
    std::deque<Unit> mUnits;
    bool mCoalesce = false;
    size_t mSplit = 0;
};

}  // namespace packetdevice
