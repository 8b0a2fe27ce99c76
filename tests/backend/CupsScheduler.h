// A private CUPS scheduler for tests: cupsd with its own configuration,
// spool, logs and a Unix socket in one directory, and a backend directory
// holding only the backend under test (root-owned, 0700: run as root).
// cupsd runs in a private mount namespace with the client library at its
// fixed path, or in the mount namespace of a daemon run.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

class CupsScheduler {
 public:
  struct Options {
    std::string backend;      // the backend program, installed as backend/zorvaUSB
    std::string library;      // installed as the client library; empty: none
    pid_t namespaceOf = 0;    // join this process's mount namespace (0: a private one)
    std::vector<std::pair<std::string, std::string>> env;  // passed to backends
  };

  CupsScheduler();
  // Stops the scheduler and removes its directory.
  ~CupsScheduler();

  // Starts cupsd and waits until it answers; false with Error() set.
  bool Start(const Options& options);
  void Stop();

  // Runs a CUPS client program (lpinfo, lpadmin, lp, lpstat, cancel) against
  // this scheduler within timeoutMs; its exit status (-1: killed), its
  // standard output in `out`.
  int Client(const std::vector<std::string>& args, std::string* out = nullptr,
             int timeoutMs = 30000);
  // Waits until the queue has no pending job (bounded).
  bool WaitIdle(const std::string& queue, int timeoutMs);
  std::string ErrorLog() const;
  const std::string& Dir() const { return mDir; }
  const std::string& Error() const { return mError; }

 private:
  void WriteConfig(const Options& options);

  std::string mDir;
  std::string mError;
  pid_t mPid = -1;
};
