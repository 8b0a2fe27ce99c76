/*
 * Gathers the lines the logger would send to the system log into one process-wide list guarded by
 * a mutex, and gives each socket test a fresh temporary directory with a server socket path inside
 * it, plus raw client helpers. SyslogLines installs its sink when constructed and puts back the
 * previous sink when destroyed. Take empties the list, while Contains only searches it. TearDown
 * closes every descriptor in mRawFds, then the server, then removes the socket file and the
 * directory, so a test that closes a descriptor itself must call Forget first.
 */
#include "SocketTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
std::mutex gLogMutex;
std::vector<std::string> gLogLines;
}  // namespace

// Clearing before the sink is installed keeps lines left by an earlier fixture out of this test.
SyslogLines::SyslogLines() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.clear();
  mSaved = OBRISetSyslogSink(&SyslogLines::Sink);
}

SyslogLines::~SyslogLines() { OBRISetSyslogSink(mSaved); }

// Lines may arrive from a connection thread as well as the test thread, so the sink takes the same
// lock as Take and Contains. The priority is ignored.
void SyslogLines::Sink(int, const char* line) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.push_back(line);
}

// The swap empties the shared list under the lock, so a line logged afterwards is seen only by the
// next Take.
std::vector<std::string> SyslogLines::Take() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::vector<std::string> lines;
  lines.swap(gLogLines);
  return lines;
}

bool SyslogLines::Contains(const std::string& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  for (const std::string& line : gLogLines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void SocketTest::SetUp() {
  // mkdtemp replaces the trailing Xs, and the short base keeps mPath well inside the socket path
  // limit.
  char dir[] = "/tmp/obrisockXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  mDir = dir;
  mPath = mDir + "/s";
}

void SocketTest::TearDown() {
  for (int fd : mRawFds) close(fd);
  mServer.Close();
  unlink(mPath.c_str());
  rmdir(mDir.c_str());
}

int SocketTest::ConnectRaw() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // Copying at most size-1 bytes leaves the last byte of the zeroed address as a terminator.
  std::strncpy(address.sun_path, mPath.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  // Registered so that TearDown closes it.
  mRawFds.push_back(fd);
  return fd;
}

void SocketTest::OpenAndAccept(int& client, int& connection) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  client = ConnectRaw();
  ASSERT_GE(client, 0);
  connection = -1;
  ASSERT_EQ(mServer.Accept(connection, 5000), 0);
  ASSERT_GE(connection, 0);
  // The accepted descriptor is registered for TearDown as well, so a test that hands it to
  // CloseConnect calls Forget first.
  mRawFds.push_back(connection);
}

std::string SocketTest::RecvRaw(int fd, size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, &bytes[got], n - got, 0);
    // Zero means the peer closed and a negative value an error; either way fewer than n bytes come
    // back.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

void SocketTest::SendRaw(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE, and a partial send
  // fails the assertion.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Only the first matching entry is removed.
void SocketTest::Forget(int fd) {
  for (auto it = mRawFds.begin(); it != mRawFds.end(); ++it) {
    if (*it == fd) {
      mRawFds.erase(it);
      return;
    }
  }
}
