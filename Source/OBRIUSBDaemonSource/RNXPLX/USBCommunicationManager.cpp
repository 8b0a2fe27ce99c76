/*
 * Manages one USB connection to an addressed device through a private libusb context. initialize
 * parses the address text into mTarget and allocates one reusable bulk transfer per direction.
 * openLibusb then walks the bus for the matching device, picks an interface and its bulk
 * endpoints, and claims it. writeLibusb and readLibusb run asynchronous transfers that the calling
 * thread completes by driving libusb's events, while static callbacks set a per-direction done
 * flag with release order. Each direction also keeps an in-flight flag under a state mutex plus a
 * condition variable, so cancelCore on another thread can cancel a transfer and wait for it to
 * end; mOpenCount lets closeLibusb close the handle only at the last close.
 */
#include "RNXPLX/USBCommunicationManager.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "DebugPrefix/OBRIErrorReport.h"
#include "RNXPLX/ConnectedDeviceInfo.h"
#include "RNXPLX/USBCommonFunction.h"

namespace {

// An address is a scheme, then kAddressHeader, then the name, optionally followed by kSerialKey
// and the serial; parseInfoAddressToMakeDeviceInfo reads it in that order.
constexpr char kPrinterScheme[] = "zorvaUSB://";
constexpr char kScannerScheme[] = "zorvaUSBScanner://";
constexpr char kAddressHeader[] = "ZORVA/";
constexpr char kSerialKey[] = "?serial=";
// Limit on the address after "%20" replacement, terminator included; a longer address is refused
// before it is copied into the stack buffer.
constexpr size_t kAddressSize = 256;

// Printer-class SOFT_RESET.
constexpr uint8_t kReqTypeClassInterfaceOut = 0x21;
constexpr uint8_t kReqSoftReset = 2;
constexpr unsigned kSoftResetTimeoutMs = 10000;
// Standard device-to-host GET_STATUS, used only as a presence probe: its answer is ignored and
// only a no-device error counts.
constexpr uint8_t kReqTypeStandardDeviceIn = 0x80;
constexpr uint8_t kReqGetStatus = 0;
constexpr unsigned kPresenceTimeoutMs = 1000;

// The acquire load pairs with the release stores in the callbacks, so status and actual_length
// written before the flag are visible once this reads nonzero.
bool isDone(const int* done) { return __atomic_load_n(done, __ATOMIC_ACQUIRE) != 0; }

// Decimal text that is all digits and fits; anything else never matches.
bool parseDecimal(const std::string& text, unsigned long* value) {
  // Nine digits at most keeps the value below 10^9, so strtoul cannot overflow even with a 32-bit
  // unsigned long. Empty text is refused, so an address without a serial never matches a device
  // address. "0042" parses to 42.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

// Each callback is fixed once; every transfer of a direction is filled with the same callback,
// which finds this object through user_data.
USBCommunicationManager::USBCommunicationManager() {
  mWriteTrans.mCallBack = staticSubmitWriteCallBack;
  mReadTrans.mCallBack = staticSubmitReadCallBack;
}

// Owners release what a caller left behind: the claimed interface, the
// handle, the transfers and the context, in that order.
USBCommunicationManager::~USBCommunicationManager() { terminate(); }

// Resets what was learned from one device's ID and interface choice; openLibusb calls it for each
// candidate and again on failure.
void USBCommunicationManager::clearDeviceFlags() {
  mVendorInterface = false;
  mVRD4 = false;
  mDDSSize = 0;
}

// Starts an own libusb context and the two transfers, and parses the address.
// A second call first ends what the first one started.
RNXPLXErr USBCommunicationManager::initialize(const char* address) {
  // A null or empty address returns before terminate, so an earlier context and handle stay as
  // they were.
  if (!address || address[0] == '\0') return kRNXPLXErr_InvalidParam;
  // Ending the earlier session first keeps a second initialize from leaking its context, handle or
  // transfers.
  terminate();

  libusb_context* rawContext = nullptr;
  if (libusb_init(&rawContext) != 0) {
    _putlog(7, "USBCommunicationManager::initialize libusb_init err\n");
    return kRNXPLXErr_Other;
  }
  mContext.reset(rawContext);
  mInitialized = true;

  // A parse failure is logged and returned, but the context stays initialized and the transfers
  // are still allocated, so terminate is still needed.
  RNXPLXErr result = parseInfoAddressToMakeDeviceInfo(address, mTarget);
  if (result != kRNXPLXErr_Success)
    _putlog(7, "USBCommunicationManager::initialize parseInfoAddressToMakeDeviceInfo err\n");

  mOpenCount = 0;
  mDDSSize = 0;
  mVRD4 = false;
  // Zero isochronous packets, since these are bulk transfers reused for every transfer of their
  // direction.
  mWriteTrans.mTransfer.reset(libusb_alloc_transfer(0));
  mReadTrans.mTransfer.reset(libusb_alloc_transfer(0));
  // Only an allocation failure overrides the parse result; otherwise a parse error is what the
  // caller sees.
  if (!mWriteTrans.mTransfer || !mReadTrans.mTransfer) result = kRNXPLXErr_Other;
  return result;
}

// Ends the context and frees the transfers; safe in any state, also after a
// failed or missing initialize.
void USBCommunicationManager::terminate() {
  // Forcing mOpenCount to 1 makes closeLibusb release the interface and close the handle however
  // many opens are outstanding.
  if (mTarget.mHandle) {
    mOpenCount = 1;
    closeLibusb();
  }
  // Nothing was started, or an earlier terminate already ran, so there is nothing to free.
  if (!mInitialized && !mContext) return;
  _putlog(7, "USBCommunicationManager::do libusb_exit\n");
  mInitialized = false;
  mWriteTrans.mTransfer.reset();
  mReadTrans.mTransfer.reset();
  mContext.reset();
}

// Succeeds only if prefix starts exactly at text + offset. The length check keeps text + offset
// inside the string; an offset equal to the length compares against the terminator, so any
// nonempty prefix fails.
RNXPLXErr USBCommunicationManager::checkInfoAddressHeader(const char* text, size_t offset, const char* prefix) {
  if (!text || !prefix || std::strlen(text) < offset) return kRNXPLXErr_Other;
  return std::strncmp(text + offset, prefix, std::strlen(prefix)) == 0 ? kRNXPLXErr_Success : kRNXPLXErr_Other;
}

// Reads a device address back: "%20" turns into a blank, the scheme gives the
// form, and the text around "?serial=" gives name and serial.
RNXPLXErr USBCommunicationManager::parseInfoAddressToMakeDeviceInfo(const char* address, DeviceInfo& target) {
  USBCommonFunction common;
  size_t size = 0;
  // The first call only measures: size receives the bytes the replaced text needs, terminator
  // included. For example, "A%20B" needs 4 bytes ("A B" plus terminator).
  if (!address || common.ReplaceCString(address, nullptr, &size, "%20", " ") != kRNXPLXErr_Success ||
      size > kAddressSize)
    return kRNXPLXErr_Other;
  char text[kAddressSize] = {};
  // The second call writes into text with size as its limit, which is already known to fit.
  if (common.ReplaceCString(address, text, &size, "%20", " ") != kRNXPLXErr_Success) return kRNXPLXErr_Other;
  _putlog(7, "USBCommunicationManager::%s\n", text);

  size_t schemeLength;
  // Neither scheme is a prefix of the other, so the order of these tests does not change the
  // outcome.
  if (std::strncmp(text, kPrinterScheme, sizeof(kPrinterScheme) - 1) == 0) {
    // mPrinterForm decides how checkItMatchTargetDeviceInfo matches: by serial and model for
    // printer addresses, by product ID and device address for scanner addresses.
    target.mPrinterForm = true;
    schemeLength = sizeof(kPrinterScheme) - 1;
  } else if (std::strncmp(text, kScannerScheme, sizeof(kScannerScheme) - 1) == 0) {
    target.mPrinterForm = false;
    schemeLength = sizeof(kScannerScheme) - 1;
  } else {
    // An unknown scheme is reported as a bad parameter, while a bad header below gives
    // kRNXPLXErr_Other.
    return kRNXPLXErr_InvalidParam;
  }
  if (checkInfoAddressHeader(text, schemeLength, kAddressHeader) != kRNXPLXErr_Success) return kRNXPLXErr_Other;

  // The text after scheme and header is split at the first "?serial=" only. "M X?serial=12" gives
  // name "M X" and serial "12"; without the key the whole rest is the name and the serial is
  // empty.
  std::string rest(text + schemeLength + sizeof(kAddressHeader) - 1);
  size_t at = rest.find(kSerialKey);
  if (at == std::string::npos) {
    target.mName = rest;
    target.mSerial.clear();
  } else {
    target.mName = rest.substr(0, at);
    target.mSerial = rest.substr(at + sizeof(kSerialKey) - 1);
  }
  return kRNXPLXErr_Success;
}

// Finds the addressed device, chooses the interface for the option, detaches
// a bound kernel driver and claims it. On failure nothing stays held.
RNXPLXErr USBCommunicationManager::openLibusb(bool printerInterface, LibusbOpenOption option, int32_t) {
  // The third, unnamed argument is never read.
  _putlog(7, "USBCommunicationManager::openLibusb++\n");
  clearDeviceFlags();
  // Each rejected candidate overwrites last, so only the final reason survives; at the end
  // everything except a timeout becomes kRNXPLXErr_NoDevice.
  RNXPLXErr last = kRNXPLXErr_NoDevice;
  _putlog(7, "open target -- name:%s serial:%s\n", mTarget.mName.c_str(), mTarget.mSerial.c_str());
  if (!mInitialized || !mContext) {
    _putlog(7, "USBCommunicationManager::openLibusb must initialize before open\n");
    return kRNXPLXErr_NoDevice;
  }
  USBCommonFunction common;
  bool chosen = false;
  {
    // The device list is scoped to this block; only the opened handle is carried past it.
    LibusbDeviceList devices(mContext.get());
    // The loop stops at the first device that passes every check and opens; an invalid list means
    // no iteration at all.
    for (ssize_t i = 0; devices.valid() && i < devices.count() && !chosen; ++i) {
      libusb_device* device = devices[i];
      mInterfaceIndex = mAltIndex = 0;
      mBulkIn = mBulkOut = 0;
      mDetached = false;
      clearDeviceFlags();  // facts of a device passed over must not stick
      _putlog(7, "USBCommunicationManager::openLibusb serch target device %d / %d\n", static_cast<int>(i),
              static_cast<int>(devices.count()));

      libusb_device_descriptor descriptor;
      int r = libusb_get_device_descriptor(device, &descriptor);
      if (r != 0) {
        last = common.ConvertLibusbErr(r);
        continue;
      }
      // Only devices with this vendor ID and at least one configuration are examined; others leave
      // last unchanged.
      if (descriptor.bNumConfigurations == 0 || descriptor.idVendor != OBRI_USB_VENDOR_ID) continue;
      LibusbConfigPtr config = LibusbActiveConfig(device);
      if (!config) continue;

      IFNumAndAltNum slots;
      last = checkItMatchTargetDeviceInfo(device, descriptor, config.get(), slots);
      if (last != kRNXPLXErr_Success) continue;
      last = getInterfaceNumberAndAltNumber(option, slots, printerInterface);
      if (last != kRNXPLXErr_Success) continue;
      last = getRWBulkEndpoint(config.get());
      if (last != kRNXPLXErr_Success) continue;

      // mInterfaceIndex and mAltIndex are array positions in the descriptor, while
      // bInterfaceNumber and bAlternateSetting are the numbers that libusb calls and control
      // requests use.
      const libusb_interface_descriptor& alt = config->interface[mInterfaceIndex].altsetting[mAltIndex];
      mInterfaceNumber = alt.bInterfaceNumber;
      mAltSetting = alt.bAlternateSetting;
      // A handle kept from an earlier successful open is reused rather than opened again.
      if (!mTarget.mHandle) {
        libusb_device_handle* rawHandle = nullptr;
        r = libusb_open(device, &rawHandle);
        if (r != 0) {
          _putlog(7, "USBCommunicationManager::openLibusb libusb_open err %d\n", r);
          last = common.ConvertLibusbErr(r);
          // An open error ends the whole search, not just this candidate.
          break;
        }
        mTarget.mHandle.reset(rawHandle);
      }
      chosen = true;
    }
  }

  if (chosen) {
    // mDetached records whether a kernel driver was detached, so a later release can reattach it.
    last = common.detachKernelDriverAndClaimIF(mTarget.mHandle.get(), mInterfaceNumber, &mDetached, kClaimRetryMs);
    if (last != kRNXPLXErr_Success) {
      _putlog(7, "USBCommunicationManager::openLibusb detachKernelDriverAndClaimIF err %d\n", last);
    } else if (mAltSetting != 0) {
      // A claimed interface starts on setting 0; the chosen one must be selected.
      int r = libusb_set_interface_alt_setting(mTarget.mHandle.get(), mInterfaceNumber, mAltSetting);
      if (r != 0) {
        _putlog(7, "USBCommunicationManager::openLibusb libusb_set_interface_alt_setting err %d\n", r);
        // The claim is released so the failure holds nothing; mDetached still drives the reattach
        // below.
        libusb_release_interface(mTarget.mHandle.get(), mInterfaceNumber);
        last = common.ConvertLibusbErr(r);
      }
    }
    if (last == kRNXPLXErr_Success) {
      // Each success counts one open, and closeLibusb closes the handle only when the count is at
      // most one.
      ++mOpenCount;
      _putlog(7, "USBCommunicationManager::openLibusb--\n");
      return kRNXPLXErr_Success;
    }
  }

  // On any failure a detached kernel driver is given back and the handle is dropped.
  if (mTarget.mHandle) common.attachKernelDriver(mTarget.mHandle.get(), mInterfaceNumber, &mDetached);
  mTarget.mHandle.reset();
  clearDeviceFlags();
  return last == kRNXPLXErr_Timeout ? kRNXPLXErr_Timeout : kRNXPLXErr_NoDevice;
}

// Printer address: the serial-number string and the model name must match.
// Scanner address: the product ID and the bus device address must match.
RNXPLXErr USBCommunicationManager::checkItMatchTargetDeviceInfo(libusb_device* device,
                                                                const libusb_device_descriptor& descriptor,
                                                                const libusb_config_descriptor* config,
                                                                IFNumAndAltNum& slots) {
  USBCommonFunction common;
  if (mTarget.mPrinterForm) {
    char serial[USBCommonFunction::kSerialSize] = {};
    RNXPLXErr r = common.getUSBSerialNumber(device, descriptor.iSerialNumber, serial);
    if (r != kRNXPLXErr_Success) return r;
    // An empty serial in the address matches only a device whose serial reads as empty.
    if (mTarget.mSerial != serial) return kRNXPLXErr_Other;
  } else {
    // For a scanner address, the name field carries the decimal product ID and the serial field
    // the decimal bus address. Name "4660" with serial "5" matches product 0x1234 at device
    // address 5.
    unsigned long productID, address;
    if (!parseDecimal(mTarget.mName, &productID) || productID != descriptor.idProduct ||
        !parseDecimal(mTarget.mSerial, &address) || address != libusb_get_device_address(device))
      return kRNXPLXErr_Other;
  }

  // The record is heap-allocated and freed on every return by the unique_ptr; a failed allocation
  // rejects this device.
  std::unique_ptr<ConnectedDeviceInfo> record(new (std::nothrow) ConnectedDeviceInfo());
  if (!record) return kRNXPLXErr_Other;
  // makeConnectedDeviceInfo fills both the record and the slots that
  // getInterfaceNumberAndAltNumber later chooses from.
  RNXPLXErr r = common.makeConnectedDeviceInfo(descriptor, device, config, record.get(), &slots);
  if (r != kRNXPLXErr_Success) return r;
  // VRD4 facts come only from a non-utility printer record with a nonempty device ID; otherwise
  // they stay as cleared.
  if (!record->mIsUtility && record->mIsPrinter && record->mDeviceID[0] != '\0') {
    mVRD4 = common.hasVRD4FromDeviceID(record->mDeviceID);
    mDDSSize = common.getVRD4DDSSize(record->mDeviceID);
  }
  // Scanner addresses are fully matched at this point; only printer addresses go on to compare the
  // model.
  if (!mTarget.mPrinterForm) return kRNXPLXErr_Success;

  // Cut exactly as the search cuts it, so a listed address always opens.
  char model[sizeof(record->mModelName)] = {};
  r = common.deviceIDFormatter(record->mDeviceID, "MDL:", model, sizeof(model));
  if (r != kRNXPLXErr_Success) return r;
  // The whole name must equal the cut model text exactly, including case.
  if (mTarget.mName != model) return kRNXPLXErr_Other;
  _putlog(7, "USBCommunicationManager::checkItMatchTargetDeviceInfo Name match!\n");
  return kRNXPLXErr_Success;
}

// A slot counts only when both its interface and alternate index are nonnegative; the chosen pair
// goes into mInterfaceIndex and mAltIndex.
RNXPLXErr USBCommunicationManager::getInterfaceNumberAndAltNumber(LibusbOpenOption option, IFNumAndAltNum slots,
                                                                  bool printerInterface) {
  const bool hasUtility = slots.mUtilityIF >= 0 && slots.mUtilityAlt >= 0;
  const bool hasPrinter = slots.mPrinterIF >= 0 && slots.mPrinterAlt >= 0;
  const bool hasScanner = slots.mScannerIF >= 0 && slots.mScannerAlt >= 0;
  auto choose = [this](int32_t itf, int32_t alt, const char* line) {
    _putlog(7, "%s", line);
    mInterfaceIndex = itf;
    mAltIndex = alt;
    return kRNXPLXErr_Success;
  };
  static const char kUtilityLine[] = "USBCommunicationManager::getInterfaceNumberAndAltNumber Open Utility Interface\n";
  static const char kPrinterLine[] = "USBCommunicationManager::getInterfaceNumberAndAltNumber Open Printer Interface\n";
  static const char kScannerLine[] = "USBCommunicationManager::getInterfaceNumberAndAltNumber Open Scanner Interface\n";

  switch (option) {
    case kLibusbOpenDefault:
      // Default prefers the utility interface and marks it as vendor, unless printerInterface is
      // set; otherwise it falls through to the printer case. With utility slot 1/0, printer slot
      // 0/0 and printerInterface false, index 1, alt 0 is chosen.
      if (hasUtility && !printerInterface) {
        mVendorInterface = true;
        return choose(slots.mUtilityIF, slots.mUtilityAlt, kUtilityLine);
      }
      [[fallthrough]];
    case kLibusbOpenPrinter:
      if (!hasPrinter) return kRNXPLXErr_Other;
      return choose(slots.mPrinterIF, slots.mPrinterAlt, kPrinterLine);
    // printerInterface is read only by the default option.
    case kLibusbOpenScanner:
      if (!hasScanner) return kRNXPLXErr_Other;
      return choose(slots.mScannerIF, slots.mScannerAlt, kScannerLine);
    case kLibusbOpenUtility:
      if (!hasUtility) return kRNXPLXErr_Other;
      return choose(slots.mUtilityIF, slots.mUtilityAlt, kUtilityLine);
    default:
      _putlog(7, "USBCommunicationManager::getInterfaceNumberAndAltNumber opt is invalid\n");
      return kRNXPLXErr_Other;
  }
}

// The chosen setting's bulk endpoints; the last of each direction wins.
RNXPLXErr USBCommunicationManager::getRWBulkEndpoint(const libusb_config_descriptor* config) {
  // The endpoints are cleared first, so a failure leaves zeros rather than values from another
  // setting.
  mBulkIn = mBulkOut = 0;
  mBulkInPacketSize = 0;
  // The indices are checked against the descriptor before the arrays are indexed.
  if (!config || mInterfaceIndex < 0 || mInterfaceIndex >= config->bNumInterfaces) return kRNXPLXErr_Other;
  const libusb_interface& itf = config->interface[mInterfaceIndex];
  if (mAltIndex < 0 || mAltIndex >= itf.num_altsetting) return kRNXPLXErr_Other;
  const libusb_interface_descriptor& alt = itf.altsetting[mAltIndex];
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
    // The low two bits of bmAttributes give the transfer type; interrupt and isochronous endpoints
    // are skipped.
    if ((endpoint.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
    if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
      mBulkIn = endpoint.bEndpointAddress;
      // Bits 0 to 10 hold the packet size and higher bits are dropped: 0x1200 gives 0x200, that is
      // 512.
      mBulkInPacketSize = endpoint.wMaxPacketSize & 0x7FF;
    } else
      mBulkOut = endpoint.bEndpointAddress;
  }
  // A setting needs both a bulk IN and a bulk OUT endpoint to be used.
  return (mBulkIn && mBulkOut) ? kRNXPLXErr_Success : kRNXPLXErr_Other;
}

// Releases the interface, gives a detached kernel driver back, and closes the
// handle with the last open.
RNXPLXErr USBCommunicationManager::closeLibusb() {
  _putlog(7, "USBCommunicationManager::closeLibusb++\n");
  if (mTarget.mHandle) {
    USBCommonFunction common;
    // Release and reattach happen on every close, even when the handle stays open for remaining
    // opens.
    common.ReleaseIFAndAttachKernelDriver(mTarget.mHandle.get(), mInterfaceNumber, &mDetached);
    if (mOpenCount <= 1) {
      mTarget.mHandle.reset();
      _putlog(7, "USBCommunicationManager::closeLibusb libusb_close\n");
    }
    // The count never goes below zero, so an extra close leaves it at zero.
    if (mOpenCount > 0) --mOpenCount;
  }
  _putlog(7, "USBCommunicationManager::closeLibusb--\n");
  return kRNXPLXErr_Success;
}

// Sends through the write transfer to mBulkOut, the endpoint getRWBulkEndpoint found at open.
RNXPLXErr USBCommunicationManager::writeLibusb(const void* data, int32_t length, int32_t* count, int32_t timeoutMs) {
  // libusb does not write through the buffer of an OUT transfer.
  return bulkTransLibusb(static_cast<unsigned char*>(const_cast<void*>(data)), length, count, mBulkOut,
                         kBulkTransWrite, timeoutMs);
}

// Reads at most capacity bytes from mBulkIn through the read transfer.
RNXPLXErr USBCommunicationManager::readLibusb(void* buffer, int32_t capacity, int32_t* count, int32_t timeoutMs) {
  return bulkTransLibusb(static_cast<unsigned char*>(buffer), capacity, count, mBulkIn, kBulkTransRead, timeoutMs);
}

// Drives libusb's events on the calling thread (or waits while another
// thread drives them) until a transfer's callback has set *done with release.
void USBCommunicationManager::handleEventsUntilDone(int* done) {
  // Passing done as the completed flag lets libusb return as soon as it changes; mEventWait bounds
  // each call, and the 1 ms sleep paces the loop between calls.
  while (!isDone(done)) {
    libusb_handle_events_timeout_completed(mContext.get(), &mEventWait, done);
    if (!isDone(done)) usleep(1000);
  }
}

// One bulk transfer, start to end on the calling thread: fill, submit, drive
// libusb's events until its callback marks it done, then read its outcome.
// count reports the bytes moved whatever the result.
RNXPLXErr USBCommunicationManager::bulkTransLibusb(unsigned char* buffer, int32_t length, int32_t* count,
                                                   uint8_t endpoint, BulkTransOption direction,
                                                   int32_t timeoutMs) {
  // Negative means kDefaultBulkTimeoutMs. Zero becomes 1 ms, because libusb treats 0 as no limit;
  // kNoTimeLimit becomes 0; any other value is used as is.
  unsigned int libusbTimeout;
  if (timeoutMs < 0)
    libusbTimeout = kDefaultBulkTimeoutMs;
  else if (timeoutMs == 0)
    libusbTimeout = 1;
  else if (timeoutMs == kNoTimeLimit)
    libusbTimeout = 0;
  else
    libusbTimeout = static_cast<unsigned int>(timeoutMs);

  // count is zeroed before any early return, so callers never read a stale value.
  if (count) *count = 0;
  if (!mTarget.mHandle) return kRNXPLXErr_Other;
  if (direction != kBulkTransRead && direction != kBulkTransWrite) return kRNXPLXErr_InvalidParam;
  if (length < 0) return kRNXPLXErr_InvalidParam;
  // Each direction has its own transfer, so one read and one write can be in flight together.
  BulkTransInfo& info = direction == kBulkTransWrite ? mWriteTrans : mReadTrans;
  if (!info.mTransfer) return kRNXPLXErr_Other;
  libusb_transfer* transfer = info.mTransfer.get();

  // The direction lock serializes callers of one direction for the whole transfer, because the
  // transfer object is reused. The state lock is held only around submit and around the end, so
  // cancelCore can take it while the transfer runs.
  std::lock_guard<std::mutex> directionLock(info.mDirectionLock);
  {
    std::lock_guard<std::mutex> state(info.mStateLock);
    // done is reset before submit; otherwise the flag left by the previous transfer would end the
    // wait at once.
    __atomic_store_n(&info.mDone, 0, __ATOMIC_RELEASE);
    libusb_fill_bulk_transfer(transfer, mTarget.mHandle.get(), endpoint, buffer, length, info.mCallBack, this,
                              libusbTimeout);
    _putlog(7, "do libusb_submit_transfer\n");
    int r = libusb_submit_transfer(transfer);
    if (r != 0) {
      _putlog(3, "File :%s, Func :%s, Line :%d, libusb_error : %d, libusb_error_name : %s, libusb_strerror : %s\n",
              OBRIBaseName(__FILE__), "bulkTransLibusb", __LINE__, r, libusb_error_name(r), libusb_strerror(r));
      USBCommonFunction common;
      return common.ConvertLibusbErr(r);
    }
    // mInFlight is set under the state lock only after a successful submit, so cancelCore never
    // cancels a transfer that was not submitted.
    info.mInFlight = true;
  }

  // No lock is held during the wait, so cancelCore on another thread can take the state lock and
  // cancel.
  handleEventsUntilDone(&info.mDone);

  const int status = transfer->status;
  const int actual = transfer->actual_length;
  // mCancelled is set with release when the transfer ended as cancelled.
  if (status == LIBUSB_TRANSFER_CANCELLED) __atomic_store_n(&info.mCancelled, 1u, __ATOMIC_RELEASE);
  {
    // Clearing mInFlight under the lock and then notifying wakes cancelCore, which waits on mEnded
    // for exactly this.
    std::lock_guard<std::mutex> state(info.mStateLock);
    info.mInFlight = false;
  }
  info.mEnded.notify_all();

  if (status != LIBUSB_TRANSFER_COMPLETED)
    _putlog(3, "File :%s, Func :%s, Line :%d, libusb_transfer_status : %d\n", OBRIBaseName(__FILE__),
            "bulkTransLibusb", __LINE__, status);
  _putlog(7, "libusb_submit_transfer actual_length %d status %d\n", actual, status);

  RNXPLXErr result;
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: result = kRNXPLXErr_Success; break;
    case LIBUSB_TRANSFER_CANCELLED: result = kRNXPLXErr_Cancel; break;
    case LIBUSB_TRANSFER_TIMED_OUT: result = kRNXPLXErr_Timeout; break;
    case LIBUSB_TRANSFER_NO_DEVICE: result = kRNXPLXErr_NoDevice; break;
    default: result = kRNXPLXErr_Other; break;
  }
  if (result != kRNXPLXErr_Success) {
    // A halted endpoint would fail every later transfer.
    libusb_clear_halt(mTarget.mHandle.get(), endpoint);
    _putlog(2, direction == kBulkTransWrite
                   ? "USBCommunicationManager::bulkTransLibusb kBulkTransWrite libusb_bulk_transfer RNXPLXErr %d, transLength %d\n"
                   : "USBCommunicationManager::bulkTransLibusb kBulkTransRead libusb_bulk_transfer RNXPLXErr %d, transLength %d\n",
            result, actual);
  }
  // The count is set even on failure: a write that times out after 512 of 4096 bytes reports 512
  // with kRNXPLXErr_Timeout.
  if (count) *count = actual;
  return result;
}

// Any outcome other than no-device, including a timeout or a stall, counts as present.
bool USBCommunicationManager::isDevicePresent() {
  if (!mTarget.mHandle) return false;
  unsigned char status[2] = {};
  int r = controlTransfer(kReqTypeStandardDeviceIn, kReqGetStatus, 0, 0, status, sizeof status, kPresenceTimeoutMs);
  _putlog(7, "USBCommunicationManager::isDevicePresent err %d\n", r);
  return r != LIBUSB_ERROR_NO_DEVICE;
}

// These requests run while another thread may be handling libusb's events
// for a bulk transfer, and so complete this transfer. libusb's synchronous
// call learns of its end from a plain int set on that other thread, with
// nothing ordering the two threads (a data race, and the thread sanitizer
// reports it when the transfer is freed); a flag stored with release and
// loaded with acquire orders the end before everything after it.
int USBCommunicationManager::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                             unsigned char* data, uint16_t length, unsigned int timeoutMs) {
  if (!mTarget.mHandle) return LIBUSB_ERROR_NO_DEVICE;
  LibusbTransferPtr transfer(libusb_alloc_transfer(0));
  // One buffer holds the 8-byte setup packet followed by the data stage, so length 2 needs 10
  // bytes.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[LIBUSB_CONTROL_SETUP_SIZE + length]);
  if (!transfer || !buffer) return LIBUSB_ERROR_NO_MEM;
  libusb_fill_control_setup(buffer.get(), requestType, request, value, index, length);
  const bool in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
  // OUT data is copied behind the setup packet before submit; IN data is copied out only after
  // completion.
  if (!in && length > 0) std::memcpy(buffer.get() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  // done lives in this frame, and the wait below returns only after the callback has set it, so
  // the flag outlives the transfer.
  int done = 0;
  libusb_fill_control_transfer(
      transfer.get(), mTarget.mHandle.get(), buffer.get(),
      [](libusb_transfer* t) { __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE); }, &done,
      timeoutMs);
  const int r = libusb_submit_transfer(transfer.get());
  if (r != 0) return r;
  handleEventsUntilDone(&done);

  // Statuses are mapped to libusb error codes, so the result reads like libusb_control_transfer's:
  // a byte count on success, a negative code otherwise.
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      // For IN requests data must hold length bytes; actual_length does not exceed length.
      if (in) std::memcpy(data, libusb_control_transfer_get_data(transfer.get()), transfer->actual_length);
      return transfer->actual_length;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
  }
}

