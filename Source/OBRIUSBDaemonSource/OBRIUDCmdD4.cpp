#include "OBRIUDCmdD4.h"

#include <algorithm>
#include <cstring>

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDCommonFunction.h"
#include "Primitives/LocalAlloc.h"
#include "Primitives/XGTimer.h"
#include "RNXPLX/RNXPLX.h"

namespace {
const char kDataService[] = "ZORVA-DATA";
const char kCtrlService[] = "ZORVA-CTRL";

OBRI_Err Translate(RNXPLXErr err) { return OBRIUDCommonFunction::ErrConvert(err); }

void Check(OBRI_Err err) {
  if (err != kOBRIErr_Success) OBRI_THROW(err);
}
}  // namespace

const unsigned char OBRIUDCmdD4::kStatusCommandD4[5] = {0x73, 0x74, 0x01, 0x00, 0x01};

OBRIUDCmdD4::OBRIUDCmdD4() { mCommand = kOBRIUDCmd_D4; }

// Owners Close first; only the read buffer of a handle left open is freed.
OBRIUDCmdD4::~OBRIUDCmdD4() { LocalFree(mReadBuffer); }

// Opens the printer interface and starts the standard packet link. Any
// failure ends with Close, so nothing stays open.
OBRI_Err OBRIUDCmdD4::Open(const char* deviceURI, OBRIUDCmdOpenMode /*mode*/, int timeoutMs) {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "Open");
  OBRI_Err err = kOBRIErr_Success;
  try {
    const OBRI_Err kept = KeepDeviceURI(deviceURI);
    if (kept != kOBRIErr_Success) OBRI_THROW(kept);
    Check(Translate(mTransport->Initialize(mDeviceURI)));
    Check(Translate(mTransport->Open(true, timeoutMs)));
  }
  OBRI_CATCH(err)
  if (err != kOBRIErr_Success) Close();
  _putlog(7, "OBRIUDCmdD4 %s--- %d \n", "Open", err);
  return err;
}

OBRI_Err OBRIUDCmdD4::Close() {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "Close");
  if (mDataChOpened || mDataCh != nullptr) CloseDataCh();
  if (mTransport != nullptr) {
    if (mCtrlCh != nullptr) mTransport->CloseChannel(mCtrlCh);
    mTransport->Close();
    mTransport->Terminate();
  }
  mCtrlCh = nullptr;
  LocalFree(mDeviceURI);
  mDeviceURI = nullptr;
  _putlog(7, "OBRIUDCmdD4 %s--- %d \n", "Close", kOBRIErr_Success);
  return kOBRIErr_Success;
}

// Opens "ZORVA-DATA", learns its packet sizes and allocates the buffer that
// holds one received packet. A failure after the channel opened closes it.
OBRI_Err OBRIUDCmdD4::OpenDataCh(int timeoutMs) {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "OpenDataCh");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (mTransport == nullptr || mDeviceURI == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    Check(Translate(mTransport->OpenChannel(&mDataCh, kDataService, true, timeoutMs)));
    if (mDataCh == nullptr) OBRI_THROW(kOBRIErr_Other);
    mDataChOpened = true;
    OBRI_Err sizes = Translate(mTransport->GetPacketSize(mDataCh, &mWritePacketSizeData, &mReadPacketSizeData));
    _putlog(7, "OBRIUDCmdD4 %s mWritePacketSizeData %d, mReadPacketSizeData %d\n", "OpenDataCh",
            mWritePacketSizeData, mReadPacketSizeData);
    Check(sizes);
    if (mWritePacketSizeData <= 0 || mReadPacketSizeData <= 0) OBRI_THROW(kOBRIErr_Other);
    mReadBuffer = static_cast<unsigned char*>(LocalAlloc(0, static_cast<unsigned int>(mReadPacketSizeData)));
    if (mReadBuffer == nullptr) OBRI_THROW(kOBRIErr_NoMemory);
  }
  OBRI_CATCH(err)
  if (err != kOBRIErr_Success && mDataChOpened) CloseDataCh();
  _putlog(7, "OBRIUDCmdD4 %s--- %d \n", "OpenDataCh", err);
  return err;
}

