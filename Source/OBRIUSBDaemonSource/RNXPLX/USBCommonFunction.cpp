/*
 * Gathers the libusb helpers that the device list and the links share. getDeviceID and
 * getUSBSerialNumber each open a short-lived handle and send one control transfer.
 * deviceIDFormatter pulls "KEY:value;" fields out of the resulting text, and the fax, VRD4 and DDS
 * checks build on it. makeConnectedDeviceInfo walks a configuration and fills one device record
 * from all of these. The interface helpers are used in pairs: detachKernelDriverAndClaimIF, then
 * ReleaseIFAndAttachKernelDriver with the same detached flag, which records whether a kernel
 * driver has to be put back. Separate functions map libusb codes and engine codes onto RNXPLXErr.
 */
#include "RNXPLX/USBCommonFunction.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "Primitives/LocalAlloc.h"
#include "Primitives/XGTimer.h"
#include "RNXPLX/LibusbOwners.h"

namespace {

// Printer-class and standard requests this file sends.
constexpr uint8_t kReqTypeClassInterfaceIn = 0xA1;
constexpr uint8_t kReqGetDeviceID = 0;
constexpr uint8_t kReqTypeStandardDeviceIn = 0x80;
constexpr uint8_t kReqGetDescriptor = 6;
// The descriptor type goes in the high byte of wValue, and the string index is ORed into the low
// byte; index 3 gives 0x0303.
constexpr uint16_t kStringDescriptor = 0x0300;
constexpr uint16_t kLangEnglishUS = 0x0409;

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Reads the IEEE 1284 device ID of one alternate setting on a handle opened
// for this request alone.
RNXPLXErr USBCommonFunction::getDeviceID(libusb_device* device, const libusb_interface_descriptor* alt,
                                         char* out, size_t capacity) {
  _putlog(7, "USBCommonFunction::getDeviceID +++\n");
  // The output must hold a whole reply, kDeviceIDSize bytes, even though at most kDeviceIDSize - 1
  // text bytes are ever copied.
  if (!device || !alt || !out || capacity < kDeviceIDSize) return kRNXPLXErr_Other;

  libusb_device_handle* rawHandle = nullptr;
  int r = libusb_open(device, &rawHandle);
  if (r != 0) {
    _putlog(7, "USBCommonFunction::getDeviceID libusb_open err\n");
    return ConvertLibusbErr(r);
  }
  LibusbDeviceHandlePtr handle(rawHandle);

  RNXPLXErr result = kRNXPLXErr_Other;
  // The reply is zero-filled, so bytes the device does not send read as zero.
  std::unique_ptr<unsigned char[]> reply(new (std::nothrow) unsigned char[kDeviceIDSize]());
  if (reply) {
    // The interface number goes in the high byte and the alternate setting in the low byte;
    // interface 1, setting 0 gives 0x0100.
    uint16_t wIndex = static_cast<uint16_t>((alt->bInterfaceNumber << 8) | alt->bAlternateSetting);
    int got = libusb_control_transfer(handle.get(), kReqTypeClassInterfaceIn, kReqGetDeviceID, 0, wIndex,
                                      reply.get(), kDeviceIDSize, kRequestTimeoutMs);
    // The reply leads with a big-endian length that counts its own two bytes.
    if (got >= 2) {
      // For example, the bytes 0x00 0x2A give a length of 42, which means 40 bytes of text.
      size_t length = (static_cast<size_t>(reply[0]) << 8) | reply[1];
      if (length < 2) {
        result = kRNXPLXErr_Other;
      } else if (length - 2 > kDeviceIDSize) {
        _putlog(7, "USBCommonFunction::getDeviceID actualSize is invalid\n");
      } else {
        // The copy takes the smallest of three sizes: the declared text, the bytes actually
        // received minus the prefix, and the room left for the terminator. If 300 bytes are
        // declared but only 100 arrive, 98 bytes are copied.
        size_t n = std::min({length - 2, static_cast<size_t>(got) - 2, kDeviceIDSize - 1});
        std::memcpy(out, reply.get() + 2, n);
        out[n] = '\0';
        result = kRNXPLXErr_Success;
      }
    }
  }
  _putlog(7, "USBCommonFunction::getDeviceID %d ---\n", result);
  return result;
}

// Reads the serial-number string descriptor (US English) as ASCII.
RNXPLXErr USBCommonFunction::getUSBSerialNumber(libusb_device* device, uint8_t iSerialNumber, char* out) {
  // Index 0 means the device has no serial string. This case is reported as InvalidParam, which
  // sets it apart from a failed transfer.
  if (iSerialNumber == 0) return kRNXPLXErr_InvalidParam;
  if (!device || !out) return kRNXPLXErr_Other;

  libusb_device_handle* rawHandle = nullptr;
  int r = libusb_open(device, &rawHandle);
  if (r != 0) return ConvertLibusbErr(r);
  LibusbDeviceHandlePtr handle(rawHandle);

  unsigned char descriptor[kSerialSize] = {};
  int got = libusb_control_transfer(handle.get(), kReqTypeStandardDeviceIn, kReqGetDescriptor,
                                    kStringDescriptor | iSerialNumber, kLangEnglishUS, descriptor,
                                    kSerialSize, kRequestTimeoutMs);
  // At least the two-byte descriptor header must arrive. A descriptor's length byte cannot
  // describe more than 255 bytes.
  if (got < 2 || got > 255) return kRNXPLXErr_Other;
  char ascii[kSerialSize] = {};
  if (UnicodeToAscii(descriptor, got, ascii, sizeof(ascii)) != kRNXPLXErr_Success) return kRNXPLXErr_Other;
  // ascii was zeroed and is shorter than its capacity, so this copy always carries a terminator;
  // out must hold kSerialSize bytes.
  std::memcpy(out, ascii, kSerialSize - 1);
  out[kSerialSize - 1] = '\0';
  return kRNXPLXErr_Success;
}

// Keeps the low byte of each UTF-16 code unit; the count received rules, not bLength.
RNXPLXErr USBCommonFunction::UnicodeToAscii(const unsigned char* descriptor, int count, char* out,
                                            size_t capacity) {
  if (!descriptor || !out || capacity == 0 || count < 2) return kRNXPLXErr_InvalidParam;
  // The first two bytes are the descriptor's length and type. Receiving 22 bytes gives 10
  // characters.
  size_t units = static_cast<size_t>(count - 2) / 2;
  if (units >= capacity) return kRNXPLXErr_InvalidParam;  // room for the terminator
  std::memset(out, 0, capacity);
  // Each UTF-16LE unit has its low byte first, so the character is taken from the even offsets
  // after the header.
  for (size_t i = 0; i < units; ++i) out[i] = static_cast<char>(descriptor[2 + 2 * i]);
  return kRNXPLXErr_Success;
}

// The value of a key is the text after its first occurrence up to the next ';'.
// The copy is cut to the output's capacity, so searching and opening agree.
RNXPLXErr USBCommonFunction::deviceIDFormatter(const char* deviceID, const char* key, char* out,
                                               size_t capacity) {
  if (!deviceID || !key || !out || capacity == 0) return kRNXPLXErr_InvalidParam;
  const char* found = std::strstr(deviceID, key);
  if (!found) return kRNXPLXErr_Other;
  const char* value = found + std::strlen(key);
  const char* end = std::strchr(value, ';');
  // A value with no closing ';' is refused. For "MDL:ABC 100;" and the key "MDL:", the result is
  // "ABC 100".
  if (!end) return kRNXPLXErr_Other;
  size_t n = std::min(static_cast<size_t>(end - value), capacity - 1);
  std::memcpy(out, value, n);
  out[n] = '\0';
  return kRNXPLXErr_Success;
}

// Returns -1 when the key is missing or its value is empty, 1 when the value contains
// FAXoutService, and 0 otherwise.
int USBCommonFunction::checkFaxoutServiceFromDeviceID(const char* deviceID, const char* key) {
  char value[kDeviceIDSize] = {};
  if (deviceIDFormatter(deviceID, key, value, sizeof(value)) != kRNXPLXErr_Success || value[0] == '\0')
    return -1;
  return std::strstr(value, "FAXoutService") ? 1 : 0;
}

// Sorts every alternate setting of the active configuration into the utility,
// printer and scanner kinds; a printer setting must give a device ID with
// command sets and no fax service, a model name and a serial number.
RNXPLXErr USBCommonFunction::makeConnectedDeviceInfo(const libusb_device_descriptor& descriptor,
                                                     libusb_device* device,
                                                     const libusb_config_descriptor* config,
                                                     ConnectedDeviceInfo* record, IFNumAndAltNum* slots) {
  if (!config || !record) return kRNXPLXErr_Other;

  // i and a are positions in libusb's arrays, not bInterfaceNumber or bAlternateSetting, and those
  // positions are what the slots record.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      const uint8_t cls = alt.bInterfaceClass, sub = alt.bInterfaceSubClass, proto = alt.bInterfaceProtocol;

      if (cls == 0xFF && sub == 0xAA && proto == 0x01) {
        record->mIsUtility = true;
        if (slots) slots->mUtilityIF = i, slots->mUtilityAlt = a;
      }

      if (cls == 0x07 && sub == 0x01 && proto == 0x02) {
        char deviceID[kDeviceIDSize] = {};
        // A device ID that cannot be read aborts the whole record, not just this setting.
        if (getDeviceID(device, &alt, deviceID, sizeof(deviceID)) != kRNXPLXErr_Success) {
          _putlog(7, "USBCommonFunction::makeConnectedDeviceInfo getDeviceID err\n");
          return kRNXPLXErr_Other;
        }
        int fax = checkFaxoutServiceFromDeviceID(deviceID, "CMD:");
        // A missing or empty command set skips only this setting, and the search goes on.
        if (fax == -1) {
          _putlog(7, "USBCommonFunction::makeConnectedDeviceInfo checkFaxoutServiceFromDeviceID err\n");
          continue;
        }
        if (fax == 1) {
          _putlog(7, "USBCommonFunction::makeConnectedDeviceInfo fax found\n");
          continue;
        }
        std::memcpy(record->mDeviceID, deviceID, sizeof(record->mDeviceID));
        std::memset(record->mModelName, 0, sizeof(record->mModelName));
        if (deviceIDFormatter(deviceID, "MDL:", record->mModelName, sizeof(record->mModelName)) !=
            kRNXPLXErr_Success) {
          _putlog(7, "USBCommonFunction::makeConnectedDeviceInfo get printer name err\n");
          return kRNXPLXErr_Other;
        }
        std::memset(record->mSerial, 0, sizeof(record->mSerial));
        // Without a serial string descriptor, a printer setting fails the whole record.
        if (getUSBSerialNumber(device, descriptor.iSerialNumber, record->mSerial) != kRNXPLXErr_Success) {
          _putlog(7, "USBCommonFunction::makeConnectedDeviceInfo get serial number err\n");
          return kRNXPLXErr_Other;
        }
        record->mIsPrinter = true;
        if (slots) slots->mPrinterIF = i, slots->mPrinterAlt = a;
      }

      // Any subclass matches here. The utility match needs protocol 0x01, so the two kinds never
      // match the same setting.
      if (cls == 0xFF && proto == 0xFF) {
        record->mIsScanner = true;
        // Until a printer setting is found, the bus address serves as the serial, for example "5".
        // A printer setting found later replaces it at the memset above.
        if (!record->mIsPrinter)
          std::snprintf(record->mSerial, sizeof(record->mSerial), "%u",
                        static_cast<unsigned>(libusb_get_device_address(device)));
        if (slots) slots->mScannerIF = i, slots->mScannerAlt = a;
      }
    }
  }
  return kRNXPLXErr_Success;
}

