#include "OBRIUDCmdDirect.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDCommonFunction.h"
#include "RNXPLX/RNXPLX.h"

namespace {
OBRI_Err Translate(RNXPLXErr err) { return OBRIUDCommonFunction::ErrConvert(err); }
}  // namespace

OBRIUDCmdDirect::OBRIUDCmdDirect() { mCommand = kOBRIUDCmd_Direct; }

// Opens a raw link on the interface set before. Any failure closes again,
// so the handle is left holding nothing.
OBRI_Err OBRIUDCmdDirect::Open(const char* deviceURI, OBRIUDCmdOpenMode /*mode*/, int timeoutMs) {
  OBRI_Err err = kOBRIErr_Success;
  try {
    const OBRI_Err kept = KeepDeviceURI(deviceURI);
    if (kept != kOBRIErr_Success) OBRI_THROW(kept);
    OBRI_Err step = Translate(mTransport->Initialize(mDeviceURI));
    if (step != kOBRIErr_Success) OBRI_THROW(step);
    step = Translate(mTransport->LMOpen(&mRawLink, mOpenIFType, timeoutMs));
    if (step != kOBRIErr_Success) OBRI_THROW(step);
  }
  OBRI_CATCH(err)
  if (err != kOBRIErr_Success) Close();
  return err;
}

OBRI_Err OBRIUDCmdDirect::Close() {
  std::lock_guard<std::mutex> link(mLinkLock);
  CloseRawLink();
  return kOBRIErr_Success;
}

// Sends every byte, one bulk transfer per round. The bytes that went out
// before a time-out or cancel are counted, so the client can resume exactly
// where the device stopped taking data.
OBRI_Err OBRIUDCmdDirect::WriteLocked(const char* data, int* size, int timeoutMs) {
  const int total = *size > 0 ? *size : 0;
  int rest = total;
  OBRI_Err err = kOBRIErr_Success;
  try {
    while (rest > 0) {
      int sent = rest;
      OBRI_Err step = Translate(mTransport->LMWrite(mRawLink, data + (total - rest), &sent, timeoutMs));
      if (sent > 0 && sent <= rest) rest -= sent;
      if (step != kOBRIErr_Success) OBRI_THROW(step);
      if (sent <= 0) OBRI_THROW(kOBRIErr_Other);
    }
  }
  OBRI_CATCH(err)
  const bool countValid = err == kOBRIErr_Success || err == kOBRIErr_Timeout || err == kOBRIErr_Cancelled;
  *size = countValid ? total - rest : 0;
  return err;
}

// One raw read of at most *size bytes. Bytes that arrived before a time-out
// are handed over as a short read rather than dropped.
OBRI_Err OBRIUDCmdDirect::ReadLocked(char* buf, int* size, int timeoutMs) {
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (*size == 0) OBRI_THROW_QUIET(kOBRIErr_Success);
    int got = *size;
    OBRI_Err step = Translate(mTransport->LMRead(mRawLink, buf, &got, timeoutMs));
    if (step == kOBRIErr_Timeout && got > 0 && got < *size) step = kOBRIErr_Success;
    if (step != kOBRIErr_Success) OBRI_THROW(step);
    *size = got;
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRIUDCmdDirect::GetStatus(char* /*buf*/, int* /*size*/, int /*timeoutMs*/) {
  OBRI_Err err = kOBRIErr_Success;
  try {
    OBRI_THROW(kOBRIErr_NotSupported);
  }
  OBRI_CATCH(err)
  return err;
}

bool OBRIUDCmdDirect::Shareable() { return mTransport && mTransport->LMIsDevicePresent(mRawLink); }

OBRI_Err OBRIUDCmdDirect::IOCTL(OBRI_IOCTLMode /*mode*/, void* /*param*/) { return kOBRIErr_Success; }

// Runs without the handle's locks: it is how a blocked transfer of another
// thread is stopped. That transfer then ends with -6.
OBRI_Err OBRIUDCmdDirect::Cancel() {
  OBRI_Err err = kOBRIErr_Success;
  try {
    std::lock_guard<std::mutex> link(mLinkLock);
    if (mTransport == nullptr) OBRI_THROW(kOBRIErr_NoMemory);
    OBRI_Err step = Translate(mTransport->LMCancel(mRawLink));
    if (step != kOBRIErr_Success) OBRI_THROW(step);
  }
  OBRI_CATCH(err)
  return err;
}
