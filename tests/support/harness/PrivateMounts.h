// PrivateMounts: a private mount namespace with an empty tmpfs over some of
// the fixed directories the programs use (/tmp, /opt, /var/run, /var/spool),
// so runs neither collide nor touch the machine.
//
// A clone may sit below one of those directories (say /tmp/x or /opt/x): its
// build tree, its source tree and the emulator's directory are bound back
// over the tmpfs at their own paths, so the programs under test, their
// libraries and their sanitizer files stay reachable.
#pragma once

#include <string>
#include <vector>

namespace harness {

// The directories a run can get an empty tmpfs over; combine with |.
enum PrivateDir : unsigned {
  kPrivateTmp = 1,     // mode 1777
  kPrivateOpt = 2,     // mode 0755
  kPrivateVarRun = 4,  // mode 0755
  kPrivateVarSpool = 8,  // mode 0755, owned by root as on the machine
};

class PrivateMounts {
 public:
  // Plans the mounts; `alsoKeep` names more directories to keep in view. It
  // allocates: call it before a fork.
  explicit PrivateMounts(unsigned dirs, const std::vector<std::string>& alsoKeep = {});

  // Caps the tmpfs over `dir` (one of those asked for) at `bytes`, rounded up
  // to whole pages: a file system that fills up. Call it before a fork.
  void LimitSize(PrivateDir dir, unsigned long bytes);

  // Makes them in the calling process. System calls only, so a forked child
  // may call it before exec. false (errno set) when a step fails.
  bool Enter();

 private:
  struct Kept {
    std::string path;                // the directory bound back
    std::vector<std::string> steps;  // directories made in the tmpfs first, outermost first
    int fd = -1;
  };
  struct Tmpfs {
    PrivateDir which;
    const char* dir;
    std::string options;
  };

  void Keep(const std::string& path, const std::vector<std::string>& hidden);

  std::vector<Tmpfs> mTmpfs;
  std::vector<Kept> mKept;
};

}  // namespace harness
