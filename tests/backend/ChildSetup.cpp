/*
 * Prepares a forked child before it execs by joining another process's mount namespace through its
 * /proc/<pid>/ns/mnt file and by copying the client library to its fixed path. Only raw system
 * calls and fixed stack buffers are used, and each step reports failure as false rather than
 * printing or throwing.
 */
#include "ChildSetup.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace childsetup {

namespace {

// Gives true only when reading reached end of file (n == 0) with every write complete; a read
// error or short write gives false and leaves a partial copy. Mode 0755 keeps the copied library
// loadable.
bool CopyFile(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = out >= 0;
  char buffer[65536];
  ssize_t n = 0;
  while (ok && (n = read(in, buffer, sizeof(buffer))) > 0) ok = write(out, buffer, n) == n;
  close(in);
  if (out >= 0) close(out);
  return ok && n == 0;
}

// EEXIST counts as success, so creating a directory that is already there passes.
bool MakeDir(const char* path) { return mkdir(path, 0755) == 0 || errno == EEXIST; }

}  // namespace

bool JoinMountNamespace(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/ns/mnt", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNS) == 0;
  close(fd);
  return ok;
}

bool InstallLibrary(const char* library) {
  // An empty path still creates /opt/zorva but not lantrel, so the child finds no library at the
  // fixed path.
  if (library[0] == 0) return MakeDir("/opt/zorva");
  return MakeDir("/opt/zorva") && MakeDir("/opt/zorva/lantrel") &&
         CopyFile(library, "/opt/zorva/lantrel/obri2.so");
}

}  // namespace childsetup
