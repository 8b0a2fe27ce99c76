#include "VKSLabel/OBRIReadBinFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

OBRIReadBinFile::OBRIReadBinFile() : mFd(-1) { std::memset(mPath, 0, sizeof mPath); }

// The owning engine closes and deletes through Close and Delete; a file still
// open here is closed so that no descriptor leaks.
OBRIReadBinFile::~OBRIReadBinFile() { Close(); }

int OBRIReadBinFile::Open(const char* path) {
  if (!path) return -1;
  Close();
  std::snprintf(mPath, sizeof mPath, "%s", path);
  int failed = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    mFd = open(mPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (mFd >= 0) return 0;
    failed = errno;
    usleep(1000);
  }
  mFd = -1;
  errno = failed;   // the caller reports why
  return -1;
}

unsigned int OBRIReadBinFile::Read(char* buffer, unsigned int length) {
  if (mFd == -1 || !buffer || length == 0) return 0;
  unsigned int total = 0;
  while (total < length) {
    ssize_t n = read(mFd, buffer + total, length - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1 || static_cast<size_t>(n) > length - total) break;
    total += static_cast<unsigned int>(n);
  }
  return total;
}

int OBRIReadBinFile::Close() {
  int rc = 0;
  if (mFd != -1) {
    rc = close(mFd);
    mFd = -1;
  }
  return rc;
}

int OBRIReadBinFile::Delete() {
  if (mPath[0] == 0) return 0;
  int rc = std::remove(mPath);
  mPath[0] = 0;
  return rc;
}
