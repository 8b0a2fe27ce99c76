// The real Porthold program, each run in a private mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MalformedRequests.h"
#include "OBRILibBinding.h"
#include "OBRIUDInstanceLock.h"
#include "ObriClient.h"
#include "OBRIUDRecords.h"
#include "PortholdRun.h"
#include "Primitives/XGTimer.h"
#include "Socket/OBRISerialDataConverter.h"
#include "Socket/OBRISocket.h"
#include "Socket/OBRIUDOperationTable.h"
#include "testdata/TextMatch.h"

using harness::Eventually;
using harness::kHangGuardMs;
using harness::ObriClient;
using harness::PortholdRun;
using harness::Reply;

namespace {

const char* const kSockets[] = {harness::kSearchSocket, harness::kPrintSocket, harness::kExeCmdSocket};

// A service answers: a close without an open handle is answered 0 by every one.
bool Serves(PortholdRun& run, const char* socket) {
  Reply reply;
  const std::string close(8, '\0');
  return harness::RoundTrip(run.SocketPath(socket), kOBRIUDOp_CloseChannel, close.data(), 8, reply) &&
         reply.err == 0;
}

void StartServing(PortholdRun& run, const PortholdRun::Options& options = PortholdRun::Options()) {
  ASSERT_TRUE(run.Start(options)) << run.Error();
  for (const char* socket : kSockets) ASSERT_TRUE(run.WaitForSocket(socket)) << socket << run.Output();
}

// The ids of the three workers in the supervisor's lines, once all are
// there, in ascending order.
std::vector<pid_t> WorkersOf(PortholdRun& run) {
  if (run.WaitForOutput("ExeCommand pid:") == std::string::npos) return {};
  const std::string out = run.Output();
  std::vector<pid_t> workers;
  for (const char* name : {"Search", "Print", "ExeCommand"}) workers.push_back(PortholdRun::WorkerPid(out, name));
  std::sort(workers.begin(), workers.end());
  return workers;
}

std::vector<pid_t> Sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Whether process `pid` has ended. Workers left by their supervisor come
// back to the test process (the harness makes it a subreaper), which reaps
// them here.
bool Ended(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
  return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(Porthold, ServesThreeSocketsWithMode0666AndLogsToTheConsole) {
  PortholdRun run;
  StartServing(run);
  for (const char* socket : kSockets) {
    struct stat st;
    ASSERT_EQ(stat(run.SocketPath(socket).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << socket;
    EXPECT_TRUE(Serves(run, socket)) << socket;
  }
  ASSERT_NE(run.WaitForOutput("ExeCommand pid:"), std::string::npos);
  // "hh:mm:ss.mmm pid:thread:  text" and the message's own line end, then "\r\n".
  const std::string out = run.Output();
  EXPECT_TRUE(testdata::MatchesERE(
      out, "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [0-9]{6}:[0-9A-F]{6}:  Version 1\\.2\\.4\n\r\n"))
      << out;
  EXPECT_NE(out.find("Start daemon without forked process. pid = " + std::to_string(run.Pid()) + "\n"),
            std::string::npos);
  // Level 7 traces stay out without the debug marker.
  EXPECT_EQ(out.find("Exist DebugModeFile"), std::string::npos);
  EXPECT_EQ(out.find("OBRIUDSearchDevProc's pid"), std::string::npos);
}

TEST(Porthold, DebugMarkerRaisesTheLevelToSeven) {
  PortholdRun run;
  PortholdRun::Options options;
  options.debugMarker = true;
  StartServing(run, options);
  EXPECT_NE(run.WaitForOutput("Exist DebugModeFile\n"), std::string::npos);
  EXPECT_NE(run.WaitForOutput("OBRIUDSearchDevProc's pid = "), std::string::npos);
}

TEST(Porthold, VersionOptionPrintsAndStarts) {
  for (const char* option : {"--v", "--version"}) {
    PortholdRun run;
    PortholdRun::Options options;
    options.args = {"--noDaemon", option};
    StartServing(run, options);
    EXPECT_EQ(run.Output().compare(0, 6, "1.2.4\n"), 0) << option << ": " << run.Output();
  }
}

TEST(Porthold, StartsAsADetachedDaemonByDefault) {
  PortholdRun run;
  PortholdRun::Options options;
  options.args = {};
  ASSERT_TRUE(run.Start(options)) << run.Error();
  // The starting process ends once the daemon has detached.
  int status = run.WaitExit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(run.FollowDetachedDaemon(), 0);
  for (const char* socket : kSockets) {
    ASSERT_TRUE(run.WaitForSocket(socket)) << socket;
    EXPECT_TRUE(Serves(run, socket)) << socket;
  }
  // No console echo in the background.
  EXPECT_EQ(run.Output(), "");
}

TEST(Porthold, UnknownArgumentEndsWithStatusZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"}, {"--noDaemon", "x"}, {"-noDaemon"}, {"--NoDaemon"}, {"--v", "-v"}};
  for (const auto& args : cases) {
    PortholdRun run;
    PortholdRun::Options options;
    options.args = args;
    ASSERT_TRUE(run.Start(options)) << run.Error();
    int status = run.WaitExit();
    ASSERT_NE(status, -1) << args[0];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
    EXPECT_EQ(run.Output().find("Version"), std::string::npos) << args[0];
  }
}

TEST(Porthold, KilledWorkerIsForkedAgainAndServes) {
  PortholdRun run;
  StartServing(run);
  ASSERT_NE(run.WaitForOutput("ExeCommand pid:"), std::string::npos);
  const std::string before = run.Output();
  const int printPid = PortholdRun::WorkerPid(before, "Print");
  const int searchPid = PortholdRun::WorkerPid(before, "Search");
  ASSERT_GT(printPid, 0);
  ASSERT_EQ(kill(printPid, SIGKILL), 0);

  const std::string gone = "Process (pid " + std::to_string(printPid) + ") is not exist\n";
  size_t at = run.WaitForOutput(gone, kHangGuardMs, before.size());
  ASSERT_NE(at, std::string::npos) << run.Output();
  ASSERT_NE(run.WaitForOutput("Restart process\n", kHangGuardMs, at), std::string::npos);
  ASSERT_NE(run.WaitForOutput("ExeCommand pid:", kHangGuardMs, at), std::string::npos);
  const std::string after = run.Output();
  EXPECT_EQ(PortholdRun::WorkerPid(after, "Search"), searchPid);
  const int newPrintPid = PortholdRun::WorkerPid(after, "Print");
  EXPECT_GT(newPrintPid, 0);
  EXPECT_NE(newPrintPid, printPid);
  EXPECT_TRUE(Serves(run, harness::kPrintSocket));
}

// However the supervisor ends, its workers end with it; a new start in the
// same place then runs one set of workers, with nothing of the old daemon
// beside it.
TEST(Porthold, WorkersEndWithTheirSupervisorAndANewStartRunsAlone) {
  const struct {
    int signal;
    bool handled;  // the handler ends the supervisor with status 0
  } cases[] = {{SIGTERM, true}, {SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    PortholdRun first;
    ASSERT_NO_FATAL_FAILURE(StartServing(first));
    const std::vector<pid_t> workers = WorkersOf(first);
    ASSERT_EQ(workers.size(), 3u) << first.Output();
    ASSERT_TRUE(first.KeepMounts());
    ASSERT_EQ(kill(first.Pid(), c.signal), 0);
    const int status = first.WaitExit();
    ASSERT_NE(status, -1);
    if (c.handled)
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(Eventually([&] { return std::all_of(workers.begin(), workers.end(), Ended); }))
        << "workers left running";
    first.Stop();

    PortholdRun second;
    PortholdRun::Options options;
    options.mountsOf = &first;
    ASSERT_NO_FATAL_FAILURE(StartServing(second, options));
    const std::vector<pid_t> started = WorkersOf(second);
    ASSERT_EQ(started.size(), 3u) << second.Output();
    EXPECT_EQ(Sorted(PortholdRun::ChildrenOf(second.Pid())), started);
    EXPECT_EQ(second.Processes().size(), 4u) << "the supervisor and its workers, and nothing else";
    for (const char* socket : kSockets) EXPECT_TRUE(Serves(second, socket)) << socket;
  }
}

// A start beside a running daemon ends with status 1, and the running one
// serves on with the same workers on the same socket files.
TEST(Porthold, ASecondStartBesideARunningDaemonEndsWithStatusOne) {
  PortholdRun first;
  StartServing(first);
  const std::vector<pid_t> workers = WorkersOf(first);
  ASSERT_EQ(workers.size(), 3u) << first.Output();
  std::vector<ino_t> files;
  for (const char* socket : kSockets) {
    struct stat st;
    ASSERT_EQ(stat(first.SocketPath(socket).c_str(), &st), 0) << socket;
    files.push_back(st.st_ino);
  }
  ASSERT_TRUE(first.KeepMounts());

  PortholdRun second;
  PortholdRun::Options options;
  options.mountsOf = &first;
  ASSERT_TRUE(second.Start(options)) << second.Error();
  const int status = second.WaitExit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(second.Output().find("Porthold (pid " + std::to_string(first.Pid()) + ") is already running\n"),
            std::string::npos)
      << second.Output();

  EXPECT_EQ(Sorted(PortholdRun::ChildrenOf(first.Pid())), workers);
  EXPECT_EQ(first.Processes().size(), 4u);
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st;
    ASSERT_EQ(stat(first.SocketPath(kSockets[i]).c_str(), &st), 0) << kSockets[i];
    EXPECT_EQ(st.st_ino, files[i]) << kSockets[i];
    EXPECT_TRUE(Serves(first, kSockets[i])) << kSockets[i];
  }
}

// A worker of an ended daemon may outlive its supervisor for a moment while
// the kernel runs it down. A new start waits until it has gone before it
// forks its own workers. The test holds a worker's share of the daemon's
// lock in its place.
TEST(Porthold, ANewStartWaitsForTheWorkersOfAnEndedDaemon) {
  PortholdRun first;
  StartServing(first);
  ASSERT_TRUE(first.KeepMounts());
  const int lock = open(first.PathInRun(OBRIUDInstanceLock::kPath).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0) << strerror(errno);
  struct flock share = {};
  share.l_type = F_RDLCK;
  share.l_whence = SEEK_SET;
  share.l_start = OBRIUDInstanceLock::kWorkersByte;
  share.l_len = 1;
  ASSERT_EQ(fcntl(lock, F_SETLK, &share), 0) << strerror(errno);
  ASSERT_EQ(kill(first.Pid(), SIGKILL), 0);
  ASSERT_NE(first.WaitExit(), -1);
  first.Stop();

  PortholdRun second;
  PortholdRun::Options options;
  options.mountsOf = &first;
  ASSERT_TRUE(second.Start(options)) << second.Error();
  ASSERT_NE(second.WaitForOutput("Waiting for the workers of an ended daemon\n"), std::string::npos)
      << second.Output();
  EXPECT_TRUE(PortholdRun::ChildrenOf(second.Pid()).empty()) << "no worker while an old one lives";
  close(lock);
  const std::vector<pid_t> started = WorkersOf(second);
  ASSERT_EQ(started.size(), 3u) << second.Output();
  EXPECT_EQ(Sorted(PortholdRun::ChildrenOf(second.Pid())), started);
  for (const char* socket : kSockets) EXPECT_TRUE(Serves(second, socket)) << socket;
}

// The socket at `socketPath` as a path that any uid can use: the run's
// directory is opened as root and reached through /proc/self/fd. Holds the
// directory open while it lives.
class SocketForAnyUser {
 public:
  explicit SocketForAnyUser(const std::string& socketPath) {
    const size_t slash = socketPath.rfind('/');
    mDir = open(socketPath.substr(0, slash).c_str(), O_PATH | O_DIRECTORY);
    if (mDir >= 0) mPath = "/proc/self/fd/" + std::to_string(mDir) + socketPath.substr(slash);
  }
  ~SocketForAnyUser() {
    if (mDir >= 0) close(mDir);
  }
  SocketForAnyUser(const SocketForAnyUser&) = delete;
  SocketForAnyUser& operator=(const SocketForAnyUser&) = delete;
  const std::string& Path() const { return mPath; }

 private:
  int mDir = -1;
  std::string mPath;
};

// What a client of another user met while it looked for the daemon's
// sockets as the daemon started.
struct StartSeen {
  int denied = 0;     // connections refused for the client's uid (EACCES)
  int wrongMode = 0;  // looks that found a socket file without mode 0666
  bool connected = false;  // it connected to each socket in the end
};

// Looks for the run's three sockets as `user`, from the moment its mounts
// are in place, and connects as soon as each takes connections.
StartSeen WatchTheStartAs(uid_t user, const PortholdRun& run) {
  StartSeen seen;
  if (!run.WaitForMounts()) return seen;
  std::vector<std::unique_ptr<SocketForAnyUser>> sockets;
  for (const char* socket : kSockets) sockets.emplace_back(new SocketForAnyUser(run.SocketPath(socket)));
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, user, -1) != 0) return;
    std::vector<bool> connected(sockets.size(), false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
    while (std::count(connected.begin(), connected.end(), false) > 0 && std::chrono::steady_clock::now() < end) {
      for (size_t i = 0; i < sockets.size(); ++i) {
        if (connected[i]) continue;
        const char* path = sockets[i]->Path().c_str();
        struct stat st;
        if (lstat(path, &st) == 0 && (st.st_mode & 07777) != 0666) ++seen.wrongMode;
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0)
          connected[i] = true;
        else if (errno == EACCES)
          ++seen.denied;
        close(s);
      }
    }
    seen.connected = std::count(connected.begin(), connected.end(), false) == 0;
    syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return seen;
}

// A socket file lets every user in from the moment it exists: another
// user's client that connects as soon as it can is never refused for its
// uid, over several starts.
TEST(Porthold, EveryUserMayConnectAsSoonAsASocketFileExists) {
  for (int start = 0; start < 5; ++start) {
    SCOPED_TRACE(start);
    PortholdRun run;
    ASSERT_TRUE(run.Start()) << run.Error();
    const StartSeen seen = WatchTheStartAs(65534, run);
    EXPECT_TRUE(seen.connected) << run.Output();
    EXPECT_EQ(seen.denied, 0);
    EXPECT_EQ(seen.wrongMode, 0);
  }
}

// Adds `count` idle connections of `user` to `held`.
void HoldIdle(std::vector<std::unique_ptr<ObriClient>>& held, uid_t user, int count,
              const std::string& path) {
  for (int i = 0; i < count; ++i) {
    held.emplace_back(new ObriClient);
    ASSERT_TRUE(held.back()->ConnectAs(path, user)) << user;
  }
}

// One user's idle connections are bounded on every socket: the one over the
// limit is closed at once without a reply and logged, while that user's
// admitted connections and other users are still served. A connection that
// ends gives its place back.
TEST(Porthold, EachServiceBoundsTheConnectionsOfAUser) {
  const int kPerUser = 32;
  PortholdRun run;
  StartServing(run);
  const std::string close(8, '\0');
  for (const char* socket : kSockets) {
    SCOPED_TRACE(socket);
    const std::string path = run.SocketPath(socket);
    std::vector<std::unique_ptr<ObriClient>> idle;
    for (int i = 0; i < kPerUser; ++i) {
      idle.emplace_back(new ObriClient);
      ASSERT_TRUE(idle.back()->Connect(path)) << i;
    }
    ObriClient over;
    ASSERT_TRUE(over.Connect(path));
    Reply reply;
    EXPECT_FALSE(over.ReadReply(reply, kHangGuardMs));
    EXPECT_TRUE(over.Ended()) << "closed at once, without a reply";

    ObriClient other;
    ASSERT_TRUE(other.ConnectAs(path, 65534));
    ASSERT_TRUE(other.SendFrame(kOBRIUDOp_CloseChannel, close.data(), 8));
    ASSERT_TRUE(other.ReadReply(reply)) << "another user is served";
    EXPECT_EQ(reply.err, 0);

    ASSERT_TRUE(idle.front()->SendFrame(kOBRIUDOp_CloseChannel, close.data(), 8));
    ASSERT_TRUE(idle.front()->ReadReply(reply)) << "an admitted connection is served";
    idle.front()->Close();
    EXPECT_TRUE(Eventually([&] { return harness::RoundTrip(path, kOBRIUDOp_CloseChannel, close.data(), 8, reply); }))
        << "the ended connection gave its place back";
  }
  EXPECT_NE(run.WaitForOutput("connection of uid 0 refused"), std::string::npos) << run.Output();
}

// Four other uids that hold as many idle connections as they are let have
// leave room on every socket: root, which the print system's backends run
// as, and a fifth user are still served.
TEST(Porthold, IdleConnectionsOfFourUsersLeaveRoomForRootAndAFifth) {
  PortholdRun run;
  StartServing(run);
  const std::string close(8, '\0');
  for (const char* socket : kSockets) {
    SCOPED_TRACE(socket);
    const std::string path = run.SocketPath(socket);
    std::vector<std::unique_ptr<ObriClient>> idle;
    for (uid_t user = 1001; user <= 1004; ++user) ASSERT_NO_FATAL_FAILURE(HoldIdle(idle, user, 40, path));
    // Connections are admitted in the order they came, so these come after
    // all of the idle ones.
    Reply reply;
    ASSERT_TRUE(harness::RoundTrip(path, kOBRIUDOp_CloseChannel, close.data(), 8, reply)) << "root";
    EXPECT_EQ(reply.err, 0);
    ObriClient fifth;
    ASSERT_TRUE(fifth.ConnectAs(path, 1005));
    ASSERT_TRUE(fifth.SendFrame(kOBRIUDOp_CloseChannel, close.data(), 8));
    ASSERT_TRUE(fifth.ReadReply(reply)) << "a fifth user";
    EXPECT_EQ(reply.err, 0);
  }
}

// Two uids hold as many idle connections as they can; a third, whose job
// holds one connection, still gets the fresh connection of each of its
// status and cancel requests (a client makes one for each) on every socket.
TEST(Porthold, TwoUsersThatHoldTheirPlacesLeaveAThirdRoomForItsRequests) {
  PortholdRun run;
  StartServing(run);
  const std::string close(8, '\0');
  for (const char* socket : kSockets) {
    SCOPED_TRACE(socket);
    const std::string path = run.SocketPath(socket);
    std::vector<std::unique_ptr<ObriClient>> held;
    for (const auto& holder : {std::make_pair(1001u, 32), std::make_pair(1002u, 31), std::make_pair(1003u, 1)})
      ASSERT_NO_FATAL_FAILURE(HoldIdle(held, holder.first, holder.second, path));
    // Held connections are admitted in the order they came: these come after.
    for (int request = 0; request < 9; ++request) {
      ObriClient client;
      ASSERT_TRUE(client.ConnectAs(path, 1003));
      ASSERT_TRUE(client.SendFrame(kOBRIUDOp_CloseChannel, close.data(), 8));
      Reply reply;
      ASSERT_TRUE(client.ReadReply(reply)) << "request " << request;
      EXPECT_EQ(reply.err, 0);
      client.ShutdownWrite();
    }
  }
}

// Processes, `processes` for each uid of `users`, that connect to
// `socketPath` and close again in a loop until the object goes. Each pauses
// 0.2 ms between connections: still thousands a second in all, far more
// than a service can fork for, and all of them together outrun one accept
// loop that has to share the machine. The constructor returns once every
// process has made its first hundred connections.
class ConnectFlood {
 public:
  ConnectFlood(const std::vector<uid_t>& users, const std::string& socketPath, int processes)
      : mSocket(socketPath) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mSocket.Path().c_str());
    int started[2];
    if (mSocket.Path().empty() || pipe(started) != 0) return;
    for (uid_t user : users) {
      for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          close(started[0]);
          if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) _exit(1);
          for (unsigned long n = 1;; ++n) {
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0) continue;
            connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
            close(s);
            if (n == 100) {
              (void)write(started[1], "s", 1);
              close(started[1]);
            }
            usleep(200);
          }
        }
        if (pid > 0) mPids.push_back(pid);
      }
    }
    close(started[1]);
    // Bounded: a flooder that never gets going leaves Started() false.
    size_t going = 0;
    char byte;
    struct pollfd wait = {started[0], POLLIN, 0};
    while (going < mPids.size() && poll(&wait, 1, 30000) == 1 && read(started[0], &byte, 1) == 1) ++going;
    close(started[0]);
    mStarted = going == mPids.size();
  }
  ~ConnectFlood() {
    for (pid_t pid : mPids) kill(pid, SIGKILL);
    for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
  }
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;
  size_t Size() const { return mPids.size(); }
  bool Started() const { return mStarted; }

 private:
  SocketForAnyUser mSocket;
  std::vector<pid_t> mPids;
  bool mStarted = false;
};

