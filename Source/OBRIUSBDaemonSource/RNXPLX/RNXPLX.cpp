/*
 * Fronts the transport for its callers. Device lists go through the detector, and Initialize keeps
 * one device address. Each raw link gets a USB access object of its own, opened on that address
 * and returned as an opaque handle. LMWrite, LMRead, LMCancel and LMIsDevicePresent cast that
 * handle back, and LMClose frees it. The two members built in the constructor are null when
 * allocation fails, and the methods that use them then return kRNXPLXErr_Other or false.
 * Initialize must run before LMOpen, which reads the kept address.
 */
#include "RNXPLX/RNXPLX.h"

#include <cstring>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "RNXPLX/RNXPLXFailureLog.h"
#include "RNXPLX/USBCommunicationManager.h"
#include "RNXPLX/USBConnectedDeviceDetector.h"

RNXPLX::RNXPLX()
    : mUSBComm(new (std::nothrow) USBCommunicationManager()),
      mDetector(new (std::nothrow) USBConnectedDeviceDetector()) {}

RNXPLX::~RNXPLX() = default;

// Searches the bus now; with an address, lists only that device.
RNXPLXErr RNXPLX::CreateUSBListImmediate(const char* address, std::vector<ConnectedDeviceInfo*>& list) {
  _putlog(7, "RNXPLX::CreateUSBListImmediate++\n");
  RNXPLXErr err;
  if (!list.empty()) {
    _putlog(7, "RNXPLX::CreateUSBListImmediate ConnectedDeviceInfo vector should be empty\n");
    err = kRNXPLXErr_InvalidParam;
  } else if (!mDetector) {
    err = kRNXPLXErr_Other;
  } else {
    err = mDetector->getConnectedDeviceInfo(list, address);
  }
  _putlog(7, "RNXPLX::CreateUSBListImmediate-- err %d\n", err);
  return err;
}

RNXPLXErr RNXPLX::ReleaseUSBList(std::vector<ConnectedDeviceInfo*>& list) {
  _putlog(7, "RNXPLX::ReleaseUSBList++\n");
  // An empty list needs no detector, so it succeeds even when the detector could not be allocated.
  if (list.empty()) return kRNXPLXErr_Success;
  if (!mDetector) return kRNXPLXErr_Other;
  RNXPLXErr err = mDetector->releaseUSBList(list);
  _putlog(7, "RNXPLX::ReleaseUSBList--\n");
  return err;
}

// An address longer than any device address is refused, and the one kept
// before is dropped, so a later open cannot reach an older device.
RNXPLXErr RNXPLX::Initialize(const char* address) {
  _putlog(7, "RNXPLX::Initialize++ %s\n", address ? address : "(null)");
  RNXPLXErr err = kRNXPLXErr_Success;
  if (!address || address[0] == '\0') {
    err = kRNXPLXErr_Other;
  } else if (strnlen(address, kMaxAddressLength + 1) > kMaxAddressLength) {
    std::memset(mDeviceAddress, 0, sizeof(mDeviceAddress));
    err = kRNXPLXErr_InvalidParam;
  } else {
    std::memset(mDeviceAddress, 0, sizeof(mDeviceAddress));
    // The length check above keeps this copy well inside the 512-byte field.
    std::strcpy(mDeviceAddress, address);
  }
  _putlog(7, "RNXPLX::Initialize-- err %d\n", err);
  return err;
}

void RNXPLX::Terminate() {
  // Only logs; the kept address stays for a later LMOpen.
  _putlog(7, "RNXPLX::Terminate++\n");
  _putlog(7, "RNXPLX::Terminate--\n");
}

