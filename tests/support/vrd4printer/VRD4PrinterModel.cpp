/*
 * Connects a VRD4Printer to the USB emulator's device model. Bulk OUT goes to hostBytes and bulk
 * IN comes from deviceBytes, both ignoring the endpoint number. The printer's input-ready callback
 * calls the model's inputReady, and profile adds the DDS size to a printer device ID.
 */
#include "vrd4printer/VRD4PrinterModel.h"

#include <cstdio>

namespace vrd4printer {

VRD4PrinterModel::VRD4PrinterModel(uint32_t ddsSize) : mPrinter(ddsSize) {
    mPrinter.setInputReady([this] { inputReady(); });
}

void VRD4PrinterModel::bulkOut(uint8_t, const uint8_t* data, size_t len) { mPrinter.hostBytes(data, len); }

size_t VRD4PrinterModel::bulkIn(uint8_t, uint8_t* buf, size_t max) { return mPrinter.deviceBytes(buf, max); }

// Only OUT endpoints (bit 7 clear) are held, and only while the printer takes no data, so IN reads
// always reach deviceBytes.
bool VRD4PrinterModel::holding(uint8_t ep) { return (ep & 0x80) == 0 && !mPrinter.takesData(); }

usbemu::DeviceSpec VRD4PrinterModel::profile(const std::string& model, const std::string& serial, uint32_t ddsSize) {
    usbemu::DeviceSpec s = usbemu::DeviceSpec::printer(model, serial, "VRD4,PJL");
    char dds[32];
    // %X writes the size in uppercase hex, so 8192 gives "DDS:2000;". 32 bytes fit even
    // "DDS:FFFFFFFF;".
    std::snprintf(dds, sizeof(dds), "DDS:%X;", ddsSize);
    s.deviceId += dds;
    return s;
}

}  // namespace vrd4printer
