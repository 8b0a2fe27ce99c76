// PortholdRun: starts the real Porthold program in a private mount namespace
// and watches it.
//
// The daemon's fixed paths stay fixed: the run gets tmpfs over /var/run, /opt
// (with an empty /opt/zorva), /tmp and /var/spool, private to it, so runs
// neither collide nor touch the machine. The test reaches those files through
// /proc/<pid>/root/..., e.g. SocketPath(kSearchSocket). Emulated USB devices
// (umockdev) must live outside those directories; pass the preload variables
// in Options::env.
//
// The daemon and every process it forks share one process group; Stop (and
// the destructor) kills that group and reaps all of it, workers and
// connection processes included (the test process becomes a child subreaper,
// so processes that left the group, like a detached daemon, come back to it
// and are ended too).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WaitOnProgress.h"

namespace harness {

extern const char* const kSearchSocket;  // "obriudSearch2.socket"
extern const char* const kPrintSocket;   // "obriudPrint2.socket"
extern const char* const kExeCmdSocket;  // "obriudExeCmd2.socket"

class PortholdRun {
 public:
  struct Options {
    std::vector<std::string> args = {"--noDaemon"};
    bool debugMarker = false;           // create /opt/zorva/obriDebugMode.txt first
    std::vector<std::string> env;       // "NAME=value", added to the environment
    std::vector<std::string> makeDirs;  // directories made in the run before it starts
    std::string program;                // empty: the Porthold of this build
    unsigned long spoolBytes = 0;       // caps the run's /var/spool (0: no cap)
    // An earlier run that kept its mounts (KeepMounts): start in them, with
    // the files left there, not in fresh ones (debugMarker and makeDirs
    // are then not applied). nullptr: fresh mounts.
    const PortholdRun* mountsOf = nullptr;
  };

  PortholdRun();
  ~PortholdRun();
  PortholdRun(const PortholdRun&) = delete;
  PortholdRun& operator=(const PortholdRun&) = delete;

  // Starts the program; false (with a message in Error()) when it cannot.
  bool Start(const Options& options);
  bool Start() { return Start(Options()); }
  // Kills the whole process group and reaps it. Safe to call twice.
  void Stop();

  pid_t Pid() const { return mPid; }
  // For a run started without "--noDaemon": waits for the detached daemon
  // (the standard daemon start forks, and the child leaves the process
  // group) and points PathInRun and SocketPath at it. Its id, or -1.
  pid_t FollowDetachedDaemon(int timeoutMs = kHangGuardMs);
  // A path inside the run's namespace, e.g. "/var/run/x" -> "/proc/<pid>/root/var/run/x".
  std::string PathInRun(const std::string& path) const;
  // The path of one of the daemon's sockets, reachable from the test.
  std::string SocketPath(const char* socketName) const;
  // Waits until the socket file exists (true) or the time is up.
  bool WaitForSocket(const char* socketName, int timeoutMs = kHangGuardMs) const;
  // Waits until the run is in its own mounts (the program may not have
  // started yet). False when the time is up.
  bool WaitForMounts(int timeoutMs = kHangGuardMs) const;
  // Keeps the run's mounts, with their files, for a later run to start in
  // (Options::mountsOf) until this object goes, even when every process of
  // the run has ended. Call it while the run lives; false when it cannot.
  bool KeepMounts();
  // The processes that live in the run's mount namespace now.
  std::vector<pid_t> Processes() const;

  // Everything the program wrote on standard output and error so far (all it
  // wrote before this call).
  std::string Output();
  // Waits until the output holds `text` at or after byte `from`; returns the
  // position just after it, or std::string::npos when the time is up.
  size_t WaitForOutput(const std::string& text, int timeoutMs = kHangGuardMs, size_t from = 0);
  // The id of worker `name` ("Search", "Print", "ExeCommand") in the last
  // "<name> pid: <id>" line of `output`; -1 without one.
  static int WorkerPid(const std::string& output, const std::string& name);
  // Waits for the supervisor to end; its wait status, or -1 when the time is up.
  int WaitExit(int timeoutMs = kHangGuardMs);

  const std::string& Error() const { return mError; }

  // The processes whose parent is `parent` now.
  static std::vector<pid_t> ChildrenOf(pid_t parent);

 private:
  void ReadOutput();
  // Appends what the pipe holds now to mText; call with mLock held.
  void DrainOutput();
  void ReapGroup();
  // Our adopted children that live in another mount namespace than ours:
  // processes of a run that left its process group.
  std::vector<pid_t> AdoptedFromRuns() const;

  pid_t mPid = -1;
  pid_t mRootPid = -1;  // whose /proc/<pid>/root the paths go through
  int mKeptMounts = -1;  // KeepMounts: the run's mount namespace
  int mOutput = -1;
  bool mExited = false;
  int mStatus = 0;
  std::string mError;
  std::thread mReader;
  std::mutex mLock;
  std::condition_variable mChanged;
  std::string mText;
  bool mEof = false;
};

}  // namespace harness
