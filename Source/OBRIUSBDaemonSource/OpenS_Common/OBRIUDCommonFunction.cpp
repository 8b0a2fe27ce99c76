/*
 * Finds an attached device by its address through the transport, searching again until exactly one
 * matches or the deadline passes, then copies that device's fields into the caller's record.
 * GetCMDList builds on this lookup: it reads the "CMD:" value from the device ID and splits it at
 * commas. The two ErrConvert overloads translate transport and label-layer results into OBRI_Err,
 * and any result they do not list becomes kOBRIErr_Other. The clock is a parameter so that tests
 * can replace the waits.
 */
#include "OBRIUDCommonFunction.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "RNXPLX/RNXPLX.h"
#include "RNXPLX/USBCommonFunction.h"

#include <cstring>
#include <new>
#include <unistd.h>

XGTimerTime OBRIUDCommonFunction::Clock::Now() { return XGTimerGetCurrent(); }

void OBRIUDCommonFunction::Clock::SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Counted with strnlen, so a source longer than the field is read no further
// than the field holds.
void OBRIUDCommonFunction::CopyText(char* out, size_t capacity, const char* in) {
  // Example: with capacity 8 and in "ABCDEFGHIJ", n is 7, so seven bytes are copied and the last
  // byte is set to zero.
  const size_t n = strnlen(in, capacity - 1);
  std::memcpy(out, in, n);
  std::memset(out + n, 0, capacity - n);
}

OBRI_Err OBRIUDCommonFunction::GetDeviceInfo(const char* deviceURI, ConnectedDeviceInfo& info,
                                            int timeoutMs) {
  // The transport exists only for this one lookup; with nothrow, a failed allocation returns
  // kOBRIErr_NoMemory instead of throwing.
  RNXPLX* transport = new (std::nothrow) RNXPLX();
  if (!transport) return kOBRIErr_NoMemory;
  Clock clock;
  OBRI_Err err = GetDeviceInfo(*transport, clock, deviceURI, info, timeoutMs);
  delete transport;
  return err;
}

// Repeats the transport's device search every 100 ms until exactly one
// attached device has the address or the deadline passes.
OBRI_Err OBRIUDCommonFunction::GetDeviceInfo(RNXPLX& transport, Clock& clock,
                                            const char* deviceURI, ConnectedDeviceInfo& info,
                                            int timeoutMs) {
  _putlog(7, "OBRIUDCommonFunction %s+++\n", "GetDeviceInfo");
  OBRI_Err err = 0;
  std::vector<ConnectedDeviceInfo*> list;
  try {
    // Without an address the search would list every device.
    if (!deviceURI || !*deviceURI) OBRI_THROW(kOBRIErr_InvalidParam);
    if (timeoutMs < 0) timeoutMs = kLookupDefaultTimeoutMs;
    // The deadline is fixed once, so with the default 10000 ms and 100 ms pauses there are about a
    // hundred searches at most.
    const XGTimerTime deadline = clock.Now() + timeoutMs;
    for (;;) {
      RNXPLXErr found = transport.CreateUSBListImmediate(deviceURI, list);
      // A search that finds no device, more than one device, or reports an error is repeated, not
      // used.
      if (list.size() == 1 && list[0] && found == kRNXPLXErr_Success) break;
      // The deadline is checked only after a failed search, so even a zero time-out searches once.
      if (deadline - clock.Now() <= 0) OBRI_THROW(kOBRIErr_NoDevice);
      clock.SleepMs(kLookupRetryMs);
    }
    const ConnectedDeviceInfo* device = list[0];
    CopyText(info.mModelName, sizeof info.mModelName, device->mModelName);
    CopyText(info.mDeviceAddress, sizeof info.mDeviceAddress, device->mDeviceAddress);
    CopyText(info.mSerial, sizeof info.mSerial, device->mSerial);
    CopyText(info.mDeviceID, sizeof info.mDeviceID, device->mDeviceID);
    info.mProductID = device->mProductID;
  }
  OBRI_CATCH(err)
  transport.ReleaseUSBList(list);
  _putlog(7, "OBRIUDCommonFunction %s--- %d \n", "GetDeviceInfo", err);
  return err;
}

