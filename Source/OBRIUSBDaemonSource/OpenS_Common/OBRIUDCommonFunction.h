// OBRIUDCommonFunction: operations several parts of the daemon share: looking
// an attached device up by its address, reading its command sets (the "CMD:"
// value of its IEEE 1284 device ID), splitting a string, copying a text into
// a fixed field, and translating the transport's and the label layer's
// results into OBRI_Err.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "OBRIErr.h"
#include "Primitives/XGTimer.h"
#include "RNXPLX/ConnectedDeviceInfo.h"
#include "RNXPLX/RNXPLXErr.h"
#include "VKSLabel/VKSLabelTypes.h"

class RNXPLX;

class OBRIUDCommonFunction {
 public:
  typedef std::vector<std::string> CMDList;

  // What a lookup waits with. The daemon uses the wall-clock timer and real
  // sleeps; tests pass a clock of their own.
  class Clock {
   public:
    virtual ~Clock() {}
    virtual XGTimerTime Now();
    virtual void SleepMs(int ms);
  };

  virtual ~OBRIUDCommonFunction() {}

  static const int kLookupDefaultTimeoutMs = 10000;
  static const int kLookupRetryMs = 100;

  // Appends the device's command sets to `cmds` (an empty list with 0 when
  // the device ID has none). Callers pass -1: the lookup's default.
  static OBRI_Err GetCMDList(const char* deviceURI, CMDList& cmds, int timeoutMs);
  // Waits until exactly one attached device has the address, then fills
  // `info` (zero-filled by the caller). Negative time-out: 10000 ms.
  static OBRI_Err GetDeviceInfo(const char* deviceURI, ConnectedDeviceInfo& info, int timeoutMs);
  // The same lookup on a given transport and clock.
  static OBRI_Err GetDeviceInfo(RNXPLX& transport, Clock& clock, const char* deviceURI,
                                ConnectedDeviceInfo& info, int timeoutMs);
  // Appends the pieces of `text` between `delimiter`s; nothing is trimmed.
  static OBRI_Err SplitString(const char* text, char delimiter, CMDList& out);
  // The command sets in a device ID, as GetCMDList reads them.
  static OBRI_Err CMDListFromDeviceID(const char* deviceID, CMDList& cmds);
  // Copies at most capacity - 1 characters of `in` into the field `out` of
  // `capacity` bytes and zero-fills the rest, so the field always ends.
  static void CopyText(char* out, size_t capacity, const char* in);

  static OBRI_Err ErrConvert(RNXPLXErr err);
  static OBRI_Err ErrConvert(VKSLPars_Err err);
};
