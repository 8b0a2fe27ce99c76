// The channel choice: which kind of command handle an open request needs,
// judged by the address scheme, the requested channel bits and the device's
// command sets (the "CMD:" value of its IEEE 1284 device ID).
#pragma once
#include <string>
#include <vector>

#include "OBRIErr.h"
#include "OBRIUDCommonFunction.h"
#include "OBRIUDCmdTypes.h"

#include "RNXPLX/RNXPLXErr.h"

class OBRIUDCmdBase;
struct OBRIUDOpenChInData;

class OBRIUDChannelManager {
 public:
  typedef std::vector<std::string> CMDList;
  // Fetches a device's command sets (the daemon uses the device lookup).
  typedef OBRI_Err (*CMDListFetcher)(const char* deviceURI, CMDList& cmds, int timeoutMs);

  virtual ~OBRIUDChannelManager() = default;

  // Sets kind only on success.
  static OBRI_Err GetUseCommand(OBRIUDOpenChInData* request, OBRIUD_Command& kind);
  static OBRI_Err GetUseCommand(const char* deviceURI, OBRI_OpenChChannel channel,
                                OBRIUD_Command& kind, CMDListFetcher fetch);

  // The channel bits a printer with these command sets offers.
  static OBRI_Err GetAvailableChannel(CMDList cmds, int& channels);
  // The kind the attached device's command sets choose. A device without
  // command sets has no kind (-2): nothing is opened or sent to it.
  static OBRI_Err GetDeviceCommand(const char* deviceURI, OBRIUD_Command& kind,
                                   CMDListFetcher fetch = &OBRIUDCommonFunction::GetCMDList);
  // The kind these command sets choose: label before packet protocol before direct.
  static OBRI_Err GetShouldUseCommand(CMDList cmds, OBRIUD_Command& kind);
  // True when an entry begins with the first n characters of prefix.
  static bool isExsistCommand(CMDList cmds, const char* prefix, int n);

  // Creates a closed handle of the kind, the same way in every service. A
  // direct handle gets the request's interface type (-7 when it is not 0 to
  // 3); a kind this build has no handle for gives -3. On 0 the handle may
  // still be null: the allocation failed, and the caller answers -8.
  static OBRI_Err CreateCmdHandle(OBRIUD_Command kind, OBRI_OpenIFType ifType, OBRIUDCmdBase*& handle);
  // The request's interface type as the raw link's: 0 and 1 printer, 2
  // scanner, 3 utility; anything else -7.
  static OBRI_Err MapOpenIFType(OBRI_OpenIFType ifType, LMOpenOpt& type);

 private:
  OBRIUDChannelManager() = delete;
};
