// Internal: one plugged instance of a Device as usbfs shows it. It answers the
// usbdevfs ioctls that libusb sends through umockdev, keeps every client
// connection's URBs, and keeps the device node (a FIFO) pollable: full while
// no URB is ready to reap, drained while one is, so that libusb's event loop
// blocks as on real usbfs. After unplug the node stays for the connections
// still open on it and answers them with ENODEV.
#pragma once

#include "Emulator.h"
#include "usbemu/Device.h"
#include "usbemu/DeviceModel.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbemu {

class Device;

class UsbfsNode {
public:
    UsbfsNode(Emulator& emu, Device& device, std::string devNode);
    ~UsbfsNode();
    UsbfsNode(const UsbfsNode&) = delete;
    UsbfsNode& operator=(const UsbfsNode&) = delete;

    const std::string& devNode() const { return mDevNode; }
    // Attach the ioctl handler (before the node file exists; no lock held).
    void attach();
    // Replace umockdev's regular node file by the pollable FIFO (no lock held).
    void makePollable();
    // Unplug: transfers in flight end with ESHUTDOWN, later requests get ENODEV.
    void unplug();
    // Stop answering (Testbed teardown; lock held).
    void close() { mClosed = true; }

    // Advance transfers; returns the earliest time something is due (lock held).
    Clock::time_point process(Clock::time_point now);
    size_t inFlight(uint8_t endpoint) const;
    size_t clients() const { return mClients.size(); }

private:
    struct Urb;
    // One open file of the node, in whichever process.
    struct Client {
        explicit Client(UMockdevIoctlClient* c);
        ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        UMockdevIoctlClient* connection;   // own reference
        std::deque<std::unique_ptr<Urb>> pending;
        std::deque<std::unique_ptr<Urb>> reapable;
    };

    static int onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    // Returns the ioctl result; sets err for a failure.
    long handle(UMockdevIoctlClient* client, unsigned long request, int& err);
    long submit(UMockdevIoctlClient* client, int& err);
    long reap(UMockdevIoctlClient* client, int& err);
    long discard(UMockdevIoctlClient* client, int& err);
    long interfaceIoctl(UMockdevIoctlClient* client, unsigned long request, int& err);

    long claim(const void* client, unsigned intf, int& err);
    // A control request whose interface another file or a driver holds.
    bool controlRecipientBusy(const void* client, const uint8_t* setup, int& err);
    // The driver holding an interface as GETDRIVER names it; null when none.
    const char* boundDriver(const Device::Interface& i) const;
    void answerControl(Urb& urb, int& status, size_t& actual);
    ControlRecord controlRecord(const Urb& urb) const;
    ControlResult builtInControl(const ControlSetup& s, std::vector<uint8_t>& in);
    void finish(Client& c, size_t index, int status, size_t actual);
    // Hands a partly drained OUT transfer's consumed bytes to the model.
    size_t consumePartly(Urb& urb, Clock::time_point now);
    void syncPollable();
    Client& clientOf(UMockdevIoctlClient* c);
    // A closed file: its claims go, its URBs die with it.
    void drop(const void* client);
    // umockdev 0.17 does not report closed connections, and misses those of
    // a process killed in the middle of a request; look for them.
    bool sweepClosed();

    Emulator& mEmu;
    Device& mDevice;
    const std::string mDevNode;
    UMockdevIoctlBase* mHandler = nullptr;
    int mFifo = -1;
    bool mFifoFull = false;
    bool mGone = false;     // unplugged
    bool mClosed = false;   // testbed going away
    std::map<const void*, Client> mClients;
};

}  // namespace usbemu
