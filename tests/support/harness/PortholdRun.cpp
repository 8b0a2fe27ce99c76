#include "PortholdRun.h"

#include "PrivateMounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace harness {

const char* const kSearchSocket = "obriudSearch2.socket";
const char* const kPrintSocket = "obriudPrint2.socket";
const char* const kExeCmdSocket = "obriudExeCmd2.socket";

namespace {

// Runs in the forked child, before exec: system calls only.
void EnterPrivateNamespace(PrivateMounts& mounts, bool debugMarker,
                           const std::vector<const char*>& makeDirs) {
  if (!mounts.Enter()) {
    // On the run's console, which a failing test shows.
    static const char message[] = "harness: cannot make the run's private mounts\n";
    const ssize_t said = write(2, message, sizeof message - 1);
    (void)said;
    _exit(120);
  }
  if (mkdir("/opt/zorva", 0755) != 0) _exit(124);
  if (debugMarker) {
    int fd = open("/opt/zorva/obriDebugMode.txt", O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0) _exit(126);
    close(fd);
  }
  for (const char* dir : makeDirs)
    if (mkdir(dir, 0755) != 0) _exit(127);
}

}  // namespace

PortholdRun::PortholdRun() {}

PortholdRun::~PortholdRun() {
  Stop();
  if (mKeptMounts >= 0) close(mKeptMounts);
}

