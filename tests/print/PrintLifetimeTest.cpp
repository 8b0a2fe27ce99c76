// The print service's end: when its accept loop fails, Start closes the
// socket and returns only after every connection thread has finished with the
// service object, which the worker destroys right after.
//
// The service runs in a child process with a private /var/run. The child's
// first connection thread caps the address space, so that the thread for the
// second connection cannot be created: the one failure that ends Start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "OBRIUDPrint.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char kCapped[] = "/var/run/capped";

// Counts its connection threads' Tasks; the first caps the address space.
class CountingPrint : public OBRIUDPrint {
 public:
  void Task(int fd) override {
    if (started_++ == 0) {
      long pages = 0;
      if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
      }
      struct rlimit cap = {};
      cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2 << 20);
      if (pages > 0 && setrlimit(RLIMIT_AS, &cap) == 0) close(open(kCapped, O_CREAT | O_WRONLY, 0600));
    }
    OBRIUDPrint::Task(fd);
    ++ended_;
  }
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
};

// The child: private /var/run, the service, and its verdict as exit status.
[[noreturn]] void RunService() {
  alarm(60);
  if (unshare(CLONE_NEWNS) != 0) _exit(10);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
  if (mount("tmpfs", "/var/run", "tmpfs", 0, "mode=0755") != 0) _exit(12);
  int verdict;
  {
    CountingPrint service;
    OBRI_Err err = service.Start();
    const int started = service.started_, ended = service.ended_;
    verdict = err != kOBRIErr_Other ? 20 : started != 1 ? 21 : ended != started ? 22 : 0;
  }
  _exit(verdict);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Waits, within a bound, for a path to appear.
bool Appears(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(PrintServiceEnd, StartReturnsAfterItsConnectionThreads) {
  if (kSanitized) GTEST_SKIP() << "the address-space cap does not fit a sanitizer's reservations";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char run[PATH_MAX];
  ASSERT_NE(nullptr, realpath("/var/run", run));

  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) RunService();
  const std::string root = "/proc/" + std::to_string(child) + "/root" + run;

  ASSERT_TRUE(Appears(root + "/obriudPrint2.socket"));
  int first = Connect(root + "/obriudPrint2.socket");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(Appears(root + "/capped"));
  // Its thread cannot be made: Start ends while the first connection's
  // thread still serves.
  int second = Connect(root + "/obriudPrint2.socket");

  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 3000 && ended == 0; ++i) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended != child) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(first);
  if (second >= 0) close(second);
  ASSERT_EQ(child, ended) << "the service did not end";
  ASSERT_TRUE(WIFEXITED(status));
  // 20: Start did not end with -99; 22: it returned before a connection
  // thread had finished.
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
