/*
 * Runs a private cupsd whose configuration, spool, logs and socket all live under one scratch
 * directory, made at construction and removed at destruction. Start writes the configuration,
 * forks cupsd into the chosen mount namespace and polls it with lpstat until it reports running.
 * Client forks CUPS command-line programs pointed at the same socket, and both Start and WaitIdle
 * are built on it. Every child is reaped through WaitBounded, so no call blocks past its timeout.
 * Stop has to run before the directory goes, and the destructor keeps that order.
 */
#include "CupsScheduler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "BackendProcess.h"
#include "ChildSetup.h"
#include "PrivateMounts.h"

namespace {

const char kCupsd[] = "/usr/sbin/cupsd";
const char kSystemCupsDaemons[] = "/usr/lib/cups/daemon";

// Pointers into the strings' own buffers, ending with the null that execve needs; `items` must
// outlive the result and must not be resized meanwhile.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> pointers;
  for (auto& item : items) pointers.push_back(&item[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for `pid` within timeoutMs; its exit status, or -1 after killing it.
int WaitBounded(pid_t pid, int timeoutMs) {
  // Polls every 10 ms. A signal death returns 128 plus the signal, so SIGTERM gives 143, and -1
  // comes only after the child had to be killed.
  for (int waited = 0;; waited += 10) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (waited >= timeoutMs) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that it leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10 * 1000);
  }
}

}  // namespace

CupsScheduler::CupsScheduler() : mDir(BackendProcess::MakeScratchDir()) {}

// Stopping first keeps cupsd from writing into the directory while it is removed.
CupsScheduler::~CupsScheduler() {
  Stop();
  BackendProcess::RemoveDir(mDir);
}

void CupsScheduler::WriteConfig(const Options& options) {
  for (const char* sub : {"conf", "bin", "bin/backend", "spool", "tmp", "state", "cache", "log"})
    mkdir((mDir + "/" + sub).c_str(), 0755);
  // Sticky and world-writable, as a shared temporary directory needs to be.
  chmod((mDir + "/tmp").c_str(), 01777);
  // ServerBin points into this directory, so the system's daemon helpers are linked in under it.
  if (symlink(kSystemCupsDaemons, (mDir + "/bin/daemon").c_str()) != 0) perror("symlink");
  std::string backend = mDir + "/bin/backend/zorvaUSB";
  BackendProcess::WriteFile(backend, BackendProcess::ReadFile(options.backend));
  chmod(backend.c_str(), 0700);

  std::ofstream conf(mDir + "/conf/cupsd.conf");
  // The tests read the whole log: a long job's debug lines must not rotate
  // its beginning away.
  conf << "LogLevel debug\nMaxLogSize 0\n"
       << "Listen " << mDir << "/cups.sock\n"
       << "Browsing No\nWebInterface No\nDefaultAuthType None\n"
       << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
       << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  std::ofstream files(mDir + "/conf/cups-files.conf");
  files << "ServerRoot " << mDir << "/conf\n"
        << "ServerBin " << mDir << "/bin\n"
        << "RequestRoot " << mDir << "/spool\n"
        << "TempDir " << mDir << "/tmp\n"
        << "StateDir " << mDir << "/state\n"
        << "CacheDir " << mDir << "/cache\n"
        << "AccessLog " << mDir << "/log/access_log\n"
        << "ErrorLog " << mDir << "/log/error_log\n"
        << "PageLog " << mDir << "/log/page_log\n"
        << "SystemGroup root\n";
  // Each pair becomes a SetEnv line, which cupsd passes to the backends it runs.
  for (const auto& item : options.env) files << "SetEnv " << item.first << " " << item.second << "\n";
}

bool CupsScheduler::Start(const Options& options) {
  WriteConfig(options);
  std::vector<std::string> args = {kCupsd, "-f", "-c", mDir + "/conf/cupsd.conf", "-s",
                                   mDir + "/conf/cups-files.conf"};
  // cupsd runs without the test's USB emulation preload.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Built before fork, so the child only reads vectors that are already complete.
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
  std::string log = mDir + "/log/cupsd.out";
  pid_t namespaceOf = options.namespaceOf;
  // A copy beside the configuration stays reachable from the daemon's
  // namespace, which hides /tmp.
  std::string libraryCopy;
  if (!options.library.empty()) {
    libraryCopy = mDir + "/obri2.so";
    BackendProcess::WriteFile(libraryCopy, BackendProcess::ReadFile(options.library));
  }
  const char* library = libraryCopy.c_str();
  const char* dir = mDir.c_str();
  // Made in the parent, but only the child enters it, which leaves the test process's mounts
  // alone.
  harness::PrivateMounts mounts(harness::kPrivateOpt);

  mPid = fork();
  if (mPid == 0) {
    // Opened before the namespace change, so the daemon's output lands in cupsd.out beside the
    // configuration.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
      close(out);
    }
    bool placed = namespaceOf > 0 ? childsetup::JoinMountNamespace(namespaceOf)
                                  : mounts.Enter();
    // 125 marks a failed setup and 127 a failed execve; either exit is reported with the log
    // through mError.
    if (!placed || !childsetup::InstallLibrary(library) || chdir(dir) != 0) _exit(125);
    execve(kCupsd, argv.data(), envp.data());
    _exit(127);
  }
  // The bound counts only the 20 ms sleeps, so there are at most 500 polls, and each may add up to
  // 5 s of lpstat.
  for (int waited = 0; waited < 10000; waited += 20) {
    std::string out;
    if (Client({"lpstat", "-r"}, &out, 5000) == 0 && out.find("is running") != std::string::npos)
      return true;
    // A cupsd that has already exited is reaped here and reported with its output, instead of
    // polling until the bound.
    if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
      mPid = -1;
      mError = "cupsd ended: " + BackendProcess::ReadFile(log);
      return false;
    }
    usleep(20 * 1000);
  }
  mError = "cupsd did not answer: " + BackendProcess::ReadFile(log);
  return false;
}

void CupsScheduler::Stop() {
  // Does nothing when never started or already stopped, so the destructor may call it again.
  if (mPid <= 0) return;
  kill(mPid, SIGTERM);
  // Allows up to 10 s for a clean exit before SIGKILL.
  WaitBounded(mPid, 10000);
  mPid = -1;
}

int CupsScheduler::Client(const std::vector<std::string>& args, std::string* out,
                          int timeoutMs) {
  // Copied because Pointers needs writable strings.
  std::vector<std::string> arguments = args;
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "CUPS_SERVER=" + mDir + "/cups.sock"};
  std::vector<char*> argv = Pointers(arguments), envp = Pointers(env);
  std::string outPath = mDir + "/log/client.out";
  pid_t pid = fork();
  if (pid == 0) {
    // Each call truncates client.out, so `out` holds only this run's output; stdin and stderr go
    // to /dev/null.
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    // Exits with 126 when either file cannot be opened.
    if (fd < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(null, 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = WaitBounded(pid, timeoutMs);
  if (out != nullptr) *out = BackendProcess::ReadFile(outPath);
  return status;
}

bool CupsScheduler::WaitIdle(const std::string& queue, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    std::string out;
    // lpstat -o prints nothing for a queue without jobs, and an error exit is not taken as idle.
    if (Client({"lpstat", "-o", queue}, &out, 5000) == 0 && out.empty()) return true;
    usleep(50 * 1000);
  }
  return false;
}

std::string CupsScheduler::ErrorLog() const {
  return BackendProcess::ReadFile(mDir + "/log/error_log");
}
