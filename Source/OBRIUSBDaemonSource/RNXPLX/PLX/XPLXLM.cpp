#include "RNXPLX/PLX/XPLXLM.h"

#include "DebugPrefix/OBRILog.h"
#include "RNXPLX/USBCommunicationManager.h"

XPLXLM::XPLXLM(USBCommunicationManager* usb) : mUSBComm(usb) {}

XPLXLM::~XPLXLM() {
  Close();
  mBusDeadline.store(0);
}

RNXPLXErr XPLXLM::Open(int) { return kRNXPLXErr_Success; }

RNXPLXErr XPLXLM::Close() { return kRNXPLXErr_Success; }

// A transfer that succeeds without moving a byte is a failure: the engines
// would otherwise loop on a device that takes nothing. The bytes moved are
// reported also when the transfer failed.
RNXPLXErr XPLXLM::Write(const char* data, long* size) {
  mBusDeadline.store(XGTimerGetTimeFromCurrent(kBusTimeoutMs));
  int32_t count = 0;
  if (size) {
    count = static_cast<int32_t>(*size & 0xFFFFFFFF);
    *size = 0;
  }
  RNXPLXErr err;
  if (!data || !size) {
    err = kRNXPLXErr_Timeout;
  } else if (!mUSBComm) {
    err = kRNXPLXErr_Other;
  } else {
    int32_t written = 0;
    err = mUSBComm->writeLibusb(data, count, &written, -1);
    *size = written > 0 ? written : 0;
    if (err == kRNXPLXErr_Success && written <= 0) err = kRNXPLXErr_Other;
  }
  mBusDeadline.store(0);
  return err;
}

// An empty read is a success; the engines back off on it.
RNXPLXErr XPLXLM::Read(char* buf, long* size) {
  _putlog(7, "XPLXLM::Read+++\n");
  mBusDeadline.store(XGTimerGetTimeFromCurrent(kBusTimeoutMs));
  RNXPLXErr err;
  if (!size) {
    err = kRNXPLXErr_Timeout;
  } else {
    const int32_t capacity = static_cast<int32_t>(*size & 0xFFFFFFFF);
    *size = 0;
    if (!mUSBComm) {
      err = kRNXPLXErr_Other;
    } else {
      int32_t got = 0;
      err = mUSBComm->readLibusb(buf, capacity, &got, -1);
      if (err == kRNXPLXErr_Success) *size = got;
    }
  }
  mBusDeadline.store(0);
  _putlog(7, "XPLXLM::Read---  err = %d   size = %d\n", err, size ? static_cast<int>(*size) : 0);
  return err;
}

int XPLXLM::CheckBusTimeout() {
  const XGTimerTime deadline = mBusDeadline.load();
  if (deadline != 0 && XGTimerGetCurrent() > deadline) {
    _putlog(7, "XPLXLM::CheckBusTimeout  timeout\n");
    return -1;
  }
  return 0;
}

// Ends the transfers in flight (a cancel, waited for within a bound), so the
// engine learns what a hung transfer moved; the device is not reset.
RNXPLXErr XPLXLM::KillIO() { return mUSBComm ? mUSBComm->cancelTransfers() : kRNXPLXErr_Success; }

RNXPLXErr XPLXLM::KillWrite() { return mUSBComm ? mUSBComm->cancelWriteTransfer() : kRNXPLXErr_Success; }

bool XPLXLM::IsDevicePresent() { return !mUSBComm || mUSBComm->isDevicePresent(); }

bool XPLXLM::IsCancel() { return false; }

bool XPLXLM::IsVRD4() { return mUSBComm && mUSBComm->IsVRD4(); }

bool XPLXLM::IsNeedD4ZorvaExitCommand() { return mUSBComm && mUSBComm->IsVRD4(); }

bool XPLXLM::IsNeedD4ExitCommand() { return mUSBComm && mUSBComm->isNeedD4ExitCommand(); }

bool XPLXLM::IsStopWriteData() { return false; }

bool XPLXLM::IsUSBVendorClass() { return mUSBComm && mUSBComm->isNeedD4ExitCommand(); }

uint32_t XPLXLM::GetVRD4DDSSize() { return mUSBComm ? mUSBComm->getVRD4DDSSize() : 0; }

int XPLXLM::GetBulkInPacketSize() { return mUSBComm ? mUSBComm->bulkInPacketSize() : 0; }

long XPLXLM::BulkInCapacity(long room) {
  const int packet = GetBulkInPacketSize();
  return packet > 0 && room > 0 ? room - room % packet : room;
}
