// OBRIUDConnectionLimit: bounds the live connections of one socket service,
// in all and per user (the peer's uid), so that no local user can exhaust the
// daemon's processes or threads, nor starve the other users. The service
// closes a connection over a limit at once, without a reply; the refusals are
// logged at level 3, at most one line a second, each line with the number
// refused since the one before.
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
  // Stands for a peer whose credentials cannot be read: such peers share
  // one user's places.
  static constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

  explicit OBRIUDConnectionLimit(const char* service, unsigned int inAll = kInAll,
                                 unsigned int perUser = kPerUser);
  // Closes the pipes still watched.
  ~OBRIUDConnectionLimit();
  OBRIUDConnectionLimit(const OBRIUDConnectionLimit&) = delete;
  OBRIUDConnectionLimit& operator=(const OBRIUDConnectionLimit&) = delete;

  // The uid of the peer of an accepted connection, or kUnknownUser.
  static uid_t PeerUser(int fd);
  // Takes a place for the user; false (and the rate-limited line) when a
  // limit is reached.
  bool Admit(uid_t user);
  void Release(uid_t user);
  // The user's place goes once `endFd` reports a hang-up; takes `endFd`.
  void ReleaseWhenHungUp(uid_t user, int endFd);
  // Releases the places whose pipe has hung up.
  void ReleaseEnded();
  unsigned int Live();

 private:
  struct Watched {
    uid_t user;
    int endFd;
  };
  void ReleaseOnly(uid_t user);  // the lock held

  const char* const mService;
  const unsigned int mInAll;
  const unsigned int mPerUser;
  std::mutex mLock;
  unsigned int mLive = 0;
  std::map<uid_t, unsigned int> mLiveOfUser;
  std::vector<Watched> mWatched;
  unsigned int mRefusedSinceLine = 0;
  bool mLogged = false;
  XGTimerTime mLastLine = 0;
};
