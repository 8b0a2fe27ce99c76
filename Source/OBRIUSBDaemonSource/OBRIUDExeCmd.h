// OBRIUDExeCmd: the command-execution service. Each connection is served in a
// process of its own and holds at most one command handle of its own.
#pragma once
#include "OBRIUDDoBase.h"

class OBRIUDExeCmd : public OBRIUDDoBase {
 public:
  OBRIUDExeCmd();
  ~OBRIUDExeCmd() override;

  OBRI_Err Start() override;

  static constexpr const char* kSocketPath = "/var/run/obriudExeCmd2.socket";
};
