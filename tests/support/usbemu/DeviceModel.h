// The behaviour behind an emulated device's endpoints. The emulator handles
// the USB plumbing (descriptors, claims, URBs, knobs); a model only sees the
// bytes of bulk transfers and the class or vendor control requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace usbemu {

struct ControlSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

enum class ControlResult { NotHandled, Handled, Stall };

// All virtual calls come from emulator threads with the emulator's lock held:
// keep them short, never block, and never call back into usbemu::Device.
class DeviceModel {
public:
    virtual ~DeviceModel();

    // Bulk OUT data the device accepted on endpoint `ep`.
    virtual void bulkOut(uint8_t ep, const uint8_t* data, size_t len) = 0;
    // A bulk IN request for up to `max` bytes on `ep`. Returns the bytes sent
    // now; 0 means nothing to send (the device's idle-IN knob decides what
    // the host then sees).
    virtual size_t bulkIn(uint8_t ep, uint8_t* buf, size_t max) = 0;
    // Class or vendor control requests, asked before the emulator's own
    // answers (GET_DEVICE_ID, GET_PORT_STATUS, SOFT_RESET). For device-to-host
    // requests fill `in` (cut to wLength by the emulator).
    virtual ControlResult control(const ControlSetup& setup, const std::vector<uint8_t>& out,
                                  std::vector<uint8_t>& in);
    // The printer-class soft reset arrived for interface `intf`.
    virtual void softReset(uint8_t intf);
    // True while the device leaves bulk transfers on `ep` unanswered (it
    // went silent); call inputReady() when that ends.
    virtual bool holding(uint8_t ep);

    // Tell the emulator that IN data may now be available, so pending bulk IN
    // reads are looked at again. Callable from any thread, but not while
    // holding a lock that bulkIn takes.
    void inputReady();

private:
    friend class Device;
    std::function<void()> mInputReady;
};

}  // namespace usbemu
