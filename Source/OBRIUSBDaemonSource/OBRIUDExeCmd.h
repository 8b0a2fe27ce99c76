// OBRIUDExeCmd: the command-execution service. Each connection is served in a
// process of its own and holds at most one command handle of its own, opened
// in command mode; a control exchange makes a packet-protocol handle for that
// request alone.
#pragma once
#include "OBRIUDDoBase.h"

class OBRIUDExeCmd : public OBRIUDDoBase {
 public:
  OBRIUDExeCmd();
  ~OBRIUDExeCmd() override;

  OBRI_Err Start() override;
  OBRI_Err OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) override;
  OBRI_Err CloseChannel(OBRIUDCloseChInData* in) override;
  OBRI_Err IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) override;
  OBRI_Err Cancel(OBRIUDCancelInData* in) override;

  // One packet-level control exchange on the device's control channel.
  OBRI_Err D4CTRL(OBRIUDD4CTRLInData* in, OBRIUDD4CTRLOutData* out);

  static constexpr const char* kSocketPath = "/var/run/obriudExeCmd2.socket";
};
