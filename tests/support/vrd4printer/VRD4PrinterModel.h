// The emulated VRD4 printer behind the USB emulator: bulk OUT feeds the
// printer's protocol, bulk IN answers from it, and a printer that stopped
// taking data leaves the bulk OUT transfers in flight.
#pragma once

#include <string>

#include "usbemu/DeviceModel.h"
#include "usbemu/DeviceSpec.h"
#include "vrd4printer/VRD4Printer.h"

namespace vrd4printer {

class VRD4PrinterModel : public usbemu::DeviceModel {
public:
    explicit VRD4PrinterModel(uint32_t ddsSize = 0);

    VRD4Printer& printer() { return mPrinter; }

    void bulkOut(uint8_t ep, const uint8_t* data, size_t len) override;
    size_t bulkIn(uint8_t ep, uint8_t* buf, size_t max) override;
    bool holding(uint8_t ep) override;

    // A printer interface only, whose device ID names the VRD4 command set
    // and the DDS size (in hexadecimal).
    static usbemu::DeviceSpec profile(const std::string& model, const std::string& serial, uint32_t ddsSize);

private:
    VRD4Printer mPrinter;
};

}  // namespace vrd4printer