// One request the way the client library makes it: connect with 100 ms
// retries within 1 s (a connection that the service closes unread, as it
// paces a user, is tried again like a full queue), send the frame, read the
// answer. Whether it was answered.
bool AnsweredWithinTheClientsBounds(const std::string& socketPath, OBRIUDOperationTable operation,
                                    const std::string& payload) {
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(1000);
  for (;;) {
    OBRISocket client(false);
    const int left = static_cast<int>(std::max<XGTimerTime>(XGTimerRemainTimeUntilFired(deadline), 0));
    if (client.Open(socketPath.c_str(), left) != 0) return false;
    OBRIUDHeader header = {};
    const bool answered =
        OBRISerialDataConverter::SendUDData(payload.empty() ? nullptr : payload.data(),
                                            static_cast<unsigned int>(payload.size()), operation, 0,
                                            &client, -1, 10000) == 0 &&
        OBRISerialDataConverter::RecvUDDataHeader(header, &client, -1, 30000) == 0 &&
        header.operation == operation;
    const bool refused = !answered && client.PeerClosedUnread();
    client.Close();
    if (answered || !refused || XGTimerIsFiredWithEnd(deadline)) return answered;
    usleep(100000);
  }
}

// How many of `n` such requests are answered, made as `user` (on a thread
// of its own: the raw call changes that thread's credentials only).
int AnsweredOf(int n, uid_t user, const std::string& socketPath, OBRIUDOperationTable operation,
               const std::string& payload) {
  SocketForAnyUser socket(socketPath);
  int answered = 0;
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, user, -1) != 0) return;
    for (int i = 0; i < n; ++i) answered += AnsweredWithinTheClientsBounds(socket.Path(), operation, payload);
    syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return answered;
}

