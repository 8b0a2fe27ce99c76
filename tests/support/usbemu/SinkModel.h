// The simple device model: records what arrives on bulk OUT and answers bulk
// IN from a queue that the test fills (or, in echo mode, from the OUT data).
#pragma once

#include "usbemu/DeviceModel.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace usbemu {

class SinkModel : public DeviceModel {
public:
    // keepData false only counts the bytes (for long benchmark streams).
    explicit SinkModel(bool keepData = true);

    void bulkOut(uint8_t ep, const uint8_t* data, size_t len) override;
    size_t bulkIn(uint8_t ep, uint8_t* buf, size_t max) override;
    void softReset(uint8_t intf) override;

    // Queue bytes for bulk IN; one IN transfer takes at most one queued chunk,
    // so a chunk boundary is a short packet.
    void queueIn(std::vector<uint8_t> chunk);
    void queueIn(const std::string& text);
    // Answer every OUT chunk with the same bytes on IN.
    void setEcho(bool on);

    size_t received() const;                     // bytes on all OUT endpoints
    size_t receivedOn(uint8_t ep) const;
    std::vector<uint8_t> data() const;           // everything kept so far
    unsigned softResets() const;
    void clear();
    // Wait until at least `bytes` have arrived; false on time-out.
    bool waitReceived(size_t bytes, std::chrono::milliseconds timeout) const;

private:
    const bool mKeepData;
    mutable std::mutex mLock;
    mutable std::condition_variable mArrived;
    std::vector<uint8_t> mData;
    std::map<uint8_t, size_t> mPerEndpoint;
    size_t mReceived = 0;
    std::deque<std::vector<uint8_t>> mInQueue;
    size_t mInOffset = 0;   // bytes of the front chunk already sent
    bool mEcho = false;
    unsigned mSoftResets = 0;
};

}  // namespace usbemu
