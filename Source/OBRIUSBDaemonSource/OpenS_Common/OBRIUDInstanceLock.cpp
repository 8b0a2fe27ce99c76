#include "OBRIUDInstanceLock.h"

#include "DebugPrefix/OBRIErrorReport.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OBRIUDInstanceLock::OBRIUDInstanceLock() : mFd(-1) {}

OBRIUDInstanceLock::~OBRIUDInstanceLock() {
  if (mFd >= 0) close(mFd);
}

OBRI_Err OBRIUDInstanceLock::TakeForSupervisor() {
  OBRI_Err err = 0;
  try {
    // Only a regular file, never through a link: the daemon runs as root.
    mFd = open(kPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st;
    if (mFd < 0 || fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
      _putlog(3, "Cannot lock %s, errno %d\n", kPath, errno);
      OBRI_THROW_QUIET(kOBRIErr_Other);
    }
    if (!Lock(F_WRLCK, kSupervisorByte, false)) {
      _putlog(3, "Porthold (pid %d) is already running\n", static_cast<int>(Holder(kSupervisorByte)));
      OBRI_THROW_QUIET(kOBRIErr_AlreadyOpen);
    }
    if (!Lock(F_WRLCK, kWorkersByte, false)) {
      _putlog(6, "Waiting for the workers of an ended daemon\n");
      if (!Lock(F_WRLCK, kWorkersByte, true)) OBRI_THROW_QUIET(kOBRIErr_Other);
    }
    Lock(F_UNLCK, kWorkersByte, false);
  }
  OBRI_CATCH(err)
  return err;
}

// The supervisor releases its byte before the kernel signals its workers,
// so a supervisor that still holds it has not signalled yet: a worker that
// asked for the signal first and then finds the byte held is sure to get it.
bool OBRIUDInstanceLock::JoinAsWorker(pid_t supervisor) {
  return Lock(F_RDLCK, kWorkersByte, false) && Holder(kSupervisorByte) == supervisor;
}

bool OBRIUDInstanceLock::Lock(short type, off_t byte, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(mFd, wait ? F_SETLKW : F_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

pid_t OBRIUDInstanceLock::Holder(off_t byte) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(mFd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return -1;
  return lock.l_pid;
}
