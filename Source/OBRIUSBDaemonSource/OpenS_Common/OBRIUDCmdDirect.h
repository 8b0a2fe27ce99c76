// The direct command handle: a client's bytes go unchanged, as plain bulk
// transfers, over one interface of the device (printer, scanner or utility).
#pragma once
#include "OBRIUDCmdBase.h"
#include "RNXPLX/RNXPLXErr.h"

class OBRIUDCmdDirect : public OBRIUDCmdBase {
 public:
  OBRIUDCmdDirect();
  ~OBRIUDCmdDirect() override = default;

  OBRI_Err Open(const char* deviceURI, OBRIUDCmdOpenMode mode, int timeoutMs) override;
  OBRI_Err Close() override;
  OBRI_Err GetStatus(char* buf, int* size, int timeoutMs) override;
  OBRI_Err IOCTL(OBRI_IOCTLMode mode, void* param) override;
  OBRI_Err Cancel() override;
  // Shared while its device is still the one it opened.
  bool Shareable() override;

  // The interface the next Open claims; the services check the value.
  void SetOpenIFType(LMOpenOpt type) { mOpenIFType = type; }
  LMOpenOpt GetOpenIFType() const { return mOpenIFType; }

 protected:
  OBRI_Err WriteLocked(const char* data, int* size, int timeoutMs) override;
  OBRI_Err ReadLocked(char* buf, int* size, int timeoutMs) override;

 private:
  LMOpenOpt mOpenIFType = kLMOpenOpt_Printer;
};