// True when one comma-separated "CMD:" entry is exactly VRD4, blanks and tabs aside.
bool USBCommonFunction::hasVRD4FromDeviceID(const char* deviceID) {
  char value[kDeviceIDSize] = {};
  // The result is ignored: on failure value stays all zero, and the length check below returns
  // false.
  deviceIDFormatter(deviceID, "CMD:", value, sizeof(value));
  const char* p = value;
  for (;;) {
    while (isBlankOrTab(*p)) ++p;
    // A remaining entry shorter than four characters, such as "PS", cannot match, and no later
    // entry is checked.
    if (std::strlen(p) < 4) return false;
    if (std::strncmp(p, "VRD4", 4) == 0) {
      const char* q = p + 4;
      while (isBlankOrTab(*q)) ++q;
      if (*q == '\0' || *q == ',') return true;
    }
    const char* comma = std::strchr(p, ',');
    if (!comma) return false;
    p = comma + 1;
  }
}

// The "DDS:" value: up to 8 hexadecimal digits, 0 for anything else.
uint32_t USBCommonFunction::getVRD4DDSSize(const char* deviceID) {
  if (!deviceID || deviceID[0] == '\0') return 0;
  char value[kDeviceIDSize] = {};
  if (deviceIDFormatter(deviceID, "DDS:", value, sizeof(value)) != kRNXPLXErr_Success) return 0;
  size_t length = std::strlen(value);
  // More than 8 hexadecimal digits would not fit in 32 bits.
  if (length == 0 || length > 8) return 0;
  uint32_t size = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = value[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return 0;
    // "1A0" builds up as 0x1, then 0x1A, then 0x1A0, which is 416.
    size = (size << 4) | digit;
  }
  return size;
}

