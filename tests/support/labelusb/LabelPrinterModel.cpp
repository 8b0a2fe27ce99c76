#include "labelusb/LabelPrinterModel.h"

namespace labelusb {

usbemu::DeviceSpec LabelPrinterModel::Spec(const std::string& model, const std::string& serial,
                                           const std::string& commandSets) {
  return usbemu::DeviceSpec::printer(model, serial, commandSets, 0x0301);
}

// A transfer may leave an answer behind: a read that waits for one (the
// device's idle IN set to pending) is looked at again.
void LabelPrinterModel::bulkOut(uint8_t, const uint8_t* data, size_t len) {
  mPrinter.Receive(data, len);
  if (mPrinter.PendingReplyBytes() > 0) inputReady();
}

size_t LabelPrinterModel::bulkIn(uint8_t, uint8_t* buf, size_t max) { return mPrinter.Send(buf, max); }

}  // namespace labelusb
