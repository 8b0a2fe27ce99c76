/*
 * Runs a program as a forked child with redirected standard streams, inside a private mount
 * namespace with a chosen library installed. The constructor forks and execs at once; Wait or the
 * destructor reaps the child, and Wait sets mPid to -1 so it is reaped only once. Output is read
 * back from the stdout and stderr files in the scratch directory.
 */
#include "BackendProcess.h"

#include "ChildSetup.h"
#include "PrivateMounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// Runs only in the child, where exit status 126 marks a stream that could not be opened.
void Redirect(const char* path, int target, int flags) {
  int fd = open(path, flags, 0644);
  if (fd < 0) _exit(126);
  dup2(fd, target);
  close(fd);
}

}  // namespace

std::string BackendProcess::MakeScratchDir() {
  // Outside /tmp: a daemon run hides its own /tmp.
  char dir[] = "/var/tmp/zorvabackend.XXXXXX";
  // mkdtemp creates the directory with mode 0700, which the chmod then widens to 0755.
  if (mkdtemp(dir) == nullptr) abort();
  chmod(dir, 0755);
  return dir;
}

void BackendProcess::RemoveDir(const std::string& dir) {
  std::string command = "rm -rf '" + dir + "'";
  if (system(command.c_str()) != 0) perror("rm");
}

BackendProcess::BackendProcess(const std::string& program, const BackendRunOptions& options,
                               const std::string& dir)
    : mDir(dir) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> envText = {"PATH=/usr/bin:/bin"};
  for (const auto& item : options.env) envText.push_back(item.first + "=" + item.second);
  std::vector<char*> env, argv;
  // argv and env point into args and envText, which stay alive in this frame until the child calls
  // execve.
  for (auto& item : envText) env.push_back(&item[0]);
  env.push_back(nullptr);
  std::vector<std::string> args = options.args;
  for (auto& item : args) argv.push_back(&item[0]);
  argv.push_back(nullptr);
  std::string out = mDir + "/stdout", err = mDir + "/stderr";
  std::string in = options.stdinFile.empty() ? "/dev/null" : options.stdinFile;

  harness::PrivateMounts mounts(harness::kPrivateOpt);

  mPid = fork();
  if (mPid == 0) {
    Redirect(in.c_str(), 0, O_RDONLY);
    Redirect(out.c_str(), 1, O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(err.c_str(), 2, O_WRONLY | O_CREAT | O_TRUNC);
    // Exit status 125 marks a failed namespace entry or library install, and 127 a failed execve.
    if (!mounts.Enter() || !childsetup::InstallLibrary(options.library.c_str()))
      _exit(125);
    execve(program.c_str(), argv.data(), env.data());
    _exit(127);
  }
}

BackendProcess::~BackendProcess() {
  int status;
  // waitpid with WNOHANG returns 0 while the child still runs; after Wait has reaped it, mPid is
  // -1 and this is skipped.
  if (mPid > 0 && waitpid(mPid, &status, WNOHANG) == 0) {
    kill(mPid, SIGKILL);
    waitpid(mPid, &status, 0);
  }
}

bool BackendProcess::Wait(int timeoutMs, int& status) {
  for (int waited = 0;; waited += 10) {
    int raw;
    pid_t done = waitpid(mPid, &raw, WNOHANG);
    if (done == mPid) {
      // Folds both endings into one number: exit 3 gives 3, a SIGKILL (9) gives 137.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      mPid = -1;
      return true;
    }
    // On timeout the child is killed and reaped, so no zombie remains, and status -1 marks the
    // timeout.
    if (waited >= timeoutMs) {
      kill(mPid, SIGKILL);
      waitpid(mPid, &raw, 0);
      mPid = -1;
      status = -1;
      return false;
    }
    usleep(10 * 1000);
  }
}

bool BackendProcess::WaitForText(const std::string& path, const std::string& text,
                                 int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    usleep(10 * 1000);
  }
  return false;
}

std::string BackendProcess::Stdout() const { return ReadFile(mDir + "/stdout"); }
std::string BackendProcess::Stderr() const { return ReadFile(mDir + "/stderr"); }

std::string BackendProcess::ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void BackendProcess::WriteFile(const std::string& path, const std::string& data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << data;
}

int RunBackend(const std::string& program, const BackendRunOptions& options,
               const std::string& dir, std::string* out, std::string* err) {
  BackendProcess process(program, options, dir);
  int status = -1;
  // The result is ignored: after a timeout status is -1, and that is what the caller gets.
  process.Wait(30000, status);
  if (out != nullptr) *out = process.Stdout();
  if (err != nullptr) *err = process.Stderr();
  return status;
}