// Closes the data channel and drops the read buffer with any remainder.
OBRI_Err OBRIUDCmdD4::CloseDataCh() {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "CloseDataCh");
  if (mDataCh != nullptr && mTransport != nullptr) mTransport->CloseChannel(mDataCh);
  mDataCh = nullptr;
  LocalFree(mReadBuffer);
  mReadBuffer = nullptr;
  mReadOffset = mReadLeft = 0;
  mDataChOpened = false;
  _putlog(7, "OBRIUDCmdD4 %s--- %d \n", "CloseDataCh", kOBRIErr_Success);
  return kOBRIErr_Success;
}

OBRI_Err OBRIUDCmdD4::EnsureDataCh(int timeoutMs) {
  std::lock_guard<std::mutex> hold(mDataChLock);
  return mDataChOpened ? kOBRIErr_Success : OpenDataCh(timeoutMs);
}

// Hands the data over a packet at a time, each call with the caller's full
// time-out, under one overall deadline. The count always holds the bytes
// handed over, so a client can resume after a failure. A time-out of 0 or
// below sets no overall deadline: each packet is then bounded by the
// transport alone.
OBRI_Err OBRIUDCmdD4::WriteLocked(const char* data, int* size, int timeoutMs) {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "Write");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (data == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    const bool bounded = timeoutMs > 0;
    const XGTimerTime deadline = XGTimerGetTimeFromCurrent(bounded ? timeoutMs : 0);
    OBRI_Err opened = EnsureDataCh(timeoutMs);
    if (opened != kOBRIErr_Success) {
      *size = 0;
      _putlog(7, "OBRIUDCmdD4 %s OpenDataCh error %d\n", "Write", opened);
      OBRI_THROW(opened);
    }
    const int total = *size;
    int rest = total;
    while (rest > 0) {
      int32_t chunk = std::min<int32_t>(rest, mWritePacketSizeData);
      const int32_t offered = chunk;
      OBRI_Err step = Translate(mTransport->Write(mDataCh, data + (total - rest), &chunk, timeoutMs));
      if (chunk < 0 || chunk > offered) OBRI_THROW(kOBRIErr_Other);
      rest -= chunk;
      *size = total - rest;
      Check(step);
      if (bounded && XGTimerIsFiredWithEnd(deadline)) OBRI_THROW(kOBRIErr_Timeout);
      if (chunk == 0) OBRI_THROW(kOBRIErr_Other);
    }
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdD4 %s--- %d \n", "Write", err);
  return err;
}

// Delivers what is left of the last packet first, without touching the
// channel; otherwise reads one packet and keeps what the caller has no room
// for. The base makes a negative count 0.
OBRI_Err OBRIUDCmdD4::ReadLocked(char* buf, int* size, int timeoutMs) {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "Read");
  OBRI_Err err = kOBRIErr_Success;
  try {
    Check(EnsureDataCh(timeoutMs));
    const int wanted = *size;
    int n = 0;
    if (mReadLeft > 0) {
      n = std::min(wanted, mReadLeft);
      if (n > 0) std::memcpy(buf, mReadBuffer + mReadOffset, static_cast<size_t>(n));
      mReadOffset += n;
      mReadLeft -= n;
      if (mReadLeft == 0) mReadOffset = 0;
    } else {
      int32_t m = mReadPacketSizeData;
      Check(Translate(mTransport->Read(mDataCh, mReadBuffer, &m, timeoutMs)));
      if (m < 0 || m > mReadPacketSizeData) OBRI_THROW(kOBRIErr_Other);
      n = std::min(wanted, m);
      if (n > 0) std::memcpy(buf, mReadBuffer, static_cast<size_t>(n));
      mReadOffset = wanted < m ? n : 0;
      mReadLeft = wanted < m ? m - n : 0;
    }
    *size = n;
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdD4 %s--- %d \n", "Read", err);
  return err;
}