// Ends both transfers in flight, then resets the printer. Runs on another
// thread than the transfers.
RNXPLXErr USBCommunicationManager::cancelDirectLibusb() {
  _putlog(7, "USBCommunicationManager::cancelDirectLibusb++\n");
  if (!mTarget.mHandle) return kRNXPLXErr_InvalidParam;
  // Cancelling first leaves no bulk transfer pending when the reset goes out; a failed cancel
  // skips the reset.
  RNXPLXErr result = cancelTransfers();
  if (result != kRNXPLXErr_Success) return result;

  // SOFT_RESET carries the interface number in wIndex and has no data stage.
  int r = controlTransfer(kReqTypeClassInterfaceOut, kReqSoftReset, 0, static_cast<uint16_t>(mInterfaceNumber),
                          nullptr, 0, kSoftResetTimeoutMs);
  _putlog(7, "USBCommunicationManager::softreset err %d\n", r);
  // controlTransfer returns a byte count or a negative libusb error, and only a negative value
  // fails.
  if (r < 0) return kRNXPLXErr_Other;
  _putlog(7, "USBCommunicationManager::cancelDirectLibusb--\n");
  return kRNXPLXErr_Success;
}

RNXPLXErr USBCommunicationManager::cancelTransfers() {
  // Both directions are always cancelled; a read failure is reported in preference to a write
  // failure.
  const RNXPLXErr read = cancelCore(mReadTrans);
  const RNXPLXErr write = cancelCore(mWriteTrans);
  return read != kRNXPLXErr_Success ? read : write;
}