// Replaces every non-overlapping occurrence of oldText, left to right. Works on
// a copy, so source and out may be the same buffer.
RNXPLXErr USBCommonFunction::ReplaceCString(const char* source, char* out, size_t* size, const char* oldText,
                                            const char* newText) {
  if (!source || !size || !oldText || !newText) return kRNXPLXErr_InvalidParam;
  const size_t sourceLength = std::strlen(source), oldLength = std::strlen(oldText);
  const size_t newLength = std::strlen(newText);
  if (sourceLength == 0 || oldLength == 0 || sourceLength < oldLength) return kRNXPLXErr_InvalidParam;

  // The copy is needed because out is cleared before anything is read when it is the same buffer
  // as source.
  char* copy = LocalStrDup(source);
  if (!copy) return kRNXPLXErr_Other;

  size_t occurrences = 0;
  // Each search restarts after the previous match, so "aaaa" with "aa" counts 2.
  for (const char* p = std::strstr(copy, oldText); p; p = std::strstr(p + oldLength, oldText)) ++occurrences;
  // For source "a-b-c", old "-" and new "--": 2 occurrences give 5 - 2 + 4 + 1 = 8 bytes,
  // including the terminator.
  const size_t needed = sourceLength - occurrences * oldLength + occurrences * newLength + 1;

  RNXPLXErr result = kRNXPLXErr_Success;
  // A null out makes the call a size query: it succeeds and reports the bytes needed.
  if (!out) {
    *size = needed;
  } else if (needed > *size) {
    result = kRNXPLXErr_InvalidParam;  // never write past what the caller sized
  } else {
    std::memset(out, 0, *size);
    char* w = out;
    const char* r = copy;
    for (const char* p = std::strstr(r, oldText); p; p = std::strstr(r, oldText)) {
      std::memcpy(w, r, p - r);
      w += p - r;
      std::memcpy(w, newText, newLength);
      w += newLength;
      r = p + oldLength;
    }
    std::strcpy(w, r);
  }
  LocalFree(copy);
  return result;
}

