// The stream socket: server set-up, accept, bounded reads and writes, the
// time-out rule and the connection list.
#include "SocketTestSupport.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(OBRISocketTimeout, StretchesTheCallersTimeout) {
  struct Case {
    int ms;
    int used;
  } cases[] = {
      {-1, 5000},
      {-5, 5000},
      {INT_MIN, 5000},
      {0, 1000},
      {1000, 3000},
      {10000, 21000},
      {600000, 1201000},
      {1073741323, 2147483646},  // the largest that still fits
      {1073741324, INT_MAX},
      {INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(OBRISocket::TimeoutFor(c.ms), c.used) << c.ms;
}

TEST_F(SocketTest, ServerReplacesAStaleFileAndOpensItToEveryone) {
  int stale = open(mPath.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(stale, 0);
  close(stale);

  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  struct stat st;
  ASSERT_EQ(lstat(mPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  EXPECT_EQ(mServer.Close(), 0);
  EXPECT_NE(access(mPath.c_str(), F_OK), 0) << "Close removes the socket file";
  EXPECT_EQ(mServer.Close(), 0) << "closing twice is harmless";
}

// The file is open to everybody whatever the creation mask.
TEST_F(SocketTest, SocketFileModeWhateverTheMask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    const mode_t saved = umask(mask);
    const OBRI_Err opened = mServer.Open(mPath.c_str(), 5000);
    umask(saved);
    ASSERT_EQ(opened, 0);
    struct stat st;
    ASSERT_EQ(lstat(mPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(mServer.Close(), 0);
  }
}

// A client of another user keeps connecting at the path while the server
// opens there again and again under a restrictive creation mask: whenever
// it finds the file, the file lets it in. It may be refused while nothing
// listens yet, never for its uid.
TEST_F(SocketTest, AnotherUserIsNeverDeniedTheFileWhileTheServerOpens) {
  ASSERT_EQ(chmod(mDir.c_str(), 0755), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> denied{0}, wrongMode{0}, connected{0};
  std::thread other([&] {
    // The raw call changes this thread's credentials only.
    if (syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mPath.c_str(), sizeof(address.sun_path) - 1);
    while (!stop) {
      struct stat st;
      if (lstat(mPath.c_str(), &st) == 0 && (st.st_mode & 07777) != 0666) ++wrongMode;
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0)
        ++connected;
      else if (errno == EACCES)
        ++denied;
      close(fd);
    }
    syscall(SYS_setresuid, -1, 0, -1);
  });
  const mode_t saved = umask(077);
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
    EXPECT_EQ(mServer.Close(), 0);
  }
  umask(saved);
  // The other user is let in at least once: the test is void otherwise.
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (connected == 0 && std::chrono::steady_clock::now() < end) usleep(1000);
  stop = true;
  other.join();
  EXPECT_GT(connected, 0);
  EXPECT_EQ(denied, 0);
  EXPECT_EQ(wrongMode, 0);
}

// Another process keeps swapping a link in at the socket's path while the
// server opens there again and again: the mode is never set through the
// link, so the file it names keeps its own.
TEST_F(SocketTest, ModeIsNeverSetThroughALinkSwappedInAtThePath) {
  const std::string target = mDir + "/target", link = mDir + "/link";
  int made = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  auto targetMode = [&] {
    struct stat st;
    return stat(target.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      if (symlink(target.c_str(), link.c_str()) == 0 && rename(link.c_str(), mPath.c_str()) != 0)
        unlink(link.c_str());
    }
  });
  for (int round = 0; round < 3000 && targetMode() == 0600u; ++round)
    if (mServer.Open(mPath.c_str(), 5000) == 0) mServer.Close();
  stop = true;
  swapper.join();
  EXPECT_EQ(targetMode(), 0600u);
  unlink(mPath.c_str());
  unlink(target.c_str());
}

TEST_F(SocketTest, PathLengthLimit) {
  std::string longest = mDir + "/";
  longest.append(OBRISocket::kMaxPathLength - longest.size(), 'p');
  ASSERT_EQ(longest.size(), 102u);
  std::string tooLong = longest + "q";

  EXPECT_EQ(mServer.Open(tooLong.c_str(), 5000), -7);
  EXPECT_EQ(mServer.Open(nullptr, 5000), -7);
  EXPECT_TRUE(mLog.Contains("--Throw Exception-- File :OBRISocket.cpp, Func :Open,"));
  int fd = -1;
  EXPECT_EQ(mServer.Accept(fd, 0), -7) << "a refused Open leaves the socket closed";

  ASSERT_EQ(mServer.Open(longest.c_str(), 5000), 0);
  EXPECT_EQ(access(longest.c_str(), F_OK), 0);
  EXPECT_EQ(mServer.Close(), 0);
  EXPECT_NE(access(longest.c_str(), F_OK), 0);
}

TEST_F(SocketTest, BindFailureLeavesTheSocketClosed) {
  std::string nowhere = mDir + "/missing/s";
  EXPECT_EQ(mServer.Open(nowhere.c_str(), 5000), -99);
  EXPECT_TRUE(mLog.Contains("socketName " + nowhere + " bind faild. errno 2"));
  int fd;
  EXPECT_EQ(mServer.Accept(fd, 0), -7);
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0) << "a later Open works";
}

TEST_F(SocketTest, SecondOpenIsRefusedAndTheServerKeepsServing) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  EXPECT_EQ(mServer.Open(mPath.c_str(), 5000), -12);
  int client = ConnectRaw();
  ASSERT_GE(client, 0);
  int fd = -1;
  ASSERT_EQ(mServer.Accept(fd, 5000), 0);
  mRawFds.push_back(fd);
}

TEST_F(SocketTest, AcceptRefusesClientsAndClosedServers) {
  OBRISocket client(false);
  int fd = 7;
  EXPECT_EQ(client.Accept(fd, 0), -7);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(mServer.Accept(fd, 0), -7);
  EXPECT_EQ(client.Close(), 0);
}

TEST_F(SocketTest, AcceptTimeOutWritesNoLine) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  mLog.Take();
  int fd = 0;
  EXPECT_EQ(mServer.Accept(fd, 0), -9);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(mServer.Accept(fd, 50), -9);
  EXPECT_TRUE(mLog.Take().empty());
}

