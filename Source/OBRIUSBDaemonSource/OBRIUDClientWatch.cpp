#include "OBRIUDClientWatch.h"

#include <poll.h>

#include <algorithm>
#include <system_error>

#include "DebugPrefix/OBRILog.h"
#include "OBRIUDCmdBase.h"

OBRIUDClientWatch::~OBRIUDClientWatch() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStopping = true;
  }
  mChanged.notify_all();
  if (mThread.joinable()) mThread.join();
}

OBRIUDClientWatch::Scope::Scope(OBRIUDClientWatch& watch, int fd, OBRIUDCmdBase* handle)
    : mWatch(watch), mId(watch.Watch(fd, handle)) {}

OBRIUDClientWatch::Scope::~Scope() {
  if (mId) mWatch.Unwatch(mId);
}

// The thread starts with the first watch. Without it connections are served
// as before, only without the watch.
uint64_t OBRIUDClientWatch::Watch(int fd, OBRIUDCmdBase* handle) {
  if (fd < 0 || !handle) return 0;
  std::lock_guard<std::mutex> hold(mLock);
  if (!mThread.joinable()) {
    try {
      mThread = std::thread(&OBRIUDClientWatch::Run, this);
    } catch (const std::system_error&) {
      return 0;
    }
  }
  mEntries.push_back(Entry{++mLastId, fd, handle, false, false});
  mChanged.notify_all();
  return mLastId;
}

// Waits while the handle is being told, so the caller may let it go after.
void OBRIUDClientWatch::Unwatch(uint64_t id) {
  std::unique_lock<std::mutex> hold(mLock);
  mChanged.wait(hold, [&] {
    Entry* entry = Find(id);
    return !entry || !entry->abandoning;
  });
  mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                [id](const Entry& e) { return e.id == id; }),
                 mEntries.end());
}

OBRIUDClientWatch::Entry* OBRIUDClientWatch::Find(uint64_t id) {
  for (Entry& entry : mEntries)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Polls the watched connections for a hang-up; entries are known by their
// id, so a descriptor that was closed and reused meanwhile is never taken
// for the connection it was. A handle is told without the lock held: its
// Abandon may wait for a transfer to end.
void OBRIUDClientWatch::Run() {
  std::unique_lock<std::mutex> hold(mLock);
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!mStopping) {
    fds.clear();
    ids.clear();
    for (const Entry& entry : mEntries) {
      if (entry.abandoned) continue;
      fds.push_back(pollfd{entry.fd, 0, 0});
      ids.push_back(entry.id);
    }
    if (fds.empty()) {
      mChanged.wait(hold);
      continue;
    }
    hold.unlock();
    const int ready = poll(fds.data(), fds.size(), kPollMs);
    hold.lock();
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLHUP | POLLERR))) continue;
      Entry* entry = Find(ids[i]);
      if (!entry || entry->abandoned) continue;
      entry->abandoned = entry->abandoning = true;
      OBRIUDCmdBase* handle = entry->handle;
      _putlog(6, "OBRIUDClientWatch %s client of connection %d gone, its job abandoned\n", "Run",
              fds[i].fd);
      hold.unlock();
      handle->Abandon();
      hold.lock();
      if ((entry = Find(ids[i])) != nullptr) entry->abandoning = false;
      mChanged.notify_all();
    }
  }
}
