// The connection limit of the socket services: places per user and in all,
// places held by a connection process until its pipe hangs up, and refusal
// lines that a burst of connections cannot turn into a flood.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DebugPrefix/OBRILog.h"
#include "OBRIUDConnectionLimit.h"

namespace {

std::mutex gLinesLock;
std::vector<std::string> gLines;  // level-3 lines

void Capture(int priority, const char* line) {
  std::lock_guard<std::mutex> hold(gLinesLock);
  if (priority == 3) gLines.push_back(line);
}

class ConnectionLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mSaved = OBRISetSyslogSink(Capture);
    std::lock_guard<std::mutex> hold(gLinesLock);
    gLines.clear();
  }
  void TearDown() override { OBRISetSyslogSink(mSaved); }
  static size_t LineCount() {
    std::lock_guard<std::mutex> hold(gLinesLock);
    return gLines.size();
  }
  static std::string LastLine() {
    std::lock_guard<std::mutex> hold(gLinesLock);
    return gLines.empty() ? std::string() : gLines.back();
  }

 private:
  OBRISyslogSink mSaved = nullptr;
};

// Admits `n` connections of `user`; how many got a place.
unsigned int AdmitMany(OBRIUDConnectionLimit& limit, uid_t user, unsigned int n) {
  unsigned int admitted = 0;
  for (unsigned int i = 0; i < n; ++i) admitted += limit.Admit(user) ? 1 : 0;
  return admitted;
}

TEST_F(ConnectionLimitTest, PlacesPerUserAndInAll) {
  OBRIUDConnectionLimit limit("Service");
  const unsigned int perUser = OBRIUDConnectionLimit::kPerUser;
  EXPECT_EQ(AdmitMany(limit, 1000, perUser + 5), perUser) << "one user gets its share only";
  EXPECT_TRUE(limit.Admit(1001)) << "another user is not starved";
  limit.Release(1000);
  EXPECT_TRUE(limit.Admit(1000)) << "a released place can be taken again";
  EXPECT_FALSE(limit.Admit(1000));

  // Fill the rest with other users: the whole stops at the limit in all.
  uid_t user = 2000;
  while (limit.Live() < OBRIUDConnectionLimit::kInAll) ASSERT_TRUE(limit.Admit(user++ / 8));
  EXPECT_FALSE(limit.Admit(5000)) << "a new user waits for a place in all";
  limit.Release(1001);
  EXPECT_TRUE(limit.Admit(5000));
  limit.Release(4242);  // never admitted: gives nothing back
  EXPECT_EQ(limit.Live(), OBRIUDConnectionLimit::kInAll);
}

TEST_F(ConnectionLimitTest, ASmallerLimitInAllHolds) {
  OBRIUDConnectionLimit limit("Service", 3, 2);
  EXPECT_EQ(AdmitMany(limit, 1, 5), 2u);
  EXPECT_EQ(AdmitMany(limit, 2, 5), 1u);
}

// A connection process holds its place until the write end of its pipe,
// which only it holds, is gone, however it ended.
TEST_F(ConnectionLimitTest, APlaceWatchedByAPipeGoesWhenThePipeHangsUp) {
  OBRIUDConnectionLimit limit("Service", 2, 2);
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  ASSERT_TRUE(limit.Admit(7));
  limit.ReleaseWhenHungUp(7, first[0]);
  ASSERT_TRUE(limit.Admit(7));
  limit.ReleaseWhenHungUp(7, second[0]);
  limit.ReleaseEnded();
  EXPECT_FALSE(limit.Admit(7)) << "both processes still run";
  close(second[1]);
  limit.ReleaseEnded();
  EXPECT_EQ(limit.Live(), 1u);
  EXPECT_TRUE(limit.Admit(7));
  close(first[1]);  // first[0] is closed by the limit's destructor
}

TEST_F(ConnectionLimitTest, PeerUserOfAConnection) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(OBRIUDConnectionLimit::PeerUser(pair[0]), geteuid());
  close(pair[0]);
  close(pair[1]);
  int notSocket[2];
  ASSERT_EQ(pipe(notSocket), 0);
  EXPECT_EQ(OBRIUDConnectionLimit::PeerUser(notSocket[0]), OBRIUDConnectionLimit::kUnknownUser);
  close(notSocket[0]);
  close(notSocket[1]);
}

// A burst of refusals writes one line; the next line, a second or more
// later, counts the refusals since.
TEST_F(ConnectionLimitTest, RefusalLinesCannotFloodTheLog) {
  OBRIUDConnectionLimit limit("OBRIUDSearchDev", 1, 1);
  ASSERT_TRUE(limit.Admit(1000));
  EXPECT_EQ(AdmitMany(limit, 1000, 200), 0u);
  ASSERT_EQ(LineCount(), 1u);
  EXPECT_NE(LastLine().find("OBRIUDSearchDev connection of uid 1000 refused"), std::string::npos)
      << LastLine();

  unsigned int refused = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LineCount() < 2 && std::chrono::steady_clock::now() < end) {
    ASSERT_FALSE(limit.Admit(1000));
    ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(LineCount(), 2u);
  EXPECT_NE(LastLine().find("; " + std::to_string(199 + refused) + " refused since the last line"),
            std::string::npos)
      << LastLine();
}

}  // namespace
