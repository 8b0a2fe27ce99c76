#include "OBRIUDConnectionLimit.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "DebugPrefix/OBRILog.h"

namespace {
// Refusals come in bursts from one client; one line a second tells enough.
const XGTimerTime kRefusalLineMs = 1000;
}  // namespace

OBRIUDConnectionLimit::OBRIUDConnectionLimit(const char* service, unsigned int inAll,
                                             unsigned int perUser, unsigned int perSecond,
                                             unsigned int burst, unsigned int inAllPerSecond)
    : mService(service),
      mInAll(inAll),
      mPerUser(perUser),
      mPerSecond(std::max(perSecond, 1u)),
      mBurst(std::max(burst, 1u)),
      mInAllPerSecond(std::max(inAllPerSecond, 1u)) {}

OBRIUDConnectionLimit::~OBRIUDConnectionLimit() {
  for (const Watched& w : mWatched) close(w.endFd);
}

uid_t OBRIUDConnectionLimit::PeerUser(int fd) {
  struct ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
    return kUnknownUser;
  return peer.uid;
}

bool OBRIUDConnectionLimit::Admit(uid_t user) { return Admit(user, XGTimerGetCurrent()); }

bool OBRIUDConnectionLimit::Admit(uid_t user, XGTimerTime now) {
  std::lock_guard<std::mutex> hold(mLock);
  // Users that hold nothing and are no longer paced need no entry.
  for (auto it = mUsers.begin(); it != mUsers.end();) {
    if (it->second.live == 0 && it->second.due <= now && it->first != user)
      it = mUsers.erase(it);
    else
      ++it;
  }
  User& state = mUsers[user];
  if (HasPlace(user, state) && (user == kRoot || Paced(user, state, now))) {
    ++mLive;
    ++state.live;
    return true;
  }
  ++mRefusedSinceLine;
  if (!mLogged || now - mLastLine >= kRefusalLineMs) {
    _putlog(3, "%s connection of uid %u refused: %u live, %u of this uid (limits %u, %u per uid, %u a second, %u a second in all); %u refused since the last line\n",
            mService, static_cast<unsigned int>(user), mLive, state.live, mInAll, mPerUser,
            mPerSecond, mInAllPerSecond, mRefusedSinceLine);
    mLogged = true;
    mLastLine = now;
    mRefusedSinceLine = 0;
  }
  return false;
}

// Root's places are its own; the others share the rest. A user that holds
// only a few places (a job, and its status or cancel on the side) may take
// any free one; a user that holds more leaves the last perUser free places
// to those that hold few.
bool OBRIUDConnectionLimit::HasPlace(uid_t user, const User& state) const {
  if (state.live >= mPerUser) return false;
  if (user == kRoot) return true;
  auto root = mUsers.find(kRoot);
  const unsigned int others = mLive - (root == mUsers.end() ? 0 : root->second.live);
  const unsigned int shared = mInAll > mPerUser ? mInAll - mPerUser : 0;
  const unsigned int free = shared > others ? shared - others : 0;
  return state.live < kFew ? free > 0 : free > mPerUser;
}

// One connection every interval on average, and after a quiet spell a burst
// that runs up to (burst - 1) of the user's own intervals ahead: `burst`
// connections at once while it has the pace to itself, fewer while it shares
// it, so that the bursts of many users add up to no more than those of a
// few (the user's next connection is due at `due`).
bool OBRIUDConnectionLimit::Paced(uid_t user, User& state, XGTimerTime now) {
  const XGTimerTime own = std::max<XGTimerTime>(1000 / mPerSecond, 1);
  const XGTimerTime interval = Interval(user, now);
  const XGTimerTime due = std::max(state.due, now);
  if (due - now > static_cast<XGTimerTime>(mBurst - 1) * own) return false;
  state.due = due + interval;
  return true;
}

// A user's own pace, or its even share of the pace of all users when more
// are being paced (their next connection is not due yet) than that allows.
XGTimerTime OBRIUDConnectionLimit::Interval(uid_t user, XGTimerTime now) const {
  XGTimerTime paced = 1;  // this user
  for (const auto& entry : mUsers)
    if (entry.first != kRoot && entry.first != user && entry.second.due > now) ++paced;
  const XGTimerTime own = std::max<XGTimerTime>(1000 / mPerSecond, 1);
  return std::max(own, paced * 1000 / mInAllPerSecond);
}

void OBRIUDConnectionLimit::Release(uid_t user) {
  std::lock_guard<std::mutex> hold(mLock);
  ReleaseOnly(user);
}

void OBRIUDConnectionLimit::ReleaseOnly(uid_t user) {
  auto it = mUsers.find(user);
  if (it == mUsers.end() || it->second.live == 0) return;  // not admitted: nothing to give back
  --it->second.live;
  --mLive;
}

void OBRIUDConnectionLimit::ReleaseWhenHungUp(uid_t user, int endFd) {
  std::lock_guard<std::mutex> hold(mLock);
  mWatched.push_back({user, endFd});
}

void OBRIUDConnectionLimit::ReleaseEnded() {
  std::lock_guard<std::mutex> hold(mLock);
  for (size_t i = 0; i < mWatched.size();) {
    struct pollfd entry = {mWatched[i].endFd, POLLIN, 0};
    if (poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      close(mWatched[i].endFd);
      ReleaseOnly(mWatched[i].user);
      mWatched[i] = mWatched.back();
      mWatched.pop_back();
    } else {
      ++i;
    }
  }
}

unsigned int OBRIUDConnectionLimit::Live() {
  std::lock_guard<std::mutex> hold(mLock);
  return mLive;
}