TEST_F(SocketTest, ClientConnectsWritesAndReads) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  OBRISocket client(false);
  ASSERT_EQ(client.Open(mPath.c_str(), 5000), 0);
  int fd = -1;
  ASSERT_EQ(mServer.Accept(fd, 5000), 0);

  unsigned int len = 5;
  EXPECT_EQ(client.Write("hello", len, -1, 1000), 0);
  EXPECT_EQ(len, 5u);
  char buf[10];
  len = sizeof(buf);
  EXPECT_EQ(mServer.Read(buf, len, fd, 1000), 0);
  EXPECT_EQ(std::string(buf, len), "hello") << "a Read may bring fewer bytes than asked";

  len = 3;
  EXPECT_EQ(mServer.Write("abc", len, fd, 1000), 0);
  len = sizeof(buf);
  EXPECT_EQ(client.Read(buf, len, -1, 1000), 0);
  EXPECT_EQ(std::string(buf, len), "abc");

  EXPECT_EQ(mServer.CloseConnect(fd), 0);
  EXPECT_EQ(client.Close(), 0);
}

TEST_F(SocketTest, ClientConnectFailsAfterItsTimeOut) {
  OBRISocket client(false);
  EXPECT_EQ(client.Open(mPath.c_str(), 150), -9);  // nobody listens
  EXPECT_TRUE(mLog.Contains("connect faild. errno 2"));
  EXPECT_TRUE(mLog.Contains("socketName " + mPath + " connect faild. errno 2"));
  char buf[4];
  unsigned int len = sizeof(buf);
  EXPECT_EQ(client.Read(buf, len, -1, 0), -7) << "the failed client stays closed";
}

TEST_F(SocketTest, BadArgumentsAreRefused) {
  int client, fd;
  OpenAndAccept(client, fd);
  mLog.Take();
  char buf[4];
  unsigned int len = 0;
  EXPECT_EQ(mServer.Read(buf, len, fd, 0), -7);
  len = 4;
  EXPECT_EQ(mServer.Write(nullptr, len, fd, 0), -7);
  std::vector<std::string> lines = mLog.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("--Catch Exception-- File :OBRISocket.cpp, Func :Read, Line :"),
            std::string::npos);
  EXPECT_NE(lines[0].find(", err=-7\n"), std::string::npos);
}

