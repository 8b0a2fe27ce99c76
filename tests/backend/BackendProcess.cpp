#include "BackendProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

const char kLibraryDir[] = "/opt/zorva/lantrel";
const char kLibraryPath[] = "/opt/zorva/lantrel/obri2.so";

// Child side, between fork and exec: only async-signal-safe calls.
bool CopyFile(const char* from, const char* to) {
  int in = open(from, O_RDONLY);
  if (in < 0) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (out < 0) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = read(in, buffer, sizeof(buffer))) > 0)
    if (write(out, buffer, n) != n) return false;
  close(in);
  close(out);
  return n == 0;
}

// A private /opt (so /opt/zorva) that only this child sees.
bool PrivateLibraryDir(const char* library) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) return false;
  if (mkdir("/opt/zorva", 0755) != 0 || mkdir(kLibraryDir, 0755) != 0) return false;
  return library[0] == 0 || CopyFile(library, kLibraryPath);
}

void Redirect(const char* path, int target, int flags) {
  int fd = open(path, flags, 0644);
  if (fd < 0) _exit(126);
  dup2(fd, target);
  close(fd);
}

}  // namespace

std::string BackendProcess::MakeScratchDir() {
  char dir[] = "/tmp/zorvabackend.XXXXXX";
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
  for (auto& item : envText) env.push_back(&item[0]);
  env.push_back(nullptr);
  std::vector<std::string> args = options.args;
  for (auto& item : args) argv.push_back(&item[0]);
  argv.push_back(nullptr);
  std::string out = mDir + "/stdout", err = mDir + "/stderr";
  std::string in = options.stdinFile.empty() ? "/dev/null" : options.stdinFile;

  mPid = fork();
  if (mPid == 0) {
    Redirect(in.c_str(), 0, O_RDONLY);
    Redirect(out.c_str(), 1, O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(err.c_str(), 2, O_WRONLY | O_CREAT | O_TRUNC);
    if (!PrivateLibraryDir(options.library.c_str())) _exit(125);
    execve(program.c_str(), argv.data(), env.data());
    _exit(127);
  }
}

BackendProcess::~BackendProcess() {
  int status;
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
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      mPid = -1;
      return true;
    }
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
  process.Wait(30000, status);
  if (out != nullptr) *out = process.Stdout();
  if (err != nullptr) *err = process.Stderr();
  return status;
}
