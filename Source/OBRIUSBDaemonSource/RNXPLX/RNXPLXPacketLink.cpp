// The facade's packet link: the USB device opened through the facade's own
// access object, the link adapter on it and one engine (IEEE 1284.4, or the
// VRD4 variant when the caller allows the vendor path on a VRD4-capable
// device), and the named channels of that engine. Engine results are converted with
// ConvertPLXErr; the USB layer's results pass through unchanged.
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "RNXPLX/PLX/VRD4.h"
#include "RNXPLX/PLX/XPLX.h"
#include "RNXPLX/PLX/XPLXLM.h"
#include "RNXPLX/RNXPLX.h"
#include "RNXPLX/RNXPLXFailureLog.h"
#include "RNXPLX/USBCommonFunction.h"
#include "RNXPLX/USBCommunicationManager.h"

namespace {

RNXPLXErr ConvertPLXErr(int plxErr) {
  USBCommonFunction common;
  return common.ConvertPLXErr(plxErr);
}

}  // namespace

void RNXPLX::PacketLinkDeleter::operator()(XPLXLM* adapter) const { delete adapter; }

void RNXPLX::PacketLinkDeleter::operator()(XPLX* engine) const { delete engine; }

void RNXPLX::PacketLinkDeleter::operator()(VRD4* engine) const { delete engine; }

// Opens the device and brings the link up. The printer-interface flag false
// lets the device's utility interface be chosen.
RNXPLXErr RNXPLX::Open(bool printerInterface, int32_t) {
  _putlog(7, "RNXPLX::Open++\n");
  if (mOpened) {
    _putlog(7, "RNXPLX::Double open err\n");
    return kRNXPLXErr_Other;
  }
  if (!mUSBComm) return kRNXPLXErr_Other;
  RNXPLXErr err = mUSBComm->initialize(mDeviceAddress);
  if (err < 0) {
    RNXPLX_LOG_FAILURE("Open", err);
    return err;
  }
  err = mUSBComm->openLibusb(printerInterface, kLibusbOpenDefault, -1);
  if (err < 0) {
    RNXPLX_LOG_FAILURE("Open", err);
    return err;
  }

  mXPLXLM.reset(new (std::nothrow) XPLXLM(mUSBComm.get()));
  if (!mXPLXLM) {
    err = kRNXPLXErr_Other;
  } else if (printerInterface || !mXPLXLM->IsVRD4()) {
    mXPLX.reset(new (std::nothrow) XPLX(mXPLXLM.get()));
    err = mXPLX ? ConvertPLXErr(mXPLX->Open(-1)) : kRNXPLXErr_Other;
  } else {
    mVRD4.reset(new (std::nothrow) VRD4(mXPLXLM.get()));
    err = mVRD4 ? ConvertPLXErr(mVRD4->Open(false)) : kRNXPLXErr_Other;
  }
  if (err != kRNXPLXErr_Success) {
    RNXPLX_LOG_FAILURE("Open", err);
    Close();
  } else {
    mOpened = true;
  }
  _putlog(7, "RNXPLX::Open-- err %d\n", err);
  return err;
}

void RNXPLX::Close() {
  _putlog(7, "RNXPLX::Close++\n");
  if (mXPLX) {
    mXPLX->Close();
    mXPLX.reset();
  }
  if (mVRD4) {
    mVRD4->Close();
    mVRD4.reset();
  }
  mXPLXLM.reset();
  // A handle of the link that ended must not reach a channel of the next one.
  for (uint8_t& slot : mSocketID) slot = 0;
  if (mUSBComm) {
    mUSBComm->closeLibusb();
    mUSBComm->terminate();
  }
  mOpened = false;
  _putlog(7, "RNXPLX::Close--\n");
}

RNXPLXErr RNXPLX::OpenChannel(void** handle, const char* serviceName, bool dataChannel, int32_t timeoutMs) {
  _putlog(7, "RNXPLX::OpenChannel++\n");
  if (!serviceName) {
    _putlog(2, "RNXPLX::OpenChannel-- InvalidParam err\n");
    return kRNXPLXErr_InvalidParam;
  }
  RNXPLXErr err = kRNXPLXErr_Other;
  if (mXPLX && handle) {
    const int slot = XPLX::ChannelIndexOf(serviceName);
    if (slot >= 0) {
      err = ConvertPLXErr(mXPLX->OpenChannel(&mSocketID[slot], serviceName, timeoutMs, dataChannel, false));
      if (err == kRNXPLXErr_Success) {
        *handle = &mSocketID[slot];
      } else {
        *handle = nullptr;
        RNXPLX_LOG_FAILURE("OpenChannel", err);
      }
    }
  } else if (mVRD4 && handle) {
    _VRD4Channel* channel = nullptr;
    err = ConvertPLXErr(mVRD4->GetVRD4Channel(serviceName, &channel));
    *handle = err == kRNXPLXErr_Success ? channel : nullptr;
    if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("OpenChannel", err);
  }
  _putlog(7, "RNXPLX::OpenChannel-- err %d\n", err);
  return err;
}

// Only our own slots are channel handles; anything else is refused rather
// than read.
static uint8_t* SlotOfHandle(uint8_t (&slots)[4], void* handle) {
  for (uint8_t& slot : slots)
    if (handle == &slot) return &slot;
  return nullptr;
}

