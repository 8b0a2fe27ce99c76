// One emulated USB device on a Testbed: its knobs (stall, unanswered
// transfers, drain rate, idle IN, unplug and replug) and what the host did
// to it (control requests, claims, kernel driver, transfers in flight).
#pragma once

#include "usbemu/DeviceModel.h"
#include "usbemu/DeviceSpec.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace usbemu {

class Emulator;
class UsbfsNode;

// What a bulk IN read sees when the model has nothing to send.
enum class IdleIn {
    ZeroLength,   // completes at once with 0 bytes (what the packet engines expect)
    Pending,      // stays in flight until the model has data or it is cancelled
};

struct ControlRecord {
    ControlSetup setup;
    std::vector<uint8_t> out;   // data stage of a host-to-device request
    size_t answered = 0;        // bytes returned for a device-to-host request
    bool stalled = false;
    bool unanswered = false;    // ended (cancelled, unplugged) without an answer
};

class Device {
public:
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const DeviceSpec& profile() const { return mSpec; }
    DeviceModel& model() const { return *mModel; }
    template <class M> M& modelAs() const { return dynamic_cast<M&>(*mModel); }

    int busNumber() const { return 1; }
    int address() const;            // the bus device address; a replug gives a new one
    std::string devNode() const;    // "/dev/bus/usb/001/NNN" as clients see it
    std::string sysfsPath() const;  // "/sys/devices/..." as clients see it

    // Bulk OUT consumption rate in bytes per second; 0 takes everything at once.
    void setDrainRate(uint64_t bytesPerSecond);
    // With a drain rate: a receive buffer of that many bytes, as a printer
    // has. A bulk OUT transfer completes as soon as it fits in the buffer,
    // while the buffer goes on draining at the rate; 0 (default): the
    // transfer completes only when it is drained.
    void setReceiveBuffer(size_t bytes);
    void setIdleIn(IdleIn mode);
    // Whether the usbfs offers bulk scatter-gather (default). Without it
    // libusb splits a bulk transfer into URBs of 16 KiB. Read by libusb when
    // it opens the device.
    void setBulkScatterGather(bool offered);
    // Halt an endpoint: its transfers fail with a stall until the host clears
    // the halt (libusb_clear_halt).
    void stall(uint8_t endpoint);
    // While set, transfers on the endpoint (0 for control) stay in flight
    // unanswered until cancelled; clearing it lets them go on.
    void setUnanswered(uint8_t endpoint, bool unanswered);
    // While set, a cancel of a transfer on the endpoint is accepted but the
    // transfer ends only when the hold is lifted (or the device goes away),
    // as an unlink the host controller is slow to carry out.
    void holdCancel(uint8_t endpoint, bool held);

    // Hot-unplug: transfers in flight end with no-device, every later request
    // on open handles fails with no-device, and enumeration no longer lists
    // the device. replug() attaches it again under a new bus device address.
    void unplug();
    void replug();
    bool plugged() const;

    std::vector<ControlRecord> controlLog() const;
    void clearControlLog();
    unsigned softResets() const;
    bool kernelDriverBound(uint8_t intf) const;
    bool claimed(uint8_t intf) const;
    uint8_t altSetting(uint8_t intf) const;
    // Transfers in flight on an endpoint (0: control), from any process.
    size_t inFlight(uint8_t endpoint) const;
    // Wait until at least `count` transfers are in flight on the endpoint.
    bool waitInFlight(uint8_t endpoint, size_t count, std::chrono::milliseconds timeout) const;
    // Open handles on the device node right now (all processes).
    size_t openHandles() const;
    // Wait until every handle on the node is closed (a child's close reaches
    // the emulator a little after the child has ended).
    bool waitClosed(std::chrono::milliseconds timeout) const;

private:
    friend class Emulator;
    friend class Testbed;
    friend class UsbfsNode;

    struct Interface {
        bool driverBound = false;
        const void* claimedBy = nullptr;   // the client connection holding the claim
        uint8_t alt = 0;
    };

    Device(Emulator& emu, DeviceSpec profile, std::shared_ptr<DeviceModel> model, int port);
    void plug();                           // called without the emulator lock
    void resetBusState();                  // fresh interfaces after plug-in
    const ConfigSpec* activeConfig() const;
    const AltSettingSpec* currentAlt(uint8_t intf) const;
    bool endpointClaimedBy(uint8_t ep, const void* client) const;
    bool isIn(uint8_t ep) const;

    Emulator& mEmu;
    const DeviceSpec mSpec;
    std::shared_ptr<DeviceModel> mModel;
    const int mPort;
    int mAddress = 0;
    UsbfsNode* mNode = nullptr;            // the plugged node; null while unplugged
    std::string mSysPath;

    uint8_t mActiveConfig = 0;
    std::vector<Interface> mInterfaces;
    std::set<uint8_t> mHalted;
    std::set<uint8_t> mUnanswered;
    std::set<uint8_t> mCancelHeld;
    std::map<uint8_t, std::chrono::steady_clock::time_point> mDrainedAt;
    uint64_t mDrainRate = 0;
    size_t mReceiveBuffer = 0;
    IdleIn mIdleIn = IdleIn::ZeroLength;
    bool mBulkScatterGather = true;
    std::vector<ControlRecord> mControlLog;
    unsigned mSoftResets = 0;
};

}  // namespace usbemu
