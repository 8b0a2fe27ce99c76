// Shared fixture of the socket and framing tests: a server socket on a short
// private path, a raw client for the other end, and the system-log lines.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DebugPrefix/OBRILog.h"
#include "Socket/OBRISocket.h"

// What the logger sends to the system log while installed.
class SyslogLines {
 public:
  SyslogLines();
  ~SyslogLines();
  std::vector<std::string> Take();  // lines so far (and forgets them)
  bool Contains(const std::string& text);

 private:
  static void Sink(int priority, const char* line);
  OBRISyslogSink mSaved;
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A connected raw client descriptor (blocking), or -1.
  int ConnectRaw();
  // Opens the server, connects a raw client and accepts it.
  void OpenAndAccept(int& client, int& connection);
  // Reads exactly n bytes from a raw descriptor (blocking).
  std::string RecvRaw(int fd, size_t n);
  void SendRaw(int fd, const std::string& bytes);
  // The test closed fd itself: TearDown leaves it alone.
  void Forget(int fd);

  std::string mDir;
  std::string mPath;
  OBRISocket mServer{true};
  std::vector<int> mRawFds;  // closed by TearDown
  SyslogLines mLog;
};
