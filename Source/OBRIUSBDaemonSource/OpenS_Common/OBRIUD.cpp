#include "OBRIUD.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDExeCmd.h"
#include "OBRIUDPrint.h"
#include "OBRIUDSearchDev.h"
#include "VKSLabel/ZVBTFile.h"

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each worker builds its service, serves until the service gives up, logs the
// result and starts over a second later. Never returns.
template <class Service>
void RunWorker(const char* line) {
  for (;;) {
    Service service;
    OBRI_Err err = service.Start();
    _putlog(6, line, err);
    sleep(1);
  }
}

void SearchProcessFunc() { RunWorker<OBRIUDSearchDev>("Start SearchDev process err %d\n"); }
// Spool files live only as long as the job that writes them; those of a
// print worker that died are removed before the new one serves.
void PrintProcessFunc() {
  const int removed = ZVBTFile::RemoveLeftovers();
  if (removed > 0) _putlog(6, "Removed %d spool files of an ended print worker\n", removed);
  RunWorker<OBRIUDPrint>("Start Print process err %d\n");
}
void ExeCommandProcessFunc() { RunWorker<OBRIUDExeCmd>("Start ExeCommand process err %d\n"); }

}  // namespace

OBRIUD::OBRIUD() : mSearchPid(-1), mPrintPid(-1), mExeCmdPid(-1) {}

OBRIUD::~OBRIUD() {}

OBRI_Err OBRIUD::Start() {
  SigSet();
  OBRI_Err err = mInstance.TakeForSupervisor();
  if (err) return err;
  ReStart();
  return 0;
}

OBRI_Err OBRIUD::MonitorCildProcessAndReStart() {
  CheckExistProcess(&mSearchPid);
  CheckExistProcess(&mPrintPid);
  CheckExistProcess(&mExeCmdPid);
  if (mSearchPid == -1 || mPrintPid == -1 || mExeCmdPid == -1) {
    _putlog(6, "Restart process\n");
    ReStart();
  }
  return 0;
}

void OBRIUD::CheckExistProcess(int* pid) {
  if (*pid <= 0) return;
  int status = 0;
  pid_t changed = waitpid(*pid, &status, WNOHANG);
  bool gone = false;
  if (changed > 0)
    gone = (status & 0xFF) != 0x7F;  // stopped counts as alive
  else if (changed < 0)
    gone = errno == ECHILD;
  if (gone) {
    _putlog(6, "Process (pid %d) is not exist\n", *pid);
    *pid = -1;
  }
}

OBRI_Err OBRIUD::ReStart() {
  Fork(SearchProcessFunc, &mSearchPid);
  _putlog(6, "Search pid: %d\n", mSearchPid);
  Fork(PrintProcessFunc, &mPrintPid);
  _putlog(6, "Print pid: %d\n", mPrintPid);
  OBRI_Err err = Fork(ExeCommandProcessFunc, &mExeCmdPid);
  _putlog(6, "ExeCommand pid: %d\n", mExeCmdPid);
  return err;
}

OBRI_Err OBRIUD::Fork(void (*entry)(), int* pid) {
  if (*pid != -1) {
    _putlog(7, "Already generated\n");
    return kOBRIErr_AlreadyOpen;
  }
  OBRI_Err err = 0;
  try {
    const pid_t supervisor = getpid();
    pid_t child = fork();
    if (child < 0) {
      _putlog(7, "can not fork\n");
      OBRI_THROW_QUIET(kOBRIErr_Other);
    }
    if (child == 0) {
      // A worker ends with its supervisor, however that ends: the kernel
      // kills it when the supervisor exits. One whose supervisor is already
      // ending ends at once.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || !mInstance.JoinAsWorker(supervisor)) _exit(0);
      entry();
      _exit(0);  // not reached: workers never return
    }
    *pid = child;
  }
  OBRI_CATCH(err)
  return err;
}

void OBRIUD::SigSet() {
  signal(SIGHUP, SignalHandler);
  signal(SIGINT, SignalHandler);
  signal(SIGQUIT, SignalHandler);
  signal(SIGTERM, SignalHandler);
  signal(SIGPIPE, SIG_IGN);
}

// Runs in whichever daemon process receives the signal and ends that one
// (the workers with the supervisor). Nothing here may take a lock or
// allocate (the logger does both), so the signal goes unlogged.
void OBRIUD::SignalHandler(int) { _exit(0); }