OBRI_Err OBRIUDCommonFunction::GetCMDList(const char* deviceURI, CMDList& cmds, int timeoutMs) {
  _putlog(7, "OBRIUDCommonFunction %s+++\n", "GetCMDList");
  OBRI_Err err = 0;
  try {
    if (!deviceURI) OBRI_THROW(kOBRIErr_InvalidParam);
    ConnectedDeviceInfo* info = new (std::nothrow) ConnectedDeviceInfo();
    if (!info) OBRI_THROW(kOBRIErr_NoMemory);
    err = GetDeviceInfo(deviceURI, *info, timeoutMs);
    // The command sets are read only after a successful lookup, and info is freed before any
    // rethrow so it cannot leak.
    if (err == 0) err = CMDListFromDeviceID(info->mDeviceID, cmds);
    delete info;
    if (err) OBRI_THROW(err);
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCommonFunction %s--- %d \n", "GetCMDList", err);
  return err;
}

OBRI_Err OBRIUDCommonFunction::CMDListFromDeviceID(const char* deviceID, CMDList& cmds) {
  // A null or empty device ID returns 0 and leaves cmds as it was.
  if (!deviceID || !*deviceID) return 0;
  char value[512] = {0};
  // A missing key, or no ';' after it, leaves the value empty.
  USBCommonFunction usb;
  if (usb.deviceIDFormatter(deviceID, "CMD:", value, sizeof value) != kRNXPLXErr_Success) value[0] = '\0';
  _putlog(7, "OBRIUDCommonFunction %s CMD %s\n", "GetCMDList", value);
  // Example: the value "ESCPL2,BDC,D4" appends three entries.
  SplitString(value, ',', cmds);
  if (!cmds.empty()) _putlog(7, "OBRIUDCommonFunction %s splited %s\n", "GetCMDList", cmds[0].c_str());
  return 0;
}

OBRI_Err OBRIUDCommonFunction::SplitString(const char* text, char delimiter, CMDList& out) {
  _putlog(7, "OBRIUDCommonFunction %s+++\n", "SplitString");
  OBRI_Err err = 0;
  try {
    if (text) {
      const char* piece = text;
      for (const char* p = text; *p; ++p) {
        if (*p != delimiter) continue;
        // An empty piece between two adjacent delimiters is kept; only a trailing empty piece is
        // dropped, so "A,,B," gives "A", "" and "B".
        out.emplace_back(piece, p - piece);
        piece = p + 1;
      }
      if (*piece) out.emplace_back(piece);
    }
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCommonFunction %s--- %d \n", "SplitString", err);
  return err;
}

OBRI_Err OBRIUDCommonFunction::ErrConvert(RNXPLXErr err) {
  switch (err) {
    case kRNXPLXErr_Success: return 0;
    case kRNXPLXErr_Timeout: return kOBRIErr_Timeout;
    case kRNXPLXErr_InvalidParam: return kOBRIErr_InvalidParam;
    case kRNXPLXErr_NoDevice: return kOBRIErr_NoDevice;
    case kRNXPLXErr_Cancel: return kOBRIErr_Cancelled;
    default: return kOBRIErr_Other;
  }
}

OBRI_Err OBRIUDCommonFunction::ErrConvert(VKSLPars_Err err) {
  // Label-layer codes are matched by number; anything outside 0 to -8 becomes kOBRIErr_Other.
  switch (static_cast<int32_t>(err)) {
    case 0: return 0;
    case -1: return kOBRIErr_NotSupported;
    case -2: return kOBRIErr_Cancelled;
    case -3: return kOBRIErr_InvalidParam;
    case -4: return kOBRIErr_NoMemory;
    case -5: return kOBRIErr_Timeout;
    case -6: return kOBRIErr_OpenMode;
    case -7: return kOBRIErr_LabelSize;
    case -8: return kOBRIErr_AlreadyOpen;
    default: return kOBRIErr_Other;
  }
}