OBRI_Err OBRIUDCmdD4::GetStatus(char* buf, int* size, int timeoutMs) {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "GetStatus");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (buf == nullptr || size == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    int sent = sizeof(kStatusCommandD4);
    Check(CTRLWriteAndRead(reinterpret_cast<const char*>(kStatusCommandD4), &sent, buf, size, timeoutMs, false));
    if (sent != static_cast<int>(sizeof(kStatusCommandD4)) || *size <= 0) OBRI_THROW(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdD4 %s--- %d size %d\n", "GetStatus", err, size ? *size : 0);
  return err;
}

// The control channel lives for this one exchange. The command must fit one
// control packet and the reply buffer must hold one, so nothing is cut.
OBRI_Err OBRIUDCmdD4::CTRLWriteAndRead(const char* command, int* commandSize, char* reply, int* replySize,
                                       int timeoutMs, bool noRead) {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "CTRLWriteAndRead");
  OBRI_Err err = kOBRIErr_Success;
  std::lock_guard<std::mutex> hold(mCtrlLock);
  try {
    if (command == nullptr || commandSize == nullptr || reply == nullptr || replySize == nullptr)
      OBRI_THROW(kOBRIErr_InvalidParam);
    if (mTransport == nullptr || mDeviceURI == nullptr || *commandSize < 0) OBRI_THROW(kOBRIErr_InvalidParam);
    Check(Translate(mTransport->OpenChannel(&mCtrlCh, kCtrlService, false, timeoutMs)));
    if (mCtrlCh == nullptr) OBRI_THROW(kOBRIErr_Other);
    Check(Translate(mTransport->GetPacketSize(mCtrlCh, &mWritePacketSizeCtrl, &mReadPacketSizeCtrl)));
    if (mWritePacketSizeCtrl <= 0 || mReadPacketSizeCtrl <= 0 || *commandSize > mWritePacketSizeCtrl ||
        *replySize < mReadPacketSizeCtrl)
      OBRI_THROW(kOBRIErr_InvalidParam);
    if (*commandSize == 0) OBRI_THROW(kOBRIErr_Other);   // nothing to send is nothing sent
    Check(Translate(mTransport->Write(mCtrlCh, command, commandSize, timeoutMs)));
    if (*commandSize <= 0) OBRI_THROW(kOBRIErr_Other);
    if (!noRead) {
      const int capacity = *replySize;
      Check(Translate(mTransport->Read(mCtrlCh, reply, replySize, timeoutMs)));
      if (*replySize <= 0 || *replySize > capacity) OBRI_THROW(kOBRIErr_Other);
    }
  }
  OBRI_CATCH(err)
  if (err != kOBRIErr_Success) {
    if (commandSize != nullptr) *commandSize = 0;
    if (replySize != nullptr) *replySize = 0;
  }
  if (mCtrlCh != nullptr) {
    mTransport->CloseChannel(mCtrlCh);
    mCtrlCh = nullptr;
  }
  _putlog(7, "OBRIUDCmdD4 %s--- %d size %d\n", "CTRLWriteAndRead", err, replySize ? *replySize : 0);
  return err;
}

OBRI_Err OBRIUDCmdD4::IOCTL(OBRI_IOCTLMode /*mode*/, void* /*param*/) {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "IOCTL");
  _putlog(7, "OBRIUDCmdD4 %s--- %d\n", "IOCTL", kOBRIErr_Success);
  return kOBRIErr_Success;
}

bool OBRIUDCmdD4::Shareable() { return mTransport && mTransport->IsDevicePresent(); }

OBRI_Err OBRIUDCmdD4::Cancel() {
  _putlog(7, "OBRIUDCmdD4 %s+++\n", "Cancel");
  _putlog(7, "OBRIUDCmdD4 %s--- %d\n", "Cancel", kOBRIErr_Success);
  return kOBRIErr_Success;
}
