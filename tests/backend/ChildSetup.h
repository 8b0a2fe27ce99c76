// Steps a forked child takes before it execs a program under test: its own
// mount namespace (harness::PrivateMounts with an empty /opt, or the
// daemon's), the client library at its fixed path, and a clean environment.
// Between fork and exec: async-signal-safe calls only, so everything is
// prepared by the parent.
#pragma once
#include <sys/types.h>

namespace childsetup {

// Joins the mount namespace of process `pid` (e.g. a daemon run's).
bool JoinMountNamespace(pid_t pid);
// Copies `library` to /opt/zorva/lantrel/obri2.so (directories created);
// an empty path installs nothing.
bool InstallLibrary(const char* library);

}  // namespace childsetup
