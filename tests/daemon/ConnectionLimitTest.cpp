// The connection limit of the socket services: places per user, root's own
// places and the room kept for users that hold few, the pace of a user's
// connections, places held by a connection process until its pipe hangs up,
// and refusal lines that a burst of connections cannot turn into a flood.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Admits `n` connections of `user`, a second apart from `now` on (so that
// pacing plays no part); how many got a place.
unsigned int AdmitMany(OBRIUDConnectionLimit& limit, uid_t user, unsigned int n, XGTimerTime& now) {
  unsigned int admitted = 0;
  for (unsigned int i = 0; i < n; ++i, now += 1000) admitted += limit.Admit(user, now) ? 1 : 0;
  return admitted;
}

// Every uid holds at most its share. Root's places are its own, and users
// that hold few places find room however many places the others hold.
TEST_F(ConnectionLimitTest, PlacesPerUserRootsOwnAndRoomForThoseThatHoldFew) {
  OBRIUDConnectionLimit limit("Service");
  const unsigned int perUser = OBRIUDConnectionLimit::kPerUser;
  const unsigned int few = OBRIUDConnectionLimit::kFew;
  const unsigned int shared = OBRIUDConnectionLimit::kInAll - perUser;
  XGTimerTime now = 1000000;
  EXPECT_EQ(AdmitMany(limit, 1000, perUser + 5, now), perUser) << "one user gets its share only";
  EXPECT_EQ(AdmitMany(limit, 1001, perUser + 5, now), perUser);
  EXPECT_EQ(AdmitMany(limit, 1002, few + 5, now), few) << "the last places go to users that hold few";
  uid_t newcomer = 2000;
  while (limit.Live() < shared)
    ASSERT_EQ(AdmitMany(limit, newcomer++, few + 1, now), std::min(few, shared - limit.Live()));
  EXPECT_EQ(AdmitMany(limit, 5000, 1, now), 0u) << "the places of the other users are all taken";

  EXPECT_EQ(AdmitMany(limit, OBRIUDConnectionLimit::kRoot, perUser + 5, now), perUser)
      << "root's places are its own";
  limit.Release(1000);
  EXPECT_EQ(AdmitMany(limit, 5000, 1, now), 1u) << "a released place can be taken again";
  limit.Release(4242);  // never admitted: gives nothing back
  EXPECT_EQ(limit.Live(), OBRIUDConnectionLimit::kInAll);
}

// Two users hold all the places they can get; a third that holds its job's
// connection still gets the connections of its status and cancel requests.
TEST_F(ConnectionLimitTest, AUserThatHoldsOnePlaceFindsRoomForAFewMore) {
  OBRIUDConnectionLimit limit("Service");
  const unsigned int perUser = OBRIUDConnectionLimit::kPerUser;
  XGTimerTime now = 1000000;
  ASSERT_EQ(AdmitMany(limit, 1000, perUser, now), perUser);
  ASSERT_EQ(AdmitMany(limit, 1001, perUser - 1, now), perUser - 1);
  ASSERT_EQ(AdmitMany(limit, 1002, 1, now), 1u) << "the job";
  for (int request = 0; request < 9; ++request) {
    ASSERT_EQ(AdmitMany(limit, 1002, 1, now), 1u) << request;
    limit.Release(1002);
  }
  EXPECT_EQ(AdmitMany(limit, 1002, OBRIUDConnectionLimit::kFew, now), OBRIUDConnectionLimit::kFew - 1)
      << "a few at once";
}