bool PortholdRun::Start(const Options& options) {
  if (mPid > 0) {
    mError = "already started";
    return false;
  }
  std::string program = options.program;
#ifdef HARNESS_PORTHOLD_PATH
  if (program.empty()) program = HARNESS_PORTHOLD_PATH;
#endif
  if (program.empty()) {
    mError = "no Porthold program known";
    return false;
  }
  const int joined = options.mountsOf ? options.mountsOf->mKeptMounts : -1;
  if (options.mountsOf && joined < 0) {
    mError = "the earlier run kept no mounts";
    return false;
  }
  // Orphaned daemon processes (a supervisor ended before its workers) come
  // back to us, so Stop can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Everything the child needs is built before the fork.
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (auto& o : options.env)
      if (o.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::vector<const char*> makeDirs;
  for (auto& d : options.makeDirs) makeDirs.push_back(d.c_str());
  PrivateMounts mounts(kPrivateVarRun | kPrivateOpt | kPrivateTmp | kPrivateVarSpool);
  if (options.spoolBytes > 0) mounts.LimitSize(kPrivateVarSpool, options.spoolBytes);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    mError = std::string("pipe: ") + strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    mError = std::string("fork: ") + strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    if (joined >= 0 && setns(joined, CLONE_NEWNS) != 0) _exit(121);
    // Only the three standard descriptors go on: one the test inherited (the
    // test runner's log or pipe) must not be held by daemon processes that
    // outlive a crashed test.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (joined < 0) EnterPrivateNamespace(mounts, options.debugMarker, makeDirs);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(pipeFds[1]);
  // Only our end: the program's writes stay blocking.
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  mPid = pid;
  mRootPid = pid;
  mOutput = pipeFds[0];
  mExited = false;
  mEof = false;
  mText.clear();
  mReader = std::thread(&PortholdRun::ReadOutput, this);
  return true;
}

// Every read of the pipe happens under the lock, by the reader thread or by
// Output and WaitForOutput, so text keeps its order and a caller sees all
// the program wrote before the call, whether or not the thread has run yet.
void PortholdRun::ReadOutput() {
  for (;;) {
    struct pollfd wait = {mOutput, POLLIN, 0};
    int ready = poll(&wait, 1, -1);
    std::lock_guard<std::mutex> lock(mLock);
    if (ready < 0 && errno != EINTR) mEof = true;
    const size_t before = mText.size();
    DrainOutput();
    if (mText.size() != before || mEof) mChanged.notify_all();
    if (mEof) return;
  }
}

void PortholdRun::DrainOutput() {
  char buffer[4096];
  while (!mEof && mOutput >= 0) {
    ssize_t n = read(mOutput, buffer, sizeof buffer);
    if (n > 0) {
      mText.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // all there is for now
    } else {
      mEof = true;  // every writer has gone (or the pipe failed)
    }
  }
}

void PortholdRun::ReapGroup() {
  for (;;) {
    int status = 0;
    pid_t reaped = waitpid(-mPid, &status, 0);
    if (reaped > 0) {
      if (reaped == mPid && !mExited) {
        mExited = true;
        mStatus = status;
      }
      continue;
    }
    if (errno == EINTR) continue;
    break;  // ECHILD: nothing of the group is left
  }
}

namespace {

std::string MountNamespace(pid_t pid) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/ns/mnt", static_cast<int>(pid));
  char target[128];
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Parent id and command name from /proc/<pid>/stat.
bool ReadStat(pid_t pid, pid_t& parent, std::string& name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[512];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  char* open = strchr(line, '(');
  char* close = strrchr(line, ')');
  if (!open || !close) return false;
  name.assign(open + 1, close);
  int ppid = 0;
  if (sscanf(close + 1, " %*c %d", &ppid) != 1) return false;
  parent = ppid;
  return true;
}

// The processes for which `keep(pid)` holds now.
template <class Keep>
std::vector<pid_t> ProcessesWhere(Keep keep) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (struct dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid > 0 && keep(pid)) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

}  // namespace

std::vector<pid_t> PortholdRun::ChildrenOf(pid_t parent) {
  return ProcessesWhere([parent](pid_t pid) {
    pid_t its = 0;
    std::string name;
    return ReadStat(pid, its, name) && its == parent;
  });
}

std::vector<pid_t> PortholdRun::AdoptedFromRuns() const {
  std::vector<pid_t> out;
  const std::string ours = MountNamespace(getpid());
  for (pid_t pid : ChildrenOf(getpid())) {
    std::string ns = MountNamespace(pid);
    if (!ns.empty() && ns != ours) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> PortholdRun::Processes() const {
  const std::string run = MountNamespace(mRootPid);
  if (run.empty()) return {};
  return ProcessesWhere([&run](pid_t pid) { return MountNamespace(pid) == run; });
}

bool PortholdRun::WaitForMounts(int timeoutMs) const {
  // The child makes /opt/zorva in its own /opt last, once its mounts are in place.
  struct stat machine;
  if (stat("/opt", &machine) != 0) return false;
  const std::string opt = PathInRun("/opt"), made = PathInRun("/opt/zorva");
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    struct stat st;
    if (stat(opt.c_str(), &st) == 0 && st.st_dev != machine.st_dev && access(made.c_str(), F_OK) == 0)
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(1000);
  }
}

bool PortholdRun::KeepMounts() {
  if (mKeptMounts < 0)
    mKeptMounts = open(("/proc/" + std::to_string(mRootPid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  return mKeptMounts >= 0;
}

pid_t PortholdRun::FollowDetachedDaemon(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (pid_t pid : AdoptedFromRuns()) {
      pid_t parent = 0;
      std::string name;
      if (pid != mPid && ReadStat(pid, parent, name) && name == "Porthold") {
        mRootPid = pid;
        return pid;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    usleep(10000);
  }
}

void PortholdRun::Stop() {
  if (mPid <= 0) return;
  kill(-mPid, SIGKILL);
  ReapGroup();
  // Processes that left the group: end each one's group, reap, and repeat
  // for the children they leave to us.
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> left = AdoptedFromRuns();
    if (left.empty()) break;
    for (pid_t pid : left) {
      pid_t group = getpgid(pid);
      kill(pid, SIGKILL);
      if (group > 1 && group != getpgrp()) kill(-group, SIGKILL);
      waitpid(pid, nullptr, 0);
      // Its group's members are ours now: reap them as they go.
      if (group > 1 && group != getpgrp())
        while (waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
  }
  if (mReader.joinable()) mReader.join();
  std::lock_guard<std::mutex> lock(mLock);
  close(mOutput);
  mOutput = -1;
  mPid = -1;
}

std::string PortholdRun::PathInRun(const std::string& path) const {
  // An absolute symlink under /proc/<pid>/root resolves against our own root,
  // so follow the machine's links (/var/run -> /run) here first.
  std::string resolved = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    char real[PATH_MAX];
    if (realpath(path.substr(0, slash).c_str(), real)) resolved = real + path.substr(slash);
  }
  return "/proc/" + std::to_string(mRootPid) + "/root" + resolved;
}

std::string PortholdRun::SocketPath(const char* socketName) const {
  return PathInRun(std::string("/var/run/") + socketName);
}

bool PortholdRun::WaitForSocket(const char* socketName, int timeoutMs) const {
  const std::string path = SocketPath(socketName);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(10000);
  }
}

std::string PortholdRun::Output() {
  std::lock_guard<std::mutex> lock(mLock);
  DrainOutput();
  return mText;
}

size_t PortholdRun::WaitForOutput(const std::string& text, int timeoutMs, size_t from) {
  std::unique_lock<std::mutex> lock(mLock);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    DrainOutput();
    size_t at = mText.find(text, from);
    if (at != std::string::npos) return at + text.size();
    if (mEof) return std::string::npos;
    if (mChanged.wait_until(lock, end) == std::cv_status::timeout) {
      at = mText.find(text, from);
      return at == std::string::npos ? std::string::npos : at + text.size();
    }
  }
}

int PortholdRun::WorkerPid(const std::string& output, const std::string& name) {
  const std::string key = name + " pid: ";
  const size_t at = output.rfind(key);
  if (at == std::string::npos) return -1;
  const char* digits = output.c_str() + at + key.size();
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  return end != digits ? static_cast<int>(pid) : -1;
}

int PortholdRun::WaitExit(int timeoutMs) {
  if (mPid <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!mExited) {
    int status = 0;
    pid_t reaped = waitpid(mPid, &status, WNOHANG);
    if (reaped == mPid) {
      mExited = true;
      mStatus = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    usleep(10000);
  }
  return mStatus;
}

}  // namespace harness