// While eight other uids connect and close in a loop, on every socket root
// (which the print system's backends run as) has its requests answered, and
// so does a quiet uid: the flooders' connections beyond their pace are
// refused at the cost of an accept, so the accept queue keeps moving.
TEST(Porthold, RootAndAQuietUserAreAnsweredDuringAConnectFloodOfEightUsers) {
  PortholdRun run;
  StartServing(run);
  const struct {
    const char* socket;
    OBRIUDOperationTable operation;
    std::string payload;
  } cases[] = {
      {harness::kSearchSocket, kOBRIUDOp_SearchDevice, ""},
      {harness::kPrintSocket, kOBRIUDOp_CloseChannel, std::string(8, '\0')},
      {harness::kExeCmdSocket, kOBRIUDOp_CloseChannel, std::string(8, '\0')},
  };
  const std::vector<uid_t> flooders = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008};
  const uid_t quiet = 1010;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    const std::string path = run.SocketPath(c.socket);
    ConnectFlood flood(flooders, path, 1);
    ASSERT_EQ(flood.Size(), flooders.size());
    ASSERT_TRUE(flood.Started());
    EXPECT_EQ(AnsweredOf(15, 0, path, c.operation, c.payload), 15) << "root";
    EXPECT_GE(AnsweredOf(15, quiet, path, c.operation, c.payload), 12) << "a quiet uid";
  }
}