// A handle that is none of the open engine's channels is a bad parameter.
bool RNXPLX::IsForeignHandle(void* handle) {
  if (mXPLX) return !SlotOfHandle(mSocketID, handle);
  if (mVRD4) return !mVRD4->IsOwnChannel(static_cast<_VRD4Channel*>(handle));
  return false;
}

RNXPLXErr RNXPLX::CloseChannel(void* handle) {
  _putlog(7, "RNXPLX::CloseChannel++\n");
  RNXPLXErr err = kRNXPLXErr_Other;
  uint8_t* slot = SlotOfHandle(mSocketID, handle);
  if (IsForeignHandle(handle)) {
    err = kRNXPLXErr_InvalidParam;
  } else if (mXPLX && slot) {
    const uint8_t sid = *slot;
    err = ConvertPLXErr(mXPLX->CloseChannel(sid));
    if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("CloseChannel", err);
    for (uint8_t& s : mSocketID) {
      if (s == sid) {
        s = 0;
        break;
      }
    }
  } else if (mVRD4) {
    err = kRNXPLXErr_Success;   // VRD4 channels are fixed: nothing to close
  }
  _putlog(7, "RNXPLX::CloseChannel-- err %d\n", err);
  return err;
}

RNXPLXErr RNXPLX::GetPacketSize(void* handle, int32_t* writeSize, int32_t* readSize) {
  _putlog(7, "RNXPLX::GetPacketSize++\n");
  RNXPLXErr err = kRNXPLXErr_Other;
  uint8_t* slot = SlotOfHandle(mSocketID, handle);
  if (IsForeignHandle(handle)) {
    err = kRNXPLXErr_InvalidParam;
  } else if (mXPLX && slot) {
    int w = 0;
    int r = 0;
    err = ConvertPLXErr(mXPLX->GetPacketSize(*slot, &w, &r));
    if (err == kRNXPLXErr_Success) {
      if (writeSize) *writeSize = w;
      if (readSize) *readSize = r;
    }
  } else if (mVRD4) {
    err = ConvertPLXErr(mVRD4->GetPacketSize(static_cast<_VRD4Channel*>(handle), writeSize, readSize));
  }
  _putlog(7, "RNXPLX::GetPacketSize-- err %d\n", err);
  return err;
}

// The data go out as one message: end of message on the last packet.
RNXPLXErr RNXPLX::Write(void* handle, const void* data, int32_t* size, int32_t timeoutMs) {
  _putlog(7, "RNXPLX::Write++ bufsize %d\n", size ? *size : -1);
  RNXPLXErr err = kRNXPLXErr_Other;
  uint8_t* slot = SlotOfHandle(mSocketID, handle);
  if (IsForeignHandle(handle)) {
    err = kRNXPLXErr_InvalidParam;
    if (size) *size = 0;
  } else if (size && mXPLX && slot && *slot != 0) {
    int count = *size;
    err = ConvertPLXErr(mXPLX->WriteChannel(*slot, static_cast<const char*>(data), &count, 1, timeoutMs));
    *size = count;
    if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("Write", err);
  } else if (size && mVRD4) {
    int count = *size;
    err = ConvertPLXErr(
        mVRD4->Write(static_cast<_VRD4Channel*>(handle), static_cast<const char*>(data), &count, 1, timeoutMs));
    *size = count;
    if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("Write", err);
  } else if (size) {
    *size = 0;   // nothing went out: a closed channel or no link
  }
  _putlog(7, "RNXPLX::Write-- err %d transSize %d\n", err, size ? *size : -1);
  return err;
}

RNXPLXErr RNXPLX::Read(void* handle, void* buffer, int32_t* size, int32_t timeoutMs) {
  _putlog(7, "RNXPLX::Read++ bufSize %d\n", size ? *size : -1);
  RNXPLXErr err = kRNXPLXErr_Other;
  uint8_t* slot = SlotOfHandle(mSocketID, handle);
  if (IsForeignHandle(handle)) {
    err = kRNXPLXErr_InvalidParam;
  } else if (size && mXPLX && slot && *slot != 0) {
    int count = *size;
    char control = 0;
    err = ConvertPLXErr(mXPLX->ReadChannel(*slot, static_cast<char*>(buffer), &count, &control, timeoutMs));
    *size = count;
    if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("Read", err);
  } else if (size && mVRD4) {
    int count = *size;
    char control = 0;
    err = ConvertPLXErr(
        mVRD4->Read(static_cast<_VRD4Channel*>(handle), static_cast<char*>(buffer), &count, &control, timeoutMs));
    *size = count;
    if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("Read", err);
  }
  _putlog(7, "RNXPLX::Read-- err %d transSize %d\n", err, size ? *size : -1);
  return err;
}

// Printer status reports come only from the VRD4 variant.
RNXPLXErr RNXPLX::Status(void* handle, void* buffer, int32_t* size, int32_t timeoutMs) {
  _putlog(7, "RNXPLX::Status++\n");
  RNXPLXErr err = kRNXPLXErr_Other;
  if (mVRD4 && IsForeignHandle(handle)) {
    err = kRNXPLXErr_InvalidParam;
  } else if (size && mVRD4) {
    int count = *size;
    char control = 0;
    err = ConvertPLXErr(
        mVRD4->Status(static_cast<_VRD4Channel*>(handle), static_cast<char*>(buffer), &count, &control, timeoutMs));
    *size = count;
    if (err != kRNXPLXErr_Success) RNXPLX_LOG_FAILURE("Status", err);
  }
  _putlog(7, "RNXPLX::Status-- err %d\n", err);
  return err;
}
