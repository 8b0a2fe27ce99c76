#include "OBRIUDConnectionLimit.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DebugPrefix/OBRILog.h"

namespace {
// Refusals come in bursts from one client; one line a second tells enough.
const XGTimerTime kRefusalLineMs = 1000;
}  // namespace

OBRIUDConnectionLimit::OBRIUDConnectionLimit(const char* service, unsigned int inAll,
                                             unsigned int perUser)
    : mService(service), mInAll(inAll), mPerUser(perUser) {}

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

bool OBRIUDConnectionLimit::Admit(uid_t user) {
  std::lock_guard<std::mutex> hold(mLock);
  unsigned int& ofUser = mLiveOfUser[user];
  if (mLive < mInAll && ofUser < mPerUser) {
    ++mLive;
    ++ofUser;
    return true;
  }
  ++mRefusedSinceLine;
  const XGTimerTime now = XGTimerGetCurrent();
  if (!mLogged || now - mLastLine >= kRefusalLineMs) {
    _putlog(3, "%s connection of uid %u refused: %u live, %u of this uid (limits %u, %u per uid); %u refused since the last line\n",
            mService, static_cast<unsigned int>(user), mLive, ofUser, mInAll, mPerUser, mRefusedSinceLine);
    mLogged = true;
    mLastLine = now;
    mRefusedSinceLine = 0;
  }
  if (ofUser == 0) mLiveOfUser.erase(user);
  return false;
}

void OBRIUDConnectionLimit::Release(uid_t user) {
  std::lock_guard<std::mutex> hold(mLock);
  ReleaseOnly(user);
}

void OBRIUDConnectionLimit::ReleaseOnly(uid_t user) {
  auto it = mLiveOfUser.find(user);
  if (it == mLiveOfUser.end()) return;  // not admitted: nothing to give back
  if (--it->second == 0) mLiveOfUser.erase(it);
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
