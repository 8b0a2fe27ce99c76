/*
 * Builds the bytes an emulated USB device reports from its DeviceSpec, and provides factories for
 * stock printer and scanner specs. The factories fill a spec and add interfaces to its first
 * configuration through config(). descriptors() then joins deviceDescriptor() with one
 * configDescriptor() per configuration. stringDescriptor() serves indices 1 to 3 from
 * manufacturer, product and serial, the same indices the device descriptor advertises.
 */
#include "usbemu/DeviceSpec.h"

#include <algorithm>

namespace usbemu {

const uint16_t kVendorId = USBEMU_VENDOR_ID;

namespace {

// Appends x little-endian, low byte first, as multi-byte USB descriptor fields are laid out;
// 0x0200 gives 0x00, 0x02.
void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x & 0xFF));
    v.push_back(uint8_t(x >> 8));
}

// Builds one interface whose single alternate setting (index 0) has exactly two endpoints, OUT
// first and then IN, each with EndpointSpec's defaults (bulk, 512-byte packets).
InterfaceSpec oneAlt(uint8_t cls, uint8_t sub, uint8_t proto, uint8_t outEp, uint8_t inEp)
{
    AltSettingSpec alt;
    alt.interfaceClass = cls;
    alt.interfaceSubClass = sub;
    alt.interfaceProtocol = proto;
    alt.endpoints = {EndpointSpec{outEp}, EndpointSpec{inEp}};
    InterfaceSpec intf;
    intf.altSettings.push_back(alt);
    return intf;
}

}  // namespace

InterfaceSpec DeviceSpec::printerInterface(uint8_t outEp, uint8_t inEp)
{
    return oneAlt(0x07, 0x01, 0x02, outEp, inEp);
}

InterfaceSpec DeviceSpec::utilityInterface(uint8_t outEp, uint8_t inEp)
{
    return oneAlt(0xFF, 0xAA, 0x01, outEp, inEp);
}

InterfaceSpec DeviceSpec::scannerInterface(uint8_t outEp, uint8_t inEp)
{
    return oneAlt(0xFF, 0xFF, 0xFF, outEp, inEp);
}

DeviceSpec DeviceSpec::printer(const std::string& model, const std::string& serial,
                               const std::string& commandSets, uint16_t productId)
{
    DeviceSpec s;
    s.productId = productId;
    s.product = model;
    s.serial = serial;
    // The ID is composed from the arguments; with the default command sets and model X it reads
    // MFG:ZORVA;CMD:PJL,D4;MDL:X;CLS:PRINTER;.
    s.deviceId = "MFG:ZORVA;CMD:" + commandSets + ";MDL:" + model + ";CLS:PRINTER;";
    s.config().interfaces.push_back(printerInterface(0x01, 0x82));
    return s;
}

DeviceSpec DeviceSpec::scanner(uint16_t productId)
{
    DeviceSpec s;
    s.productId = productId;
    s.product = "Scanner";
    s.config().interfaces.push_back(scannerInterface(0x01, 0x82));
    return s;
}

// Creates a default ConfigSpec on first use, so factories can add interfaces to an empty spec; the
// reference is invalidated if configs later reallocates.
ConfigSpec& DeviceSpec::config()
{
    if (configs.empty())
        configs.emplace_back();
    return configs.front();
}

std::vector<uint8_t> DeviceSpec::deviceDescriptor() const
{
    // Device descriptor of 18 bytes: bLength, type 1, bcdUSB, class/subclass/protocol 0, EP0 size,
    // the IDs, bcdDevice, three string indices and the configuration count.
    std::vector<uint8_t> d{18, 0x01};
    put16(d, bcdUSB);
    d.insert(d.end(), {0x00, 0x00, 0x00, 64});   // class per interface, EP0 64 bytes
    put16(d, vendorId);
    put16(d, productId);
    put16(d, bcdDevice);
    // String indices are fixed at 1, 2 and 3, or 0 when that text is empty; stringDescriptor uses
    // the same mapping.
    d.push_back(manufacturer.empty() ? 0 : 1);
    d.push_back(product.empty() ? 0 : 2);
    d.push_back(iSerialNumber());
    d.push_back(uint8_t(configs.size()));
    return d;
}

std::vector<uint8_t> DeviceSpec::configDescriptor(size_t index) const
{
    const ConfigSpec& c = configs.at(index);
    // wTotalLength (bytes 2-3) starts at zero and is filled in after all interface and endpoint
    // descriptors are appended.
    std::vector<uint8_t> d{9, 0x02, 0, 0, uint8_t(c.interfaces.size()), c.configurationValue,
                           0, c.attributes, c.maxPower};
    for (size_t i = 0; i < c.interfaces.size(); ++i) {
        const InterfaceSpec& intf = c.interfaces[i];
        for (size_t a = 0; a < intf.altSettings.size(); ++a) {
            const AltSettingSpec& alt = intf.altSettings[a];
            // bInterfaceNumber is the interface's index and bAlternateSetting the alternate's
            // index, so the number repeats once per alternate; iInterface is 0.
            d.insert(d.end(), {9, 0x04, uint8_t(i), uint8_t(a), uint8_t(alt.endpoints.size()),
                               alt.interfaceClass, alt.interfaceSubClass, alt.interfaceProtocol, 0});
            for (const EndpointSpec& ep : alt.endpoints) {
                d.insert(d.end(), {7, 0x05, ep.address, ep.attributes});
                put16(d, ep.maxPacketSize);
                d.push_back(ep.interval);
            }
        }
    }
    // For example, one interface with one alternate and two endpoints gives 9 + 9 + 2*7 = 32
    // bytes, so bytes 2-3 become 32, 0.
    d[2] = uint8_t(d.size() & 0xFF);
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

std::vector<uint8_t> DeviceSpec::descriptors() const
{
    std::vector<uint8_t> d = deviceDescriptor();
    for (size_t i = 0; i < configs.size(); ++i) {
        std::vector<uint8_t> c = configDescriptor(i);
        d.insert(d.end(), c.begin(), c.end());
    }
    return d;
}

std::vector<uint8_t> DeviceSpec::stringDescriptor(uint8_t index) const
{
    // The language list: bLength 4, type 3, then LANGID 0x0409 little-endian.
    if (index == 0)
        return {4, 0x03, 0x09, 0x04};   // US English only
    const std::string* text = nullptr;
    if (index == 1 && !manufacturer.empty())
        text = &manufacturer;
    else if (index == 2 && !product.empty())
        text = &product;
    else if (index == 3 && !serial.empty())
        text = &serial;
    // An unknown index or empty text gives an empty vector, which builtInControl answers with a
    // stall.
    if (!text)
        return {};
    // The count is clamped so that bLength = 2 + 2n fits in a byte: n = 126 gives 254.
    size_t n = std::min<size_t>(text->size(), 126);   // bLength is one byte
    std::vector<uint8_t> d{uint8_t(2 + 2 * n), 0x03};
    for (size_t i = 0; i < n; ++i)
        put16(d, uint8_t((*text)[i]));
    return d;
}

}  // namespace usbemu
