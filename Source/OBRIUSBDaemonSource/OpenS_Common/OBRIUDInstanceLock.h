// OBRIUDInstanceLock: one daemon at a time, its workers included. It uses
// record locks on one file: the kernel drops the record locks of a process
// when it ends, however it ends, and a forked child does not inherit them.
//   byte 0: held alone by the supervisor for its life;
//   byte 1: shared by the workers, each for its life.
// A starting supervisor takes byte 0, which fails while another supervisor
// lives, and then waits until nobody holds byte 1: until the workers of an
// ended supervisor are gone (they end with it, but only once the kernel has
// run them down). Connection processes hold neither byte.
#pragma once
#include <sys/types.h>

#include "OBRIErr.h"

class OBRIUDInstanceLock {
 public:
  OBRIUDInstanceLock();
  // Closes the file (the locks go with it).
  ~OBRIUDInstanceLock();
  OBRIUDInstanceLock(const OBRIUDInstanceLock&) = delete;
  OBRIUDInstanceLock& operator=(const OBRIUDInstanceLock&) = delete;

  // In the supervisor: 0 once it is the only daemon and no worker of an
  // earlier one is left; -12 while another supervisor runs; -99 when the
  // file cannot be used. A refusal is logged at level 3.
  OBRI_Err TakeForSupervisor();
  // In a worker that `supervisor` has just forked: counts it among the
  // daemon's workers. false when that supervisor no longer holds its byte
  // (it has ended or is ending), so that a new start may not have waited
  // for this worker: the worker must end at once.
  bool JoinAsWorker(pid_t supervisor);

  static constexpr const char* kPath = "/var/run/obriud2.lock";
  static constexpr off_t kSupervisorByte = 0;
  static constexpr off_t kWorkersByte = 1;

 private:
  // One record lock of `type` (F_WRLCK, F_RDLCK, F_UNLCK) on `byte`.
  bool Lock(short type, off_t byte, bool wait);
  // The process that holds `byte` so that we could not take it alone, or -1.
  pid_t Holder(off_t byte);

  int mFd;
};
