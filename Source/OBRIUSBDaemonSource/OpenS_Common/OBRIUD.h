// OBRIUD: the supervisor. It forks one worker process per socket service
// (search, print, command execution) and, at every check, forks again any
// worker that has ended. The workers end with the supervisor, and only one
// daemon runs at a time (OBRIUDInstanceLock).
#pragma once
#include "OBRIErr.h"
#include "OBRIUDInstanceLock.h"

class OBRIUD {
 public:
  OBRIUD();
  // Leaves the workers alone.
  virtual ~OBRIUD();

  // Installs the signal handling, waits until no worker of an ended daemon
  // is left and forks the three workers: 0. -12 while another daemon runs,
  // -99 when that cannot be told; nothing is forked then.
  OBRI_Err Start();
  // One supervision check: forks the workers found ended. Always 0.
  OBRI_Err MonitorCildProcessAndReStart();
  // Sets *pid to -1 when that worker is gone (exited, killed, not our child).
  void CheckExistProcess(int* pid);
  // Forks every worker whose id is -1; the command-execution worker's result.
  OBRI_Err ReStart();
  // Forks `entry` when *pid is -1: 0 forked, -12 running, -99 fork failed.
  OBRI_Err Fork(void (*entry)(), int* pid);
  void SigSet();
  static void SignalHandler(int signal);

  static const int kCheckIntervalSeconds = 5;

 private:
  int mSearchPid;
  int mPrintPid;
  int mExeCmdPid;
  OBRIUDInstanceLock mInstance;
};