// A program of another uid that makes 80 cancel calls back to back through
// the client library, in the run's mount namespace: the calls beyond the
// user's pace are slowed, not failed. Each answer, in order.
std::vector<int> LibraryCancelsAs(uid_t user, pid_t runPid, int calls) {
  int results[2];
  if (!load(STANDIN_LIBRARY)) return {};
  if (pipe(results) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(results[0]);
    const int ns = open(("/proc/" + std::to_string(runPid) + "/ns/mnt").c_str(), O_RDONLY);
    const void* device = nullptr;
    if (ns < 0 || setns(ns, CLONE_NEWNS) != 0 || setresgid(user, user, user) != 0 ||
        setresuid(user, user, user) != 0 || OBRI_Initialize(kOBRIInitMode_Default, nullptr) != 0 ||
        OBRI_Open("zorvaUSB://ZORVA/LP-40?serial=A1", &device) != 0)
      _exit(1);
    for (int i = 0; i < calls; ++i) {
      const int32_t answer = OBRI_Cancel(device);
      if (write(results[1], &answer, sizeof answer) != sizeof answer) _exit(1);
    }
    _exit(0);
  }
  close(results[1]);
  std::vector<int> answers;
  int32_t answer;
  while (pid > 0 && read(results[0], &answer, sizeof answer) == sizeof answer) answers.push_back(answer);
  close(results[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  unload();
  return answers;
}

TEST(Porthold, ABurstOfLibraryCallsIsSlowedByThePaceNotFailed) {
  PortholdRun run;
  StartServing(run);
  const std::vector<int> answers = LibraryCancelsAs(1020, run.Pid(), 80);
  ASSERT_EQ(answers.size(), 80u);
  EXPECT_NE(answers[0], kOBRIErr_Other) << "the daemon answers a cancel";
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], answers[0]) << "call " << i;
  EXPECT_NE(run.WaitForOutput("connection of uid 1020 refused"), std::string::npos)
      << "the calls went beyond the pace" << run.Output();
}

