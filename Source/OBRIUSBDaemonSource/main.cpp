// Porthold: the device service daemon. Reads its options, sets the log level
// (7 with the debug marker file, else 6), detaches unless told to stay in the
// foreground, and hands over to the supervisor. Ends with 1 when the daemon
// cannot start (it fails to detach, or another one runs).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "DebugPrefix/OBRILog.h"
#include "OBRIUD.h"

namespace {

const int kVersionMajor = 1;
const int kVersionMinor = 2;
const int kVersionPatch = 4;

}  // namespace

int main(int argc, char** argv) {
  // Console lines must leave before any fork: buffered text would otherwise
  // be written again by every child, or lost by one that ends with _exit.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--noDaemon") == 0) {
      foreground = true;
    } else if (std::strcmp(argv[i], "--v") == 0 || std::strcmp(argv[i], "--version") == 0) {
      printf("%d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
    } else {
      _putlog(7, "Usage: Porthold [--noDaemon]\n");
      exit(0);
    }
  }

  if (!foreground) {
    setlog(existDebugModeFile() ? 7 : 6, false);
    _putlog(7, "start daemon with forked process. pid = %d\n", getpid());
    _putlog(6, "Version %d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
    _putlog(6, "Start daemon with forked process. pid = %d\n", getpid());
    fflush(stdout);
    if (daemon(0, 0) == -1) return 1;
  } else {
    if (existDebugModeFile()) {
      setlog(7, true);
      _putlog(7, "Exist DebugModeFile\n");
    } else {
      setlog(6, true);
    }
    _putlog(6, "Version %d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
    _putlog(6, "Start daemon without forked process. pid = %d\n", getpid());
  }

  OBRIUD supervisor;
  if (supervisor.Start() != 0) return 1;
  for (;;) {
    sleep(OBRIUD::kCheckIntervalSeconds);
    supervisor.MonitorCildProcessAndReStart();
  }
}
