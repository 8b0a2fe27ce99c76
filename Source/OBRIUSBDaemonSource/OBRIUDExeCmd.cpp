#include "OBRIUDExeCmd.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDChannelManager.h"
#include "OBRIUDCmdD4.h"
#include "Primitives/LocalAlloc.h"

OBRIUDExeCmd::OBRIUDExeCmd() : OBRIUDDoBase("OBRIUDExeCmd") { _putlog(7, "OBRIUDExeCmd pid = %d : \n", getpid()); }

OBRIUDExeCmd::~OBRIUDExeCmd() {}

OBRI_Err OBRIUDExeCmd::Start() {
  _putlog(7, "OBRIUDExeCmd %s+++\n", "Start");
  OBRI_Err err = ServeInChildProcesses(kSocketPath, "OBRIUDExeCmd", true);
  _putlog(7, "OBRIUDExeCmd %s--- %d \n", "Start", err);
  _putlog(6, "OBRIUDExeCmd %s--- %d \n", "Start", err);
  return err;
}

// Chooses the handle kind, creates and opens the handle in command mode, and
// gives a label handle opened for channel 1 the request's status command.
OBRI_Err OBRIUDExeCmd::OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) {
  _putlog(7, "OBRIUDExeCmd %s+++\n", "OpenChannel");
  OBRI_Err err = kOBRIErr_Success;
  OBRIUDCmdBase* handle = nullptr;
  try {
    if (in == nullptr || out == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    out->cmdHandle = nullptr;
    OBRIUD_Command kind = kOBRIUDCmd_None;
    err = OBRIUDChannelManager::GetUseCommand(in, kind);
    if (err != kOBRIErr_Success) OBRI_THROW(err);
    err = OBRIUDChannelManager::CreateCmdHandle(kind, in->ifType, handle);
    if (err != kOBRIErr_Success) OBRI_THROW(err);
    _putlog(7, "OBRIUDExeCmd %s open cmdHandle's address is %p\n", "OpenChannel", static_cast<void*>(handle));
    if (handle == nullptr) OBRI_THROW(kOBRIErr_NoMemory);
    err = handle->Open(in->device.deviceURI, kOBRIUDCmdOpenMode_Command, in->timeout);
    if (err != kOBRIErr_Success) OBRI_THROW(err);
    if (in->channel == kOBRIOpenCh_Label && in->device.statusCommand != nullptr) {
      OBRIUDStatusCommandInfo info = {handle, in->device.statusCommand, in->device.startKey, in->device.endKey};
      OBRI_Err rejected = handle->IOCTL(kOBRIIOCTL_StatusCommand, &info);
      if (rejected != kOBRIErr_Success) {
        // Closed and destroyed through CloseChannel; the code is not raised.
        OBRIUDCloseChInData close = {handle};
        handle = nullptr;
        CloseChannel(&close);
        _putlog(7, "OBRIUDExeCmd %s--- %d \n", "OpenChannel", rejected);
        return rejected;
      }
    }
    out->cmdHandle = handle;
    handle = nullptr;
  }
  OBRI_CATCH(err)
  // A failed Open has already left the handle closed.
  delete handle;
  _putlog(7, "OBRIUDExeCmd %s--- %d \n", "OpenChannel", err);
  return err;
}

OBRI_Err OBRIUDExeCmd::CloseChannel(OBRIUDCloseChInData* in) {
  _putlog(7, "OBRIUDExeCmd %s+++\n", "CloseChannel");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (in == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    if (in->cmdHandle != nullptr) {
      _putlog(7, "close cmdHandle's address is %p\n", static_cast<void*>(in->cmdHandle));
      in->cmdHandle->Close();
      delete in->cmdHandle;
      in->cmdHandle = nullptr;
    }
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDExeCmd %s--- %d \n", "CloseChannel", err);
  return err;
}

// Connections here own their handles, so there is nothing shared to cancel.
OBRI_Err OBRIUDExeCmd::Cancel(OBRIUDCancelInData* /*in*/) {
  _putlog(7, "OBRIUDExeCmd %s+++\n", "Cancel");
  _putlog(7, "OBRIUDExeCmd %s--- %d \n", "Cancel", 0);
  return kOBRIErr_Success;
}

// Only the packet-level control exchange is offered to clients. The reply
// record goes back to the request loop, which sends and releases it.
OBRI_Err OBRIUDExeCmd::IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) {
  _putlog(7, "OBRIUDExeCmd %s+++\n", "IOCTL");
  OBRI_Err err = kOBRIErr_Success;
  OBRIUDD4CTRLOutData* reply = nullptr;
  try {
    if (in == nullptr || out == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    *out = nullptr;
    if (in->mode != kOBRIIOCTL_D4CTRL) OBRI_THROW(kOBRIErr_InvalidParam);
    // The loop's payload buffer holds at least the whole record, zero beyond
    // what arrived.
    OBRIUDD4CTRLInData request;
    std::memcpy(&request, &in->d4ctrl, sizeof(request));
    if (request.dataSize > kOBRIUDDataAreaSize) OBRI_THROW(kOBRIErr_InvalidParam);
    reply = static_cast<OBRIUDD4CTRLOutData*>(LocalAlloc(0, sizeof(OBRIUDD4CTRLOutData)));
    if (reply == nullptr) OBRI_THROW(kOBRIErr_NoMemory);
    reply->readSize = kOBRIUDDataAreaSize;
    _putlog(7, "OBRIUDExeCmd %s in_dataCTRL.timeoutMilliSec %d\n", "IOCTL", request.timeoutMilliSec);
    err = D4CTRL(&request, reply);
    if (err != kOBRIErr_Success) OBRI_THROW(err);
    *out = reply;
    size = sizeof(OBRIUDD4CTRLOutData);
    reply = nullptr;
  }
  OBRI_CATCH(err)
  LocalFree(reply);
  _putlog(7, "OBRIUDExeCmd %s--- %d \n", "IOCTL", err);
  return err;
}

// The device's command sets are checked before anything is opened: a device
// without command sets (-2) or one that does not speak the packet protocol
// (-1) is answered without touching it.
OBRI_Err OBRIUDExeCmd::D4CTRL(OBRIUDD4CTRLInData* in, OBRIUDD4CTRLOutData* out) {
  _putlog(7, "OBRIUDExeCmd %s+++\n", "D4CTRL");
  OBRI_Err err = kOBRIErr_Success;
  OBRIUDCmdBase* handle = nullptr;
  try {
    if (in == nullptr || out == nullptr || in->dataSize > kOBRIUDDataAreaSize)
      OBRI_THROW(kOBRIErr_InvalidParam);
    const uint32_t capacity = out->readSize <= kOBRIUDDataAreaSize ? out->readSize : kOBRIUDDataAreaSize;
    std::memset(out->data, 0, capacity);
    OBRIUD_Command kind = kOBRIUDCmd_None;
    err = OBRIUDChannelManager::GetDeviceCommand(in->device.deviceURI, kind);
    if (err != kOBRIErr_Success) OBRI_THROW(err);
    if (kind != kOBRIUDCmd_D4) OBRI_THROW(kOBRIErr_NotSupported);
    OBRIUDCmdD4* d4 = new (std::nothrow) OBRIUDCmdD4;
    handle = d4;
    _putlog(7, "OBRIUDExeCmd %s open cmdHandle's address is %p\n", "D4CTRL", static_cast<void*>(handle));
    if (d4 == nullptr) OBRI_THROW(kOBRIErr_NoMemory);
    err = d4->Open(in->device.deviceURI, kOBRIUDCmdOpenMode_Command, in->timeoutMilliSec);
    if (err != kOBRIErr_Success) OBRI_THROW(err);
    int sent = static_cast<int>(in->dataSize);
    char replyBytes[kOBRIUDDataAreaSize] = {};
    int received = sizeof(replyBytes);
    err = d4->CTRLWriteAndRead(in->data, &sent, replyBytes, &received, in->timeoutMilliSec, false);
    _putlog(7, "OBRIUDExeCmd %s readSize %d\n", "D4CTRL", received);
    if (err != kOBRIErr_Success) OBRI_THROW(err);
    if (sent != static_cast<int>(in->dataSize)) OBRI_THROW(kOBRIErr_Other);
    _putlog(7, "OBRIUDExeCmd %s out_data->readSize %d\n", "D4CTRL", out->readSize);
    if (received < 0 || out->readSize < static_cast<uint32_t>(received)) OBRI_THROW(kOBRIErr_InvalidParam);
    out->readSize = static_cast<uint32_t>(received);
    std::memcpy(out->data, replyBytes, static_cast<size_t>(received));
  }
  OBRI_CATCH(err)
  if (handle != nullptr) {
    handle->Close();
    delete handle;
  }
  _putlog(7, "OBRIUDExeCmd %s--- %d\n", "D4CTRL", err);
  return err;
}
