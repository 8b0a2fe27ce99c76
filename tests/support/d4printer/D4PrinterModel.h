// The emulated IEEE 1284.4 printer behind the USB emulator: bulk OUT feeds
// the printer's protocol, bulk IN answers from it, and a printer gone silent
// leaves the transfers of that direction in flight.
#pragma once

#include "d4printer/D4Printer.h"
#include "usbemu/DeviceModel.h"

namespace d4printer {

class D4PrinterModel : public usbemu::DeviceModel {
public:
    D4PrinterModel();

    D4Printer& printer() { return mPrinter; }

    void bulkOut(uint8_t ep, const uint8_t* data, size_t len) override;
    size_t bulkIn(uint8_t ep, uint8_t* buf, size_t max) override;
    bool holding(uint8_t ep) override;

private:
    D4Printer mPrinter;
};

}  // namespace d4printer