TEST_F(SocketTest, PeerThatClosesEndsReadAndWrite) {
  int client, fd;
  OpenAndAccept(client, fd);
  close(client);
  Forget(client);
  mLog.Take();

  char buf[8];
  unsigned int len = sizeof(buf);
  EXPECT_EQ(mServer.Read(buf, len, fd, 1000), -99);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(mLog.Take().empty()) << "a closed peer is not logged";

  // No SIGPIPE: the process survives and the write fails.
  std::string block(1 << 16, 'x');
  len = static_cast<unsigned int>(block.size());
  EXPECT_EQ(mServer.Write(block.data(), len, fd, 1000), -99);
}

TEST_F(SocketTest, ReadTimesOutWhenNothingComes) {
  int client, fd;
  OpenAndAccept(client, fd);
  mLog.Take();
  char buf[8];
  unsigned int len = sizeof(buf);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mServer.Read(buf, len, fd, 0), -9);  // 0 ms stretched to 1000
  EXPECT_EQ(len, sizeof(buf));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(mLog.Take().empty());
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking mode restored";
}

TEST_F(SocketTest, InvalidDescriptorFailsAtOnce) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  int unused = dup(0);
  close(unused);  // a descriptor number that is surely not open
  char buf[4];
  unsigned int len = sizeof(buf);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mServer.Read(buf, len, unused, 60000), -99);
  len = sizeof(buf);
  EXPECT_EQ(mServer.Write(buf, len, unused, 60000), -99);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SocketTest, DescriptorsAbove1024Work) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int high = 1500;
  if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
    if (limit.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
    limit.rlim_cur = high + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  int client, fd;
  OpenAndAccept(client, fd);
  ASSERT_EQ(dup2(fd, high), high);
  mRawFds.push_back(high);

  SendRaw(client, "ping");
  char buf[8];
  unsigned int len = sizeof(buf);
  ASSERT_EQ(mServer.Read(buf, len, high, 1000), 0);
  EXPECT_EQ(std::string(buf, len), "ping");
  len = 4;
  ASSERT_EQ(mServer.Write("pong", len, high, 1000), 0);
  EXPECT_EQ(RecvRaw(client, 4), "pong");
}

// The list holds 127 connections. Closing the server shuts the listed ones
// down (their owners still close them) and leaves the 128th alone.
TEST_F(SocketTest, CloseShutsDownOnlyListedConnections) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  std::vector<int> clients, connections;
  for (int i = 0; i < OBRISocket::kConnectionListSize + 1; ++i) {
    int client = ConnectRaw();
    ASSERT_GE(client, 0);
    int fd = -1;
    ASSERT_EQ(mServer.Accept(fd, 5000), 0) << i;
    clients.push_back(client);
    connections.push_back(fd);
  }
  mLog.Take();
  ASSERT_EQ(mServer.Close(), 0);

  char byte;
  for (int i = 0; i < OBRISocket::kConnectionListSize; ++i)
    EXPECT_EQ(recv(clients[i], &byte, 1, MSG_DONTWAIT), 0) << "listed connection " << i;
  EXPECT_EQ(recv(clients.back(), &byte, 1, MSG_DONTWAIT), -1) << "untracked connection stays";
  EXPECT_EQ(fcntl(connections.front(), F_GETFD), 0) << "the owner still holds its descriptor";

  for (int fd : connections) EXPECT_EQ(mServer.CloseConnect(fd), 0);
  EXPECT_TRUE(mLog.Take().empty());
  EXPECT_EQ(mServer.CloseConnect(connections.front()), -99) << "closed once only";
}

