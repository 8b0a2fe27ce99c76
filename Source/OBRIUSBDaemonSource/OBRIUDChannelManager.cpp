/*
 * Decides which command handler serves an open-channel request and then builds it. GetUseCommand
 * tells a printer from a scanner by the URI's scheme. For a printer it fetches the device's
 * command list, derives the offered channels with GetAvailableChannel, and checks the requested
 * channel against them. It then picks a kind with GetShouldUseCommand, unless the direct channel
 * was asked for. CreateCmdHandle allocates the handler for that kind, and a direct handler also
 * gets an open option mapped from the interface type.
 */
#include "OBRIUDChannelManager.h"

#include <cstring>
#include <new>

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDCmdD4.h"
#include "OBRIUDCmdDirect.h"
#include "OBRIUDCmdLabel.h"
#include "OBRIUDCommonFunction.h"
#include "OBRIUDRecords.h"

namespace {
const char kPrinterScheme[] = "zorvaUSB://";
const char kScannerScheme[] = "zorvaUSBScanner://";
const char kLabelCommand[] = "VKSLABEL";
const char kD4Command[] = "D4";

bool BeginsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
}  // namespace

OBRI_Err OBRIUDChannelManager::GetUseCommand(OBRIUDOpenChInData* request, OBRIUD_Command& kind) {
  // A null request passes a null URI, so the overload below fails with the invalid-parameter error
  // and leaves kind untouched.
  if (request == nullptr) return GetUseCommand(nullptr, 0, kind, nullptr);
  return GetUseCommand(request->device.deviceURI, request->channel, kind,
                       &OBRIUDCommonFunction::GetCMDList);
}

