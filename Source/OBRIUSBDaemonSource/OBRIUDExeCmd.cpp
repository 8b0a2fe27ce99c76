#include "OBRIUDExeCmd.h"

#include "DebugPrefix/OBRIErrorReport.h"

#include <unistd.h>

OBRIUDExeCmd::OBRIUDExeCmd() { _putlog(7, "OBRIUDExeCmd pid = %d : \n", getpid()); }

OBRIUDExeCmd::~OBRIUDExeCmd() {}

OBRI_Err OBRIUDExeCmd::Start() {
  _putlog(7, "OBRIUDExeCmd %s+++\n", "Start");
  OBRI_Err err = ServeInChildProcesses(kSocketPath, "OBRIUDExeCmd", true);
  _putlog(7, "OBRIUDExeCmd %s--- %d \n", "Start", err);
  _putlog(6, "OBRIUDExeCmd %s--- %d \n", "Start", err);
  return err;
}