// A uid other than root starts a burst of connections at once, then one per
// interval; a refused connection uses up nothing. Root is not paced.
TEST_F(ConnectionLimitTest, UsersArePacedRootIsNot) {
  OBRIUDConnectionLimit limit("Service", 128, 32, 10, 4);  // one each 100 ms, 4 at once
  const XGTimerTime t = 1000000;
  unsigned int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += limit.Admit(1000, t) ? 1 : 0;
  EXPECT_EQ(admitted, 4u);
  EXPECT_FALSE(limit.Admit(1000, t + 99));
  EXPECT_TRUE(limit.Admit(1000, t + 100));
  EXPECT_FALSE(limit.Admit(1000, t + 100));
  EXPECT_TRUE(limit.Admit(1001, t + 100)) << "each uid has a pace of its own";
  for (int i = 0; i < 4; ++i) limit.Release(1000);
  EXPECT_EQ(limit.Admit(1000, t + 10000) + limit.Admit(1000, t + 10000) + limit.Admit(1000, t + 10000) +
                limit.Admit(1000, t + 10000) + limit.Admit(1000, t + 10000),
            4) << "after a quiet spell a whole burst again";
  admitted = 0;
  for (int i = 0; i < 40; ++i) admitted += limit.Admit(OBRIUDConnectionLimit::kRoot, t) ? 1 : 0;
  EXPECT_EQ(admitted, 32u);
}

// Many uids that connect as fast as they can share one pace: together they
// start about as many connections as one alone may, bursts included, and a
// uid that was quiet gets in at once and then at its share of the pace.
TEST_F(ConnectionLimitTest, UsersThatFloodShareOnePace) {
  OBRIUDConnectionLimit limit("Service", 128, 32, 10, 32, 15);
  const XGTimerTime t = 1000000;
  unsigned int admitted = 0;
  for (XGTimerTime now = t; now < t + 10000; now += 5) {
    for (uid_t user = 1001; user <= 1008; ++user) {
      if (limit.Admit(user, now)) {
        ++admitted;
        limit.Release(user);
      }
    }
  }
  // Alone, each would have had 32 at once and 10 a second: 1024 in all.
  EXPECT_LE(admitted, 15u * 10 + 2 * 32) << "one pace for all, bursts included";
  EXPECT_GE(admitted, 15u * 10 - 15) << "the shared pace is used";

  const XGTimerTime later = t + 10000;
  EXPECT_TRUE(limit.Admit(2000, later)) << "a quiet uid gets in at once";
  limit.Release(2000);
  unsigned int quiet = 1;
  for (XGTimerTime now = later; now < later + 5000; now += 5) {
    for (uid_t user = 1001; user <= 1008; ++user)
      if (limit.Admit(user, now)) limit.Release(user);
    if (limit.Admit(2000, now)) {
      ++quiet;
      limit.Release(2000);
    }
  }
  // Nine uids share 15 a second: its share is 5 s x 15 / 9, plus its burst.
  EXPECT_GE(quiet, 5u * 15 / 9) << "its share of the pace";
  EXPECT_LE(quiet, 5u * 15 / 9 + 6);
}

// A connection process holds its place until the write end of its pipe,
// which only it holds, is gone, however it ended.
TEST_F(ConnectionLimitTest, APlaceWatchedByAPipeGoesWhenThePipeHangsUp) {
  OBRIUDConnectionLimit limit("Service", 2, 2);
  const uid_t root = OBRIUDConnectionLimit::kRoot;
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  ASSERT_TRUE(limit.Admit(root));
  limit.ReleaseWhenHungUp(root, first[0]);
  ASSERT_TRUE(limit.Admit(root));
  limit.ReleaseWhenHungUp(root, second[0]);
  limit.ReleaseEnded();
  EXPECT_FALSE(limit.Admit(root)) << "both processes still run";
  close(second[1]);
  limit.ReleaseEnded();
  EXPECT_EQ(limit.Live(), 1u);
  EXPECT_TRUE(limit.Admit(root));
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
  ASSERT_TRUE(limit.Admit(0));
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(limit.Admit(0));
  ASSERT_EQ(LineCount(), 1u);
  EXPECT_NE(LastLine().find("OBRIUDSearchDev connection of uid 0 refused"), std::string::npos)
      << LastLine();

  unsigned int refused = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LineCount() < 2 && std::chrono::steady_clock::now() < end) {
    ASSERT_FALSE(limit.Admit(0));
    ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(LineCount(), 2u);
  EXPECT_NE(LastLine().find("; " + std::to_string(199 + refused) + " refused since the last line"),
            std::string::npos)
      << LastLine();
}

}  // namespace
