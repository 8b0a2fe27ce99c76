/*
 * Lists the maker's printers and scanners on the USB buses and forms an address string for each
 * one. getConnectedDeviceInfo reads each device's descriptor and active configuration and fills a
 * heap record through USBCommonFunction. It leaves out records with control characters or no
 * formable address, and appends the rest. makeInfoAddress builds the address text. The caller owns
 * the appended records until it passes the vector to releaseUSBList.
 */
#include "RNXPLX/USBConnectedDeviceDetector.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "RNXPLX/LibusbOwners.h"
#include "RNXPLX/USBCommonFunction.h"

namespace {

// Bytes are read as unsigned, so bytes of 0x80 and above are not taken for control characters.
bool hasControlCharacter(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

}  // namespace

// Enumerates the bus on a libusb context of its own, so a search never
// depends on devices that other objects of the process hold open.
RNXPLXErr USBConnectedDeviceDetector::getConnectedDeviceInfo(std::vector<ConnectedDeviceInfo*>& list,
                                                             const char* wantedAddress) {
  USBCommonFunction common;
  libusb_context* rawContext = nullptr;
  int r = libusb_init(&rawContext);
  if (r != 0) {
    RNXPLXErr err = common.ConvertLibusbErr(r);
    _putlog(7, "USBConnectedDeviceDetector::getConnectedDeviceInfo libusb_init err %d\n", err);
    return err;
  }
  // devices is declared after context, so the device list is destroyed before the context on every
  // return.
  LibusbContextPtr context(rawContext);
  LibusbDeviceList devices(context.get());
  if (!devices.valid()) {
    _putlog(7, "USBConnectedDeviceDetector::getConnectedDeviceInfo usb devices not connected\n");
    return kRNXPLXErr_Other;
  }
  const bool wanted = wantedAddress && wantedAddress[0] != '\0';

  // result reflects only the last device examined, because a readable descriptor resets it to
  // success. An earlier device's error is lost if a later device follows.
  RNXPLXErr result = kRNXPLXErr_Success;
  for (ssize_t i = 0; i < devices.count(); ++i) {
    libusb_device* device = devices[i];
    libusb_device_descriptor descriptor;
    r = libusb_get_device_descriptor(device, &descriptor);
    if (r != 0) {
      result = common.ConvertLibusbErr(r);
      continue;
    }
    result = kRNXPLXErr_Success;
    if (descriptor.bNumConfigurations == 0 || descriptor.idVendor != OBRI_USB_VENDOR_ID) continue;

    LibusbConfigPtr config = LibusbActiveConfig(device);
    if (!config) {
      result = kRNXPLXErr_Other;
      continue;
    }
    // If allocation fails, the device is skipped silently. The unique_ptr frees the record on
    // every continue, and release happens only once the record is in the list.
    std::unique_ptr<ConnectedDeviceInfo> record(new (std::nothrow) ConnectedDeviceInfo());
    if (!record) continue;
    result = common.makeConnectedDeviceInfo(descriptor, device, config.get(), record.get(), nullptr);
    if (result != kRNXPLXErr_Success) continue;
    if (!record->mIsPrinter && !record->mIsScanner) continue;

    // A device whose texts would make an address unsafe or unusable is left
    // out; the others are still listed.
    const unsigned bus = libusb_get_bus_number(device), port = libusb_get_device_address(device);
    if (hasControlCharacter(record->mModelName) || hasControlCharacter(record->mSerial)) {
      _putlog(6, "USBConnectedDeviceDetector::getConnectedDeviceInfo device %03u:%03u skipped: "
                 "control character in model name or serial\n", bus, port);
      continue;
    }
    record->mProductID = descriptor.idProduct;
    std::memset(record->mDeviceAddress, 0, sizeof(record->mDeviceAddress));
    if (makeInfoAddress(record.get(), record->mDeviceAddress) != kRNXPLXErr_Success) {
      _putlog(7, "USBConnectedDeviceDetector::getConnectedDeviceInfo make infoAddress err\n");
      _putlog(6, "USBConnectedDeviceDetector::getConnectedDeviceInfo device %03u:%03u skipped: "
                 "no device address can be formed\n", bus, port);
      continue;
    }

    if (wanted) {
      // With a wanted address, nothing is appended before the match, so the list gains at most one
      // record. When nothing matches, the list is unchanged and the last device's result is
      // returned.
      if (std::strncmp(record->mDeviceAddress, wantedAddress, kAddressSize) != 0) continue;
      list.push_back(record.release());
      _putlog(7, "USBConnectedDeviceDetector::getConnectedDeviceInfo found specified device!\n");
      return kRNXPLXErr_Success;
    }
    list.push_back(record.release());
  }
  return result;
}

// Printer form when the device has a printer interface, else the scanner form;
// blanks become "%20" so the address is one word.
RNXPLXErr USBConnectedDeviceDetector::makeInfoAddress(const ConnectedDeviceInfo* record, char* out) {
  if (!record || !out) {
    _putlog(7, "USBConnectedDeviceDetector::makeInfoAddress InvalidParam err\n");
    return kRNXPLXErr_InvalidParam;
  }
  // The output is cleared before any check below can fail, so a failed call leaves an empty
  // string.
  std::memset(out, 0, kAddressSize);
  // Wide enough for any record, so the size check below sees the whole text.
  char text[sizeof(record->mModelName) + sizeof(record->mSerial) + 64] = {};
  if (record->mIsPrinter) {
    if (strnlen(record->mModelName, sizeof(record->mModelName)) +
            strnlen(record->mSerial, sizeof(record->mSerial)) + 25 > kAddressSize) {
      _putlog(7, "USBConnectedDeviceDetector::makeInfoAddress InvalidParam err1\n");
      return kRNXPLXErr_InvalidParam;
    }
    // The precision limits each read to its field's size, so a field without a terminator is not
    // overrun.
    std::snprintf(text, sizeof(text), "%s%s%.*s%s%.*s", "zorvaUSB://", "ZORVA/",
                  static_cast<int>(sizeof(record->mModelName)), record->mModelName, "?serial=",
                  static_cast<int>(sizeof(record->mSerial)), record->mSerial);
  } else if (record->mIsScanner) {
    // The 42 covers the fixed 18+6+8 = 32 characters plus the product number, which is at most 5
    // digits for a 16-bit value.
    if (strnlen(record->mSerial, sizeof(record->mSerial)) + 42 > kAddressSize) {
      _putlog(7, "USBConnectedDeviceDetector::makeInfoAddress InvalidParam err2\n");
      return kRNXPLXErr_InvalidParam;
    }
    std::snprintf(text, sizeof(text), "%s%s%u%s%.*s", "zorvaUSBScanner://", "ZORVA/",
                  static_cast<unsigned>(record->mProductID), "?serial=",
                  static_cast<int>(sizeof(record->mSerial)), record->mSerial);
  } else {
    _putlog(7, "USBConnectedDeviceDetector::makeInfoAddress kRNXPLXErr_Other err1\n");
    return kRNXPLXErr_Other;
  }

  USBCommonFunction common;
  size_t size = 0;
  // This first pass has no output buffer and is checked only through size, which must not exceed
  // kAddressSize before the second pass writes into out. Each blank grows the text by 2: "Model X"
  // becomes "Model%20X".
  if (common.ReplaceCString(text, nullptr, &size, " ", "%20") != kRNXPLXErr_Success || size > kAddressSize) {
    _putlog(7, "USBConnectedDeviceDetector::makeInfoAddress kRNXPLXErr_Other err2\n");
    return kRNXPLXErr_Other;
  }
  if (common.ReplaceCString(text, out, &size, " ", "%20") != kRNXPLXErr_Success) {
    // Clearing out here means no partly written address is left behind.
    std::memset(out, 0, kAddressSize);
    _putlog(7, "USBConnectedDeviceDetector::makeInfoAddress kRNXPLXErr_Other err3\n");
    return kRNXPLXErr_Other;
  }
  return kRNXPLXErr_Success;
}

// Deleting a null entry does nothing, so calling this twice on the same vector is harmless.
RNXPLXErr USBConnectedDeviceDetector::releaseUSBList(std::vector<ConnectedDeviceInfo*>& list) {
  for (ConnectedDeviceInfo*& record : list) {
    delete record;
    record = nullptr;
  }
  return kRNXPLXErr_Success;
}