RNXPLXErr USBCommunicationManager::cancelWriteTransfer() { return cancelCore(mWriteTrans); }

// Cancels one direction's transfer and waits, at most kCancelWaitMs, until its
// thread has seen it end. A device that is gone cannot hold the caller longer.
RNXPLXErr USBCommunicationManager::cancelCore(BulkTransInfo& info) {
  _putlog(7, "USBCommunicationManager::cancelCore++\n");
  // mCancelled is cleared before the cancel, so only this transfer's end can set it again.
  __atomic_store_n(&info.mCancelled, 0u, __ATOMIC_RELEASE);
  std::unique_lock<std::mutex> state(info.mStateLock);
  // The cancel is issued only under the state lock while mInFlight is set; no transfer in flight
  // is treated like libusb's not-found result.
  int r = info.mInFlight ? libusb_cancel_transfer(info.mTransfer.get()) : LIBUSB_ERROR_NOT_FOUND;
  // Nothing left to cancel counts as success.
  if (r == LIBUSB_ERROR_NOT_FOUND) {
    _putlog(7, "USBCommunicationManager::cancelDirectLibusb-- Is not in progress, already complete, or already cancelled.\n");
    return kRNXPLXErr_Success;
  }
  // A no-device result still waits, because the transfer can still end, with a no-device status.
  if (r != 0 && r != LIBUSB_ERROR_NO_DEVICE) return kRNXPLXErr_Other;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
  while (info.mInFlight) {
    if (std::chrono::steady_clock::now() >= deadline) {
      _putlog(7, "USBCommunicationManager::cancelCore-- transfer did not end in %d ms\n", kCancelWaitMs);
      return kRNXPLXErr_Other;
    }
    // wait_for releases the state lock so bulkTransLibusb can clear mInFlight, and the 100 ms step
    // lets the deadline be rechecked.
    if (!info.mEnded.wait_for(state, std::chrono::milliseconds(100), [&] { return !info.mInFlight; }))
      _putlog(7, "wait cancel complete\n");
  }
  // The device went away under the cancel: the transfer ended, but not as cancelled.
  RNXPLXErr result = r == 0 ? kRNXPLXErr_Success : kRNXPLXErr_Other;
  _putlog(7, "USBCommunicationManager::cancelCore-- err %d\n", result);
  return result;
}