RNXPLXErr USBCommonFunction::detachKernelDriver(libusb_device_handle* handle, int ifNumber, bool* detached) {
  *detached = false;
  // Only a return of 1 means a driver is bound. Both 0 and a libusb error leave the interface
  // alone and report success with nothing detached.
  if (libusb_kernel_driver_active(handle, ifNumber) != 1) return kRNXPLXErr_Success;
  int r = libusb_detach_kernel_driver(handle, ifNumber);
  if (r != 0) {
    RNXPLXErr err = ConvertLibusbErr(r);
    _putlog(2, "USBCommonFunction::detachKernelDriver libusb_detach_kernel_driver err %d\n", err);
    return err;
  }
  *detached = true;
  return kRNXPLXErr_Success;
}

// Another program may hold the interface for a moment: the claim is retried
// every 100 ms for the retry period.
RNXPLXErr USBCommonFunction::detachKernelDriverAndClaimIF(libusb_device_handle* handle, int ifNumber,
                                                          bool* detached, int retryMs) {
  // Any detach failure is reported as Other, whatever libusb returned.
  if (detachKernelDriver(handle, ifNumber, detached) != kRNXPLXErr_Success) return kRNXPLXErr_Other;
  const int64_t start = XGTimerGetCurrent();
  int r;
  for (;;) {
    r = libusb_claim_interface(handle, ifNumber);
    if (r == 0) return kRNXPLXErr_Success;
    _putlog(7, "USBCommonFunction::detachKernelDriverAndClaimIF try claim\n");
    usleep(100 * 1000);
    // The time is checked after the pause, so even a zero retry period gives one attempt and one
    // 100 ms pause.
    if (XGTimerGetCurrent() - start >= retryMs) break;
  }
  RNXPLXErr err = ConvertLibusbErr(r);
  _putlog(2, "USBCommonFunction::detachKernelDriverAndClaimIF libusb_claim_interface err %d\n", err);
  // The driver detached above is put back, so a failed claim leaves the interface with its kernel
  // driver bound again.
  attachKernelDriver(handle, ifNumber, detached);
  return err;
}

