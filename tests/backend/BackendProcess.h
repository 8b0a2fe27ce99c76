// Runs the backend program as a child in a private mount namespace, with a
// chosen client library at its fixed path, and collects what it writes.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct BackendRunOptions {
  std::vector<std::string> args;  // argv; args[0] is the device address or name
  std::vector<std::pair<std::string, std::string>> env;
  std::string library;            // installed as the client library; empty: none
  std::string stdinFile;          // empty: /dev/null
};

class BackendProcess {
 public:
  // Standard output and error go to files in `dir`.
  BackendProcess(const std::string& program, const BackendRunOptions& options,
                 const std::string& dir);
  // Kills the child if it still runs.
  ~BackendProcess();

  pid_t Pid() const { return mPid; }
  // Waits up to timeoutMs for the child to end; false (child killed) when it
  // did not. `status` is the exit status, or 128 + signal.
  bool Wait(int timeoutMs, int& status);
  // Waits up to timeoutMs until the file holds `text`.
  static bool WaitForText(const std::string& path, const std::string& text, int timeoutMs);
  std::string Stdout() const;
  std::string Stderr() const;

  static std::string ReadFile(const std::string& path);
  static void WriteFile(const std::string& path, const std::string& data);
  // A new directory of mode 0755 under /var/tmp; RemoveDir deletes it.
  static std::string MakeScratchDir();
  static void RemoveDir(const std::string& dir);

 private:
  pid_t mPid = -1;
  std::string mDir;
};

// Runs the program to its end (bounded) and returns its exit status.
int RunBackend(const std::string& program, const BackendRunOptions& options,
               const std::string& dir, std::string* out, std::string* err);