// libusb takes a plain function, so this static trampoline recovers the object from user_data set
// in bulkTransLibusb; a null user_data is ignored.
void LIBUSB_CALL USBCommunicationManager::staticSubmitWriteCallBack(libusb_transfer* transfer) {
  _putlog(7, "USBCommunicationManager::staticSubmitWriteCallBack++\n");
  if (auto* self = static_cast<USBCommunicationManager*>(transfer->user_data)) self->submitWriteCallBack(transfer);
  _putlog(7, "USBCommunicationManager::staticSubmitWriteCallBack--\n");
}

void LIBUSB_CALL USBCommunicationManager::staticSubmitReadCallBack(libusb_transfer* transfer) {
  _putlog(7, "USBCommunicationManager::staticSubmitReadCallBack++\n");
  if (auto* self = static_cast<USBCommunicationManager*>(transfer->user_data)) self->submitReadCallBack(transfer);
  _putlog(7, "USBCommunicationManager::staticSubmitReadCallBack--\n");
}

// The callback only sets done; the waiting thread reads the transfer's status and length
// afterwards.
void USBCommunicationManager::submitWriteCallBack(libusb_transfer*) {
  _putlog(7, "USBCommunicationManager::submitWriteCallBack++\n");
  __atomic_store_n(&mWriteTrans.mDone, 1, __ATOMIC_RELEASE);
  _putlog(7, "USBCommunicationManager::submitWriteCallBack--\n");
}

void USBCommunicationManager::submitReadCallBack(libusb_transfer*) {
  _putlog(7, "USBCommunicationManager::submitReadCallBack++\n");
  __atomic_store_n(&mReadTrans.mDone, 1, __ATOMIC_RELEASE);
  _putlog(7, "USBCommunicationManager::submitReadCallBack--\n");
}