// Opens a raw link on a new access object for the kept address; the handle
// is that object, or none on failure (then nothing is left behind).
RNXPLXErr RNXPLX::LMOpen(void** handle, LMOpenOpt type, int32_t timeoutMs) {
  _putlog(7, "RNXPLX::LMOpen++ IF Type is %d\n", static_cast<int>(type));
  // Cleared first so that every failure path below leaves the caller's handle null.
  if (handle) *handle = nullptr;
  if (!handle || (type != kLMOpenOpt_Printer && type != kLMOpenOpt_Scanner && type != kLMOpenOpt_Utility)) {
    _putlog(7, "RNXPLX::LMOpen InvalidParam err\n");
    return kRNXPLXErr_InvalidParam;
  }
  std::unique_ptr<USBCommunicationManager> link(new (std::nothrow) USBCommunicationManager());
  if (!link) {
    _putlog(7, "RNXPLX::LMOpen openLibusb err\n");
    return kRNXPLXErr_Other;
  }
  RNXPLXErr err = link->initialize(mDeviceAddress);
  if (err < 0) {
    RNXPLX_LOG_FAILURE("LMOpen", err);
    return err;  // the new object is ended and freed with link
  }
  // The option is cast as it is, so only the three values checked above reach openLibusb.
  err = link->openLibusb(false, static_cast<LibusbOpenOption>(type), timeoutMs);
  if (err < 0) {
    RNXPLX_LOG_FAILURE("LMOpen", err);
    return err;
  }
  *handle = link.release();
  _putlog(7, "RNXPLX::LMOpen-- err %d\n", kRNXPLXErr_Success);
  return kRNXPLXErr_Success;
}

RNXPLXErr RNXPLX::LMClose(void* handle) {
  _putlog(7, "RNXPLX::LMClose++\n");
  if (!handle) return kRNXPLXErr_Other;
  // Ownership comes back here, so the object is freed when this function returns even if
  // closeLibusb fails; terminate runs in either case.
  std::unique_ptr<USBCommunicationManager> link(static_cast<USBCommunicationManager*>(handle));
  RNXPLXErr err = link->closeLibusb();
  link->terminate();
  _putlog(7, "RNXPLX::LMClose-- err %d\n", err);
  return err;
}

RNXPLXErr RNXPLX::LMWrite(void* handle, const void* data, int32_t* size, int32_t timeoutMs) {
  _putlog(7, "RNXPLX::LMWrite++ write size %d\n", size ? *size : -1);
  if (!handle || !data || !size) return kRNXPLXErr_Other;
  auto* link = static_cast<USBCommunicationManager*>(handle);
  int32_t written = 0;
  RNXPLXErr err = link->writeLibusb(data, *size, &written, timeoutMs);
  *size = written;
  if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("LMWrite", err);
  _putlog(7, "RNXPLX::LMWrite-- err %d act size %d\n", err, *size);
  return err;
}

RNXPLXErr RNXPLX::LMRead(void* handle, void* buffer, int32_t* size, int32_t timeoutMs) {
  _putlog(7, "RNXPLX::LMRead++\n");
  if (!handle || !buffer || !size) return kRNXPLXErr_Other;
  auto* link = static_cast<USBCommunicationManager*>(handle);
  int32_t got = 0;
  RNXPLXErr err = link->readLibusb(buffer, *size, &got, timeoutMs);
  if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("LMRead", err);
  // Bytes that arrived before a time-out or cancel are the caller's data too.
  if (err == kRNXPLXErr_Success || got > 0) *size = got;
  _putlog(7, "RNXPLX::LMRead-- err %d\n", err);
  return err;
}

bool RNXPLX::LMIsDevicePresent(void* handle) {
  return handle && static_cast<USBCommunicationManager*>(handle)->isDevicePresent();
}

bool RNXPLX::IsDevicePresent() { return mUSBComm && mUSBComm->isDevicePresent(); }

RNXPLXErr RNXPLX::LMCancel(void* handle) {
  _putlog(7, "RNXPLX::LMCancel++\n");
  if (!handle) return kRNXPLXErr_Other;
  RNXPLXErr err = static_cast<USBCommunicationManager*>(handle)->cancelDirectLibusb();
  _putlog(7, "RNXPLX::LMCancel-- err %d\n", err);
  return err;
}
