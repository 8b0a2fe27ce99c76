// The accept loop of the services that serve each connection in a process of
// its own: when no process can be made, the service gives up (the worker
// builds it again) and leaves no descriptor behind, however often it happens.
//
// The services run in a child process with a private /var/run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include "OBRIUDSearchDev.h"
#include "PrivateMounts.h"

namespace {

const int kRounds = 3;

// A search service that can never fork.
class NoForkSearch : public OBRIUDSearchDev {
 public:
  int Fork() override { return -1; }
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// The child: private /var/run, then the service built and started again each
// time it gives up, as the worker does. Ends with the number of descriptors
// left over, or 100 when a service did not give up as it should.
[[noreturn]] void RunServices(harness::PrivateMounts& mounts) {
  alarm(60);
  if (!mounts.Enter()) _exit(110);
  const int before = OpenDescriptors();
  for (int i = 0; i < kRounds; ++i) {
    NoForkSearch service;
    if (service.Start() != -99) _exit(100);
  }
  _exit(OpenDescriptors() - before);
}

// Connects and waits (bounded) for the service to end the connection; false
// when no connection could be made.
bool ConnectUntilEnded(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected) {
    pollfd ended = {fd, POLLIN, 0};
    char byte;
    if (poll(&ended, 1, 10000) == 1) (void)read(fd, &byte, 1);
  }
  close(fd);
  return connected;
}

TEST(AcceptLoop, AFailedForkLeavesNoDescriptorBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char run[PATH_MAX];
  ASSERT_NE(nullptr, realpath("/var/run", run));
  harness::PrivateMounts mounts(harness::kPrivateVarRun);
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) RunServices(mounts);
  const std::string socket =
      "/proc/" + std::to_string(child) + "/root" + run + "/obriudSearch2.socket";

  // Each service takes one connection and gives up; connections that meet a
  // service on its way out, or none yet, are simply made again.
  int status = 0;
  pid_t ended = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    if (!ConnectUntilEnded(socket)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the services did not give up " << kRounds << " times";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptors left over after " << kRounds << " failed forks";
}

}  // namespace
