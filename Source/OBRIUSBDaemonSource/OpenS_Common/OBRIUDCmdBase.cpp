#include "OBRIUDCmdBase.h"

#include <new>

#include "DebugPrefix/OBRIErrorReport.h"
#include "Primitives/LocalAlloc.h"
#include "RNXPLX/RNXPLX.h"

OBRIUDCmdBase::OBRIUDCmdBase() : mTransport(new (std::nothrow) RNXPLX) {}

OBRIUDCmdBase::~OBRIUDCmdBase() { delete mTransport; }

OBRI_Err OBRIUDCmdBase::KeepDeviceURI(const char* deviceURI) {
  if (deviceURI == nullptr) return kOBRIErr_InvalidParam;
  if (mDeviceURI != nullptr) return kOBRIErr_AlreadyOpen;
  if (mTransport == nullptr) return kOBRIErr_NoMemory;
  mDeviceURI = LocalStrDup(deviceURI);
  return mDeviceURI != nullptr ? kOBRIErr_Success : kOBRIErr_NoMemory;
}

void OBRIUDCmdBase::CloseRawLink() {
  if (mTransport != nullptr) {
    mTransport->LMClose(mRawLink);  // no raw link gives -5, which changes nothing
    mTransport->Terminate();
  }
  mRawLink = nullptr;
  LocalFree(mDeviceURI);
  mDeviceURI = nullptr;
}

// Writers of a shared handle take turns, so each write's bytes reach the
// device in one piece.
OBRI_Err OBRIUDCmdBase::Write(const char* data, int* size, int timeoutMs) {
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (size == nullptr || (*size > 0 && data == nullptr)) OBRI_THROW(kOBRIErr_InvalidParam);
    std::lock_guard<std::mutex> hold(mWriteLock);
    err = WriteLocked(data, size, timeoutMs);
  }
  OBRI_CATCH(err)
  return err;
}

// A negative count asks for nothing; a count above 0 needs somewhere to put
// the bytes. A null buffer with count 0 stays a valid request: the label
// handle answers it with the size of its pending reply.
OBRI_Err OBRIUDCmdBase::Read(char* buf, int* size, int timeoutMs) {
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (size == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    if (*size < 0) *size = 0;
    if (*size > 0 && buf == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    const int capacity = *size;
    std::lock_guard<std::mutex> hold(mReadLock);
    err = ReadLocked(buf, size, timeoutMs);
    // A handle never hands back more than the buffer holds.
    if (err == kOBRIErr_Success && buf != nullptr && *size > capacity) OBRI_THROW(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  return err;
}
