#include "PrivateMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace harness {

namespace {

// The path with every symlink resolved (/var/run is a link to /run), or the
// path itself when it does not resolve.
std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

// "/proc/self/fd/<fd>" into `out`, without the C library's formatting.
void FdPath(int fd, char (&out)[32]) {
  static const char prefix[] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && count < 11);
  size_t at = 0;
  for (; prefix[at]; ++at) out[at] = prefix[at];
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}

}  // namespace

PrivateMounts::PrivateMounts(unsigned dirs, const std::vector<std::string>& alsoKeep) {
  if (dirs & kPrivateVarRun) mTmpfs.push_back({kPrivateVarRun, "/var/run", "mode=0755"});
  if (dirs & kPrivateOpt) mTmpfs.push_back({kPrivateOpt, "/opt", "mode=0755"});
  if (dirs & kPrivateTmp) mTmpfs.push_back({kPrivateTmp, "/tmp", "mode=1777"});
  if (dirs & kPrivateVarSpool) mTmpfs.push_back({kPrivateVarSpool, "/var/spool", "mode=0755"});
  std::vector<std::string> hidden;
  for (const Tmpfs& t : mTmpfs) hidden.push_back(RealPath(t.dir));

  std::vector<std::string> wanted = {RealPath(PRIVATE_MOUNTS_BUILD_DIR),
                                     RealPath(PRIVATE_MOUNTS_SOURCE_DIR)};
  if (const char* emulator = std::getenv("UMOCKDEV_DIR")) wanted.push_back(RealPath(emulator));
  for (const std::string& path : alsoKeep) wanted.push_back(RealPath(path));
  // Outermost first: a tree inside one already bound back comes with it.
  std::sort(wanted.begin(), wanted.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> taken;
  for (const std::string& path : wanted) {
    bool covered = false;
    for (const std::string& outer : taken)
      if (path == outer || path.compare(0, outer.size() + 1, outer + "/") == 0) covered = true;
    if (covered) continue;
    taken.push_back(path);
    Keep(path, hidden);
  }
}

void PrivateMounts::LimitSize(PrivateDir dir, unsigned long bytes) {
  for (Tmpfs& t : mTmpfs)
    if (t.which == dir) t.options += ",size=" + std::to_string(bytes);
}

// Records `path` for binding back when it lies below one of the hidden
// directories, with the directories to make on the way down to it.
void PrivateMounts::Keep(const std::string& path, const std::vector<std::string>& hidden) {
  for (const std::string& dir : hidden) {
    if (path.compare(0, dir.size() + 1, dir + "/") != 0) continue;
    Kept kept;
    kept.path = path;
    for (size_t slash = path.find('/', dir.size() + 1);; slash = path.find('/', slash + 1)) {
      kept.steps.push_back(path.substr(0, slash));
      if (slash == std::string::npos) break;
    }
    mKept.push_back(kept);
    return;
  }
}

bool PrivateMounts::Enter() {
  bool ok = unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  // Opened before the tmpfs goes over them: their paths are hidden after.
  for (Kept& kept : mKept)
    if (ok) ok = (kept.fd = open(kept.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) >= 0;
  for (const Tmpfs& t : mTmpfs)
    if (ok) ok = mount("tmpfs", t.dir, "tmpfs", 0, t.options.c_str()) == 0;
  for (Kept& kept : mKept) {
    for (const std::string& step : kept.steps)
      if (ok) ok = mkdir(step.c_str(), 0755) == 0 || errno == EEXIST;
    if (!ok) break;
    char source[32];
    FdPath(kept.fd, source);
    ok = mount(source, kept.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
  const int saved = errno;
  for (Kept& kept : mKept) {
    if (kept.fd >= 0) close(kept.fd);
    kept.fd = -1;
  }
  errno = saved;
  return ok;
}

}  // namespace harness
