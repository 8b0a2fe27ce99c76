/*
 * Routes bulk OUT data into the printer and bulk IN reads out of it, ignoring the endpoint number.
 */
#include "d4printer/D4PrinterModel.h"

namespace d4printer {

D4PrinterModel::D4PrinterModel()
{
    mPrinter.setInputReady([this] { inputReady(); });
}

void D4PrinterModel::bulkOut(uint8_t, const uint8_t* data, size_t len)
{
    mPrinter.hostBytes(data, len);
}

size_t D4PrinterModel::bulkIn(uint8_t, uint8_t* buf, size_t max)
{
    return mPrinter.deviceBytes(buf, max);
}

bool D4PrinterModel::holding(uint8_t ep)
{
    // Bit 0x80 set means an IN endpoint.
    return mPrinter.silent(ep & 0x80 ? Direction::In : Direction::Out);
}

}  // namespace d4printer
