/*
 * Supplies the defaults a model can override: control requests are left to the emulator, a soft
 * reset is ignored, and endpoints never hold. inputReady() forwards to the callback the device
 * installs and does nothing without one.
 */
#include "usbemu/DeviceModel.h"

namespace usbemu {

DeviceModel::~DeviceModel() = default;

ControlResult DeviceModel::control(const ControlSetup&, const std::vector<uint8_t>&,
                                   std::vector<uint8_t>&)
{
    return ControlResult::NotHandled;
}

void DeviceModel::softReset(uint8_t) {}

bool DeviceModel::holding(uint8_t)
{
    return false;
}

void DeviceModel::inputReady()
{
    if (mInputReady)
        mInputReady();
}

}  // namespace usbemu