// A thread that waits on its connection wakes as soon as the server closes,
// and then closes its own descriptor.
TEST_F(SocketTest, ServerCloseWakesAConnectionThread) {
  int client, fd;
  OpenAndAccept(client, fd);
  Forget(fd);
  OBRI_Err readResult = 0;
  OBRI_Err closeResult = 1;
  std::thread connection([&] {
    char buf[8];
    unsigned int len = sizeof(buf);
    readResult = mServer.Read(buf, len, fd, 60000);
    closeResult = mServer.CloseConnect(fd);
  });
  usleep(50000);  // let the reader wait (it also works if it has not yet)
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(mServer.Close(), 0);
  connection.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(readResult == -99 || readResult == -7) << readResult;
  EXPECT_EQ(closeResult, 0);
}

// One end of a fresh socket pair placed at the number `fd`; the other end
// comes back in `peer`. Both are closed by TearDown.
void PlaceSocketPairAt(int fd, int& peer, std::vector<int>& owned) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  if (pair[0] != fd) {
    ASSERT_EQ(dup2(pair[0], fd), fd);
    close(pair[0]);
  }
  peer = pair[1];
  owned.push_back(fd);
  owned.push_back(peer);
}

// The descriptor number of the listening socket on `path`, or -1.
int ListeningDescriptor(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    struct sockaddr_un address = {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0 &&
        path == address.sun_path)
      return fd;
  }
  return -1;
}

// A closed connection leaves the list, so its number can be handed out and
// listed again without a duplicate report. It leaves it also when close()
// fails (here the descriptor was closed behind the socket's back): the number
// is released either way, and the server's Close must not shut down whatever
// holds it next.
TEST_F(SocketTest, CloseConnectDropsTheListEntry) {
  int client, fd;
  OpenAndAccept(client, fd);
  int again = ConnectRaw();
  ASSERT_GE(again, 0);
  Forget(fd);
  ASSERT_EQ(mServer.CloseConnect(fd), 0);
  mLog.Take();
  int fd2 = -1;
  ASSERT_EQ(mServer.Accept(fd2, 5000), 0);
  EXPECT_EQ(fd2, fd) << "the lowest free number comes back";
  EXPECT_TRUE(mLog.Take().empty());

  ASSERT_EQ(close(fd2), 0);
  EXPECT_EQ(mServer.CloseConnect(fd2), -99);
  int peer = -1;
  PlaceSocketPairAt(fd2, peer, mRawFds);
  ASSERT_EQ(mServer.Close(), 0);
  char byte;
  EXPECT_EQ(recv(again, &byte, 1, MSG_DONTWAIT), 0) << "the other connection is listed";
  EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), -1) << "the reused number was not shut down";
}

// The same for the listening socket: after a failed close() the socket is
// closed, its file gone, and a second Close leaves the reused number alone.
TEST_F(SocketTest, AFailedCloseForgetsTheDescriptor) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  const int listening = ListeningDescriptor(mPath);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(close(listening), 0);
  EXPECT_EQ(mServer.Close(), -99);
  EXPECT_NE(access(mPath.c_str(), F_OK), 0) << "the socket file goes with the descriptor";

  int peer = -1;
  PlaceSocketPairAt(listening, peer, mRawFds);
  EXPECT_EQ(mServer.Close(), 0);
  EXPECT_EQ(fcntl(listening, F_GETFD), 0) << "the reused number is still open";
  int accepted = -1;
  EXPECT_EQ(mServer.Accept(accepted, 0), -7) << "the socket is closed";
}

// The TCP form: a loopback client reaches a server on all addresses.
TEST(OBRISocketTcp, LoopbackExchange) {
  // A port that was free a moment ago.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<struct sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  close(probe);

  OBRISocket server(true), client(false);
  ASSERT_EQ(server.Open(port, 0), 0);
  EXPECT_EQ(server.Open(port, 0), -12);
  ASSERT_EQ(client.Open(port, 5000), 0);
  int fd = -1;
  ASSERT_EQ(server.Accept(fd, 5000), 0);
  unsigned int len = 2;
  EXPECT_EQ(client.Write("hi", len, -1, 1000), 0);
  char buf[4];
  len = sizeof(buf);
  EXPECT_EQ(server.Read(buf, len, fd, 1000), 0);
  EXPECT_EQ(std::string(buf, len), "hi");
  EXPECT_EQ(server.CloseConnect(fd), 0);
  EXPECT_EQ(client.Close(), 0);
  EXPECT_EQ(server.Close(), 0);
}

}  // namespace