TEST(Porthold, MalformedRequestsEndTheConnectionAndTheWorkerServesOn) {
  PortholdRun run;
  StartServing(run);
  for (const auto& request : looptest::MalformedRequests()) {
    ObriClient client;
    ASSERT_TRUE(client.Connect(run.SocketPath(harness::kSearchSocket))) << request.name;
    ASSERT_TRUE(client.SendRaw(request.bytes.data(), request.bytes.size())) << request.name;
    client.ShutdownWrite();
    Reply reply;
    EXPECT_FALSE(client.ReadReply(reply, kHangGuardMs)) << request.name;
    EXPECT_TRUE(client.Ended()) << request.name;
    EXPECT_TRUE(Serves(run, harness::kSearchSocket)) << "after " << request.name;
  }
  // The oversized announcement is logged at level 3 (the console reader may
  // not have passed it on yet).
  EXPECT_NE(run.WaitForOutput("bytes is over the limit of"), std::string::npos) << run.Output();
}

// A request size that the operation allows is read and answered; one beyond
// it ends the connection without a reply, before the payload is read.
TEST(Porthold, EachOperationBoundsItsSizeAtTheHeader) {
  PortholdRun run;
  StartServing(run);
  const std::string search = run.SocketPath(harness::kSearchSocket);
  const struct {
    const char* name;
    uint32_t size;
    bool answered;
  } cases[] = {
      {"status with the most string bytes", 36 + kOBRIUDMaxStrings, true},
      {"status beyond them", 36 + kOBRIUDMaxStrings + 1, false},
  };
  for (const auto& c : cases) {
    ObriClient client;
    ASSERT_TRUE(client.Connect(search)) << c.name;
    const std::string status(c.size, '\0');  // no strings referred to
    ASSERT_TRUE(client.SendFrame(kOBRIUDOp_GetStatus, status.data(), c.size)) << c.name;
    client.ShutdownWrite();
    Reply reply;
    EXPECT_EQ(client.ReadReply(reply, kHangGuardMs), c.answered) << c.name;
    if (c.answered) {
      EXPECT_EQ(reply.err, -1) << c.name;  // the search service offers no status
    } else {
      EXPECT_TRUE(client.Ended()) << c.name;
    }
  }
}

