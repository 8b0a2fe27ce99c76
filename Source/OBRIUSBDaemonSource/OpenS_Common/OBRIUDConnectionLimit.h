// OBRIUDConnectionLimit: bounds the live connections of one socket service,
// in all and per user (the peer's uid), and paces how fast a user may start
// them, so that no local user can exhaust the daemon's processes or threads,
// nor starve the other users. The service closes a refused connection at
// once, without a reply and before it forks or starts a thread for it; the
// refusals are logged at level 3, at most one line a second, each line with
// the number refused since the one before.
//
// Room that others can always reach:
// - root (the print system's backends run as root) has `perUser` places of
//   its own that no other uid can take, and is not paced;
// - the other uids share the rest; a uid's first kFew places may be any
//   free ones, but its further places leave the last `perUser` free places
//   to users that hold fewer (a client opens a connection for each status
//   or cancel request while its job's connection stays open).
// A uid other than root starts at most `burst` connections at once and
// `perSecond` a second after that; and all of them together about
// `inAllPerSecond` a second: the uids that are being paced share that pace
// evenly, and a uid's burst shrinks with its share. However many uids
// flood, the work the service admits (a process for each connection) then
// leaves its accept loop time to refuse the rest; a refused client tries
// again within its connect time.
//
// A place is held from Admit until Release (a connection thread), or until
// the connection process has ended (ReleaseWhenHungUp: the service keeps the
// read end of a pipe whose write end only that process holds, so its end
// shows as a hang-up however it ends; child exits stay ignored).
#pragma once
#include <sys/types.h>

#include <map>
#include <mutex>
#include <vector>

#include "Primitives/XGTimer.h"

class OBRIUDConnectionLimit {
 public:
  static constexpr unsigned int kPerUser = 32;
  static constexpr unsigned int kInAll = 128;
  static constexpr unsigned int kPerSecond = 10;
  static constexpr unsigned int kBurst = kPerUser;
  static constexpr unsigned int kInAllPerSecond = kPerSecond + kPerSecond / 2;
  static constexpr unsigned int kFew = 4;
  static constexpr uid_t kRoot = 0;
  // Stands for a peer whose credentials cannot be read: such peers share
  // one user's places.
  static constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

  explicit OBRIUDConnectionLimit(const char* service, unsigned int inAll = kInAll,
                                 unsigned int perUser = kPerUser, unsigned int perSecond = kPerSecond,
                                 unsigned int burst = kBurst,
                                 unsigned int inAllPerSecond = kInAllPerSecond);
  // Closes the pipes still watched.
  ~OBRIUDConnectionLimit();
  OBRIUDConnectionLimit(const OBRIUDConnectionLimit&) = delete;
  OBRIUDConnectionLimit& operator=(const OBRIUDConnectionLimit&) = delete;

  // The uid of the peer of an accepted connection, or kUnknownUser.
  static uid_t PeerUser(int fd);
  // Takes a place for the user; false (and the rate-limited line) when the
  // user has no place or starts connections too fast.
  bool Admit(uid_t user);
  // The same at the time `now` (milliseconds of XGTimerGetCurrent).
  bool Admit(uid_t user, XGTimerTime now);
  void Release(uid_t user);
  // The user's place goes once `endFd` reports a hang-up; takes `endFd`.
  void ReleaseWhenHungUp(uid_t user, int endFd);
  // Releases the places whose pipe has hung up.
  void ReleaseEnded();
  unsigned int Live();

 private:
  struct User {
    unsigned int live = 0;  // places held
    XGTimerTime due = 0;    // pacing: when its next connection is due
  };
  struct Watched {
    uid_t user;
    int endFd;
  };
  // These four: the lock held.
  bool HasPlace(uid_t user, const User& state) const;
  bool Paced(uid_t user, User& state, XGTimerTime now);
  XGTimerTime Interval(uid_t user, XGTimerTime now) const;
  void ReleaseOnly(uid_t user);

  const char* const mService;
  const unsigned int mInAll;
  const unsigned int mPerUser;
  const unsigned int mPerSecond;
  const unsigned int mBurst;
  const unsigned int mInAllPerSecond;
  std::mutex mLock;
  unsigned int mLive = 0;
  std::map<uid_t, User> mUsers;  // users that hold places or are still paced
  std::vector<Watched> mWatched;
  unsigned int mRefusedSinceLine = 0;
  bool mLogged = false;
  XGTimerTime mLastLine = 0;
};