int USBCommonFunction::attachKernelDriver(libusb_device_handle* handle, int ifNumber, bool* detached) {
  // The flag is cleared before the attach, so a second call does not attach again.
  if (!*detached) return 0;
  *detached = false;
  int r = libusb_attach_kernel_driver(handle, ifNumber);
  _putlog(7, "USBCommonFunction::libusb_attach_kernel_driver err %d\n", r);
  return r;
}

int USBCommonFunction::ReleaseIFAndAttachKernelDriver(libusb_device_handle* handle, int ifNumber,
                                                      bool* detached) {
  int r = libusb_release_interface(handle, ifNumber);
  _putlog(7, "USBCommonFunction::libusb_release_interface err %d\n", r);
  // A failed release leaves the driver detached and the flag set, so a later attachKernelDriver
  // can still restore it.
  if (r != 0) return r;
  return attachKernelDriver(handle, ifNumber, detached);
}

RNXPLXErr USBCommonFunction::ConvertLibusbErr(int libusbErr) {
  _putlog(7, "USBCommonFunction::ConvertLibusbErr+++ libusbErr %d\n", libusbErr);
  RNXPLXErr err;
  switch (libusbErr) {
    case LIBUSB_SUCCESS: err = kRNXPLXErr_Success; break;
    case LIBUSB_ERROR_INVALID_PARAM: err = kRNXPLXErr_InvalidParam; break;
    case LIBUSB_ERROR_NO_DEVICE: err = kRNXPLXErr_NoDevice; break;
    // Busy is reported the same way as a time-out.
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_TIMEOUT: err = kRNXPLXErr_Timeout; break;
    default: err = kRNXPLXErr_Other; break;
  }
  _putlog(7, "USBCommonFunction::ConvertLibusbErr--- err %d\n", err);
  return err;
}

RNXPLXErr USBCommonFunction::ConvertPLXErr(int plxErr) {
  // Engine code 0 is success, 1 and -2 become a time-out, and every other value becomes Other.
  if (plxErr == 0) return kRNXPLXErr_Success;
  if (plxErr == 1 || plxErr == -2) return kRNXPLXErr_Timeout;
  return kRNXPLXErr_Other;
}