// A printer is asked for its command sets; a scanner is decided without
// touching the bus and accepts only the direct channel.
OBRI_Err OBRIUDChannelManager::GetUseCommand(const char* deviceURI, OBRI_OpenChChannel channel,
                                             OBRIUD_Command& kind, CMDListFetcher fetch) {
  _putlog(7, "OBRIUDChannelManager %s+++\n", __func__);
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (deviceURI == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    OBRIUD_Command chosen = kOBRIUDCmd_None;
    if (BeginsWith(deviceURI, kPrinterScheme)) {
      _putlog(7, "OBRIUDChannelManager %s deviceURI is printer\n", __func__);
      CMDList cmds;
      // With no fetcher, the printer path fails with the generic error before any command list
      // exists.
      OBRI_Err fetched = fetch ? fetch(deviceURI, cmds, -1) : kOBRIErr_Other;
      if (fetched != kOBRIErr_Success) OBRI_THROW(fetched);
      if (cmds.empty()) OBRI_THROW(kOBRIErr_NoDevice);
      int available = 0;
      GetAvailableChannel(cmds, available);
      _putlog(7, "OBRIUDChannelManager %s available ch %x\n", __func__, available);
      // The channel is tested as a bit mask against the offered set, so asking for the label
      // channel on a printer without the label command set gives NoChannel.
      if ((channel & static_cast<OBRI_OpenChChannel>(available)) == 0) OBRI_THROW(kOBRIErr_NoChannel);
      // A direct request skips command selection, even on a printer that offers the label or D4
      // sets.
      if (channel == kOBRIOpenCh_Direct)
        chosen = kOBRIUDCmd_Direct;
      else
        GetShouldUseCommand(cmds, chosen);
    } else if (BeginsWith(deviceURI, kScannerScheme)) {
      _putlog(7, "OBRIUDChannelManager %s deviceURI is scanner\n", __func__);
      if (channel != kOBRIOpenCh_Direct) OBRI_THROW(kOBRIErr_InvalidParam);
      chosen = kOBRIUDCmd_Direct;
    } else {
      OBRI_THROW(kOBRIErr_InvalidParam);
    }
    // kind is written only here, so on any raised error the caller's value stays as it was.
    kind = chosen;
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDChannelManager %s--- %d \n", __func__, err);
  return err;
}

OBRI_Err OBRIUDChannelManager::GetAvailableChannel(CMDList cmds, int& channels) {
  _putlog(7, "OBRIUDChannelManager %s+++\n", __func__);
  int offered = 0;
  // An empty list offers no channel at all. Otherwise direct and general are always offered, and
  // label only when some entry begins with the 8-character label command.
  if (!cmds.empty()) {
    offered = kOBRIOpenCh_Direct | kOBRIOpenCh_General;
    if (isExsistCommand(cmds, kLabelCommand, 8)) {
      offered |= kOBRIOpenCh_Label;
      _putlog(7, "OBRIUDChannelManager %s channel is %s\n", __func__, kLabelCommand);
    }
  }
  channels = offered;
  _putlog(7, "OBRIUDChannelManager %s--- %d \n", __func__, 0);
  return kOBRIErr_Success;
}

OBRI_Err OBRIUDChannelManager::GetDeviceCommand(const char* deviceURI, OBRIUD_Command& kind,
                                                CMDListFetcher fetch) {
  CMDList cmds;
  OBRI_Err err = fetch(deviceURI, cmds, -1);
  if (err) return err;
  // An empty list is NoDevice here, before any selection, so kind is left unset.
  if (cmds.empty()) return kOBRIErr_NoDevice;
  return GetShouldUseCommand(cmds, kind);
}

// Every entry is tested for the label set before any for the packet
// protocol, so the order of the entries does not matter.
OBRI_Err OBRIUDChannelManager::GetShouldUseCommand(CMDList cmds, OBRIUD_Command& kind) {
  _putlog(7, "OBRIUDChannelManager %s+++\n", __func__);
  // The priority is label, then D4, then direct; only an empty list leaves None.
  kind = kOBRIUDCmd_None;
  if (!cmds.empty()) {
    if (isExsistCommand(cmds, kLabelCommand, 8))
      kind = kOBRIUDCmd_Label;
    else if (isExsistCommand(cmds, kD4Command, 2))
      kind = kOBRIUDCmd_D4;
    else
      kind = kOBRIUDCmd_Direct;
  }
  _putlog(7, "OBRIUDChannelManager %s--- %d \n", __func__, 0);
  return kOBRIErr_Success;
}

// Entries are compared as the device sent them: no trimming, and an entry
// shorter than n never matches.
bool OBRIUDChannelManager::isExsistCommand(CMDList cmds, const char* prefix, int n) {
  // A negative n never matches. An n of 0 matches the first entry of any non-empty list, because
  // strncmp over zero characters returns 0.
  if (prefix == nullptr || n < 0) return false;
  for (const std::string& entry : cmds) {
    if (entry.size() >= static_cast<size_t>(n) && std::strncmp(entry.c_str(), prefix, n) == 0) {
      _putlog(7, "OBRIUDChannelManager %s channel is %s\n", __func__, prefix);
      return true;
    }
  }
  return false;
}

OBRI_Err OBRIUDChannelManager::MapOpenIFType(OBRI_OpenIFType ifType, LMOpenOpt& type) {
  switch (ifType) {
    // Interface types 0 and 1 both map to the printer option; any value outside 0 to 3 is
    // rejected.
    case 0:
    case 1: type = kLMOpenOpt_Printer; return kOBRIErr_Success;
    case 2: type = kLMOpenOpt_Scanner; return kOBRIErr_Success;
    case 3: type = kLMOpenOpt_Utility; return kOBRIErr_Success;
    default: return kOBRIErr_InvalidParam;
  }
}

OBRI_Err OBRIUDChannelManager::CreateCmdHandle(OBRIUD_Command kind, OBRI_OpenIFType ifType,
                                               OBRIUDCmdBase*& handle) {
  handle = nullptr;
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (kind == kOBRIUDCmd_Label) {
      handle = new (std::nothrow) OBRIUDCmdLabel;
      // Raising success only leaves the block with err 0. With nothrow new a failed allocation
      // leaves handle null while err is still success, so only handle tells the two apart.
      OBRI_THROW_QUIET(kOBRIErr_Success);
    }
    if (kind == kOBRIUDCmd_D4) {
      handle = new (std::nothrow) OBRIUDCmdD4;
      OBRI_THROW_QUIET(kOBRIErr_Success);
    }
    // Any other kind, None included, gives NoChannel with handle still null.
    if (kind != kOBRIUDCmd_Direct) OBRI_THROW_QUIET(kOBRIErr_NoChannel);
    LMOpenOpt type = kLMOpenOpt_Printer;
    // The interface type is checked only for the direct handler; the label and D4 handlers never
    // look at it.
    if (MapOpenIFType(ifType, type) != kOBRIErr_Success) OBRI_THROW(kOBRIErr_InvalidParam);
    OBRIUDCmdDirect* direct = new (std::nothrow) OBRIUDCmdDirect;
    if (direct != nullptr) direct->SetOpenIFType(type);
    handle = direct;
  }
  OBRI_CATCH(err)
  return err;
}