// The peak resident memory of process `pid` in KiB ("VmHWM"), or -1.
long PeakResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A write on a connection that holds no handle can only be refused, however
// much data it announces: the worker reads that data without holding it, and
// answers as before (-99 without a handle named, -7 naming another), and the
// connection goes on. Four such writes of the most data at once leave the
// print worker's peak memory less than one write's data above where it was.
TEST(Porthold, AWriteWithoutAHandleIsAnsweredWithoutHoldingItsData) {
  PortholdRun run;
  StartServing(run);
  ASSERT_NE(run.WaitForOutput("Print pid: "), std::string::npos) << run.Output();
  const int worker = PortholdRun::WorkerPid(run.Output(), "Print");
  ASSERT_GT(worker, 0);
  // Peak memory counts from here.
  std::ofstream(("/proc/" + std::to_string(worker) + "/clear_refs").c_str()) << "5";
  const long before = PeakResidentKiB(worker);
  ASSERT_GT(before, 0);

  const struct {
    uint64_t handle;
    int32_t answer;
  } cases[] = {{0, -99}, {0x1234, -7}, {0, -99}, {0x1234, -7}};
  const std::string data(kOBRIUDMaxData + 1, 'd');  // the most data and its zero byte
  const std::string path = run.SocketPath(harness::kPrintSocket);
  std::vector<std::unique_ptr<ObriClient>> clients;
  std::vector<std::thread> senders;
  for (const auto& c : cases) {
    clients.emplace_back(new ObriClient);
    ObriClient& client = *clients.back();
    ASSERT_TRUE(client.Connect(path));
    const std::string head =
        looptest::Set32(looptest::Set64(looptest::Bytes(16), 0, c.handle), 12, kOBRIUDMaxData);
    senders.emplace_back([&client, head, &data] {
      client.SendFrameAnnouncing(kOBRIUDOp_Write, static_cast<uint32_t>(head.size() + data.size()),
                                 head.data(), static_cast<uint32_t>(head.size()));
      client.SendRaw(data.data(), data.size());
    });
  }
  for (std::thread& sender : senders) sender.join();
  const std::string close(8, '\0');
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    Reply reply;
    ASSERT_TRUE(clients[i]->ReadReply(reply));
    EXPECT_EQ(reply.operation, kOBRIUDOp_Write);
    EXPECT_EQ(reply.err, cases[i].answer);
    EXPECT_TRUE(reply.payload.empty());
    ASSERT_TRUE(clients[i]->SendFrame(kOBRIUDOp_CloseChannel, close.data(), 8));
    ASSERT_TRUE(clients[i]->ReadReply(reply)) << "the connection goes on";
    EXPECT_EQ(reply.err, 0);
  }
  const long after = PeakResidentKiB(worker);
  EXPECT_LT(after - before, static_cast<long>(kOBRIUDMaxData / 1024)) << before << " KiB, then " << after;
}

