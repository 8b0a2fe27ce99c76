// What an emulated USB device looks like from the bus: its descriptors,
// strings, IEEE 1284 device ID and which interfaces a kernel driver holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbemu {

// The vendor ID the system under test supports (the build's OBRI_USB_VENDOR_ID).
extern const uint16_t kVendorId;

struct EndpointSpec {
    uint8_t address = 0;          // bit 7 set: IN
    uint8_t attributes = 0x02;    // transfer type in bits 0-1; 2 = bulk
    uint16_t maxPacketSize = 512;
    uint8_t interval = 0;
};

struct AltSettingSpec {
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<EndpointSpec> endpoints;
    // Printer class only: the ID this alternate setting answers GET_DEVICE_ID
    // with; empty means the device's deviceId.
    std::string deviceId;
};

struct InterfaceSpec {
    std::vector<AltSettingSpec> altSettings;   // alternate setting n is index n
    bool kernelDriverBound = false;            // claim is busy until detached
};

struct ConfigSpec {
    uint8_t configurationValue = 1;
    uint8_t attributes = 0xC0;                 // self powered
    uint8_t maxPower = 1;                      // in 2 mA units
    std::vector<InterfaceSpec> interfaces;     // bInterfaceNumber is the index
};

struct DeviceSpec {
    uint16_t vendorId = kVendorId;
    uint16_t productId = 0x0001;
    uint16_t bcdDevice = 0x0100;
    uint16_t bcdUSB = 0x0200;
    std::string manufacturer = "ZORVA";
    std::string product;
    std::string serial;            // empty: no serial-number string (iSerialNumber 0)
    std::string deviceId;          // IEEE 1284 device ID text, without length prefix
    // When not empty, GET_DEVICE_ID is answered with exactly these bytes
    // (length prefix included), for malformed-reply tests.
    std::vector<uint8_t> rawDeviceIdReply;
    std::string kernelDriver = "usblp";   // name reported for bound interfaces
    std::vector<ConfigSpec> configs;
    uint8_t activeConfig = 1;      // bConfigurationValue at plug-in

    // A printer: one bidirectional printer interface (7/1/2, bulk OUT 0x01,
    // bulk IN 0x82). deviceId gets "MFG:ZORVA;CMD:<cmd>;MDL:<model>;".
    static DeviceSpec printer(const std::string& model, const std::string& serial,
                              const std::string& commandSets = "PJL,D4",
                              uint16_t productId = 0x0101);
    // A scanner: one vendor interface FF/FF/FF with bulk OUT 0x01, IN 0x82.
    static DeviceSpec scanner(uint16_t productId = 0x0201);

    // Interface builders, for composing other devices (utility FF/AA/01 etc.).
    static InterfaceSpec printerInterface(uint8_t outEp, uint8_t inEp);
    static InterfaceSpec utilityInterface(uint8_t outEp, uint8_t inEp);
    static InterfaceSpec scannerInterface(uint8_t outEp, uint8_t inEp);

    // First configuration (created when missing), for adding interfaces.
    ConfigSpec& config();

    // The bytes of the sysfs "descriptors" file: device then all configurations.
    std::vector<uint8_t> descriptors() const;
    std::vector<uint8_t> deviceDescriptor() const;
    std::vector<uint8_t> configDescriptor(size_t index) const;
    // String descriptor n (0: language list); empty when there is none.
    std::vector<uint8_t> stringDescriptor(uint8_t index) const;
    uint8_t iSerialNumber() const { return serial.empty() ? 0 : 3; }
};

}  // namespace usbemu
