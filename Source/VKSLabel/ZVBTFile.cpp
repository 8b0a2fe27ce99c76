#include "VKSLabel/ZVBTFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

ZVBTFile::ZVBTFile() : mFd(-1) { mPath[0] = 0; }

ZVBTFile::~ZVBTFile() { Close(); }

int ZVBTFile::IsExistFolder(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 1 : -1;
  if (!S_ISDIR(st.st_mode)) return -1;   // a symbolic link is not a directory here
  DIR* dir = opendir(path);
  if (!dir) return -1;
  closedir(dir);
  return 0;
}

// The spool directory's parent must let nobody but root (or this user) make
// names in it. Its descriptor, or -1 with errno set.
static int OpenSpoolParent() {
  int pfd = open(VKSL_SPOOL_PARENT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return -1;
  struct stat st;
  if (fstat(pfd, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(pfd);
    errno = EPERM;
    return -1;
  }
  return pfd;
}

// The directory must be ours alone: checked on an open descriptor so that it
// cannot be swapped between the check and the file's creation. With
// `create`, a missing directory is made first (mode 0700 whatever the
// creation mask). Its descriptor, or -1 with errno set.
static int OpenPrivateDir(bool create) {
  int pfd = OpenSpoolParent();
  if (pfd < 0) return -1;
  int rc = 0;
  if (create && mkdirat(pfd, VKSL_SPOOL_NAME, 0700) == 0)
    rc = fchmodat(pfd, VKSL_SPOOL_NAME, 0700, 0);   // nobody else can swap it here
  else if (create && errno != EEXIST)
    rc = -1;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int dfd = rc == 0 ? openat(pfd, VKSL_SPOOL_NAME, flags) : -1;
  const int saved = errno;
  close(pfd);
  if (dfd < 0) {
    errno = saved;
    return -1;
  }
  struct stat st;
  if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(dfd);
    errno = EPERM;
    return -1;
  }
  return dfd;
}

// The process id in a spool file's name ("%06x%08x"), false for any other
// name.
static bool SpoolFileWriter(const char* name, unsigned* pid) {
  size_t length = 0;
  for (; name[length] != 0; ++length) {
    const char c = name[length];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (length != 14) return false;
  char digits[7];
  std::memcpy(digits, name, 6);
  digits[6] = 0;
  *pid = static_cast<unsigned>(std::strtoul(digits, nullptr, 16));
  return true;
}

// Process ids stay below 2^24, so the name holds the whole id.
static bool WriterGone(unsigned pid) {
  if (pid == (static_cast<unsigned>(getpid()) & 0xFFFFFFu)) return true;
  return pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

int ZVBTFile::RemoveLeftovers() {
  int dfd = OpenPrivateDir(false);
  if (dfd < 0) return 0;
  DIR* dir = fdopendir(dfd);
  if (!dir) {
    close(dfd);
    return 0;
  }
  int removed = 0;
  while (dirent* entry = readdir(dir)) {
    unsigned pid = 0;
    if (!SpoolFileWriter(entry->d_name, &pid) || !WriterGone(pid)) continue;
    struct stat st;
    if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

int ZVBTFile::Open(bool reuse) {
  if (reuse && mFd != -1) return mFd;

  int dfd = OpenPrivateDir(true);
  if (dfd < 0) return -1;

  const unsigned pid = static_cast<unsigned>(getpid()) & 0xFFFFFFu;
  int fd = -1;
  for (uint64_t counter = 0; counter <= 0xFFFFFFFFu; ++counter) {
    snprintf(mPath, sizeof mPath, VKSL_SPOOL_DIR "/%06x%08x", pid,
             static_cast<unsigned>(counter));
    const char* name = mPath + sizeof VKSL_SPOOL_DIR;
    fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  const int saved = errno;
  close(dfd);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  // The creation mask may have narrowed the mode; the owner must read it back.
  if (fchmod(fd, 0600) != 0) {
    const int failed = errno;
    unlink(mPath);
    close(fd);
    mPath[0] = 0;
    errno = failed;
    return -1;
  }
  mFd = fd;
  return mFd;
}

// A write that meets a full file system takes what still fits and returns
// short; only the next one says why. So the rest is written again until all
// of it is in or a write fails, which leaves its errno.
long ZVBTFile::Write(const char* data, unsigned long length) {
  if (mFd == -1 || !data || length == 0) return 0;
  unsigned long done = 0;
  while (done < length) {
    const ssize_t n = write(mFd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<long>(done) : static_cast<long>(n);
    done += static_cast<unsigned long>(n);
  }
  return static_cast<long>(done);
}

int ZVBTFile::Close() {
  int rc = 0;
  if (mFd != -1) {
    rc = close(mFd);
    mFd = -1;   // never retried: the descriptor may already be reused
  }
  mPath[0] = 0;
  return rc;
}