// A service whose socket cannot be bound gives up, is logged and built again
// about once a second; the other services serve on.
TEST(Porthold, WorkerRetriesAServiceWhoseSocketCannotBeBound) {
  PortholdRun run;
  PortholdRun::Options options;
  options.makeDirs = {"/var/run/obriudPrint2.socket"};  // a directory in its place
  ASSERT_TRUE(run.Start(options)) << run.Error();
  ASSERT_TRUE(run.WaitForSocket(harness::kSearchSocket));
  ASSERT_TRUE(run.WaitForSocket(harness::kExeCmdSocket));
  size_t first = run.WaitForOutput("Start Print process err -99\n");
  ASSERT_NE(first, std::string::npos) << run.Output();
  EXPECT_NE(run.WaitForOutput("Start Print process err -99\n", kHangGuardMs, first), std::string::npos);
  EXPECT_TRUE(Serves(run, harness::kSearchSocket));
  EXPECT_TRUE(Serves(run, harness::kExeCmdSocket));
}

// Operations the search service does not offer are answered -1; a search
// request comes from many clients at once, each served by a process of its
// own that leaves no zombie behind.
TEST(Porthold, SearchServiceAnswersOthersWithMinusOneAndServesClientsAtOnce) {
  PortholdRun run;
  StartServing(run);
  ASSERT_NE(run.WaitForOutput("ExeCommand pid:"), std::string::npos);
  const std::string search = run.SocketPath(harness::kSearchSocket);
  const std::string status = looptest::Set64(looptest::Bytes(36) + std::string("zorvaUSB://x\0", 13), 0, 36);
  Reply reply;
  ASSERT_TRUE(harness::RoundTrip(search, kOBRIUDOp_GetStatus, status.data(), 36 + 13, reply));
  EXPECT_EQ(reply.err, -1);
  const std::string open = looptest::Set64(looptest::Bytes(44) + std::string("zorvaUSB://x\0", 13), 0, 44);
  ASSERT_TRUE(harness::RoundTrip(search, kOBRIUDOp_OpenChannel, open.data(), 44 + 13, reply));
  EXPECT_EQ(reply.err, -1);

  ObriClient clients[10];
  for (auto& c : clients) {
    ASSERT_TRUE(c.Connect(search));
    ASSERT_TRUE(c.SendFrame(kOBRIUDOp_SearchDevice, nullptr, 0));
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c.ReadReply(reply));
    EXPECT_EQ(reply.err, -2);  // nothing attached
    c.Close();
  }
  // The connection processes end and are reaped by themselves.
  const int worker = PortholdRun::WorkerPid(run.Output(), "Search");
  EXPECT_TRUE(Eventually([worker] { return PortholdRun::ChildrenOf(worker).empty(); }));
}

}  // namespace
