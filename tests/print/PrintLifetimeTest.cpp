// The print service's connection threads: a connection whose thread cannot
// be created is closed, and only that one; the service and the connections
// it serves go on.
//
// The service runs in a child process with a private /var/run. The child's
// first connection thread caps the address space, so that the thread for the
// second connection cannot be created, and lifts the cap again when the test
// says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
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
#include "PrivateMounts.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char kCapped[] = "/var/run/capped";
const char kUncap[] = "/var/run/uncap";

bool Exists(const std::string& path);

// The first connection's thread caps the address space, waits (bounded) for
// the test's word and lifts the cap before it serves its connection.
class CappingPrint : public OBRIUDPrint {
 public:
  void Task(int fd) override {
    if (started_++ == 0) {
      long pages = 0;
      if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
      }
      struct rlimit before = {};
      getrlimit(RLIMIT_AS, &before);
      // The hard limit stays, so that the soft one can be raised again.
      struct rlimit cap = before;
      cap.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2 << 20);
      if (pages > 0 && setrlimit(RLIMIT_AS, &cap) == 0) {
        close(open(kCapped, O_CREAT | O_WRONLY, 0600));
        for (int i = 0; i < 3000 && !Exists(kUncap); ++i) usleep(10000);
        setrlimit(RLIMIT_AS, &before);
      }
    }
    OBRIUDPrint::Task(fd);
  }
  std::atomic<int> started_{0};
};

// The child: private /var/run and the service, which serves until killed.
[[noreturn]] void RunService(harness::PrivateMounts& mounts) {
  alarm(60);
  if (!mounts.Enter()) _exit(10);
  CappingPrint service;
  service.Start();
  _exit(20);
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

// Connects once the service listens: bind makes the socket file a moment
// before listen, and a connect in between is refused. -1 when it does not
// listen within the bound.
int ConnectWhenListening(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    int fd = Connect(path);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// One read within a bound: its count, 0 at the end of the connection, -1 on
// an error or when nothing came in time.
ssize_t Receive(int fd, void* buffer, size_t size) {
  pollfd ready = {fd, POLLIN, 0};
  if (fd < 0 || poll(&ready, 1, 10000) != 1) return -1;
  return read(fd, buffer, size);
}

// A close request for no handle on a fresh connection: answered 0.
bool Served(int fd) {
  unsigned char request[18] = {8, 0, 0, 0, 11, 0};  // 8 payload bytes, operation 11, null handle
  if (fd < 0 || write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) return false;
  unsigned char reply[10];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = Receive(fd, reply + got, sizeof reply - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return reply[4] == 11 && reply[6] == 0 && reply[7] == 0 && reply[8] == 0 && reply[9] == 0;
}

TEST(PrintServiceThreads, NoThreadClosesOnlyThatConnection) {
  if (kSanitized) GTEST_SKIP() << "the address-space cap does not fit a sanitizer's reservations";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char run[PATH_MAX];
  ASSERT_NE(nullptr, realpath("/var/run", run));

  harness::PrivateMounts mounts(harness::kPrivateVarRun);
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) RunService(mounts);
  const std::string root = "/proc/" + std::to_string(child) + "/root" + run;
  const std::string socket = root + "/obriudPrint2.socket";

  int first = ConnectWhenListening(socket);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(Appears(root + "/capped"));
  // Its thread cannot be made: the connection is closed without a reply.
  int second = Connect(socket);
  EXPECT_GE(second, 0);
  unsigned char byte;
  EXPECT_EQ(0, Receive(second, &byte, 1)) << "the unserved connection stays open";

  close(open((root + "/uncap").c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_TRUE(Served(first)) << "the first connection lost its service";
  int third = Connect(socket);
  EXPECT_TRUE(Served(third)) << "the service stopped accepting";

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {first, second, third})
    if (fd >= 0) close(fd);
}

}  // namespace
