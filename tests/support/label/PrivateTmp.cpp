/*
 * Forks a child that enters the private /tmp and /var/spool mounts and runs the body, while the
 * parent waits and returns the child's status. gActive is set only in the child, from whether
 * entering the mounts worked.
 */
#include "PrivateTmp.h"

#include "PrivateMounts.h"

#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
bool gActive = false;
}

bool PrivateTmpActive() { return gActive; }

int RunWithPrivateTmp(const std::function<int()>& body) {
  harness::PrivateMounts mounts(harness::kPrivateTmp | harness::kPrivateVarSpool);
  // Stdio buffers are flushed before the fork, so buffered output is not written twice, once by
  // each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return body();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);   // a runner that kills us on time-out kills the tests
    gActive = mounts.Enter();
    int rc = body();
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal gives 128 plus the signal number, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
