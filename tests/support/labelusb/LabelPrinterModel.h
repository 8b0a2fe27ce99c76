// A label printer on the USB emulator: what the host writes on bulk OUT goes
// to a FakeLabelPrinter, bulk IN reads its replies. One bulk transfer is one
// call of the printer, as on the printer interface of the real devices.
#pragma once

#include <string>

#include "label/FakeLabelPrinter.h"
#include "usbemu/DeviceModel.h"
#include "usbemu/DeviceSpec.h"

namespace labelusb {

class LabelPrinterModel : public usbemu::DeviceModel {
 public:
  // A printer whose device ID offers the label command set.
  static usbemu::DeviceSpec Spec(const std::string& model, const std::string& serial,
                                 const std::string& commandSets = "ZPL,VKSLABEL");

  FakeLabelPrinter& printer() { return mPrinter; }

  void bulkOut(uint8_t ep, const uint8_t* data, size_t len) override;
  size_t bulkIn(uint8_t ep, uint8_t* buf, size_t max) override;

 private:
  FakeLabelPrinter mPrinter;
};

}  // namespace labelusb
