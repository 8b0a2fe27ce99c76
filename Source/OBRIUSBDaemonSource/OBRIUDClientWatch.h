// OBRIUDClientWatch: notices, while a connection's request is in its command
// handle, that the client has gone (it closed its end of the connection or
// was killed), and abandons the connection's job at once. Without it, a
// write that waits for a busy printer would notice only when the printer
// frees, keep the printer until then and still print the dead job's data.
//
// One thread watches every connection of the service whose request is in
// progress; it sleeps while there is none. A client that only shuts down its
// sending side still waits for its reply and is not gone.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class OBRIUDCmdBase;

class OBRIUDClientWatch {
 public:
  OBRIUDClientWatch() = default;
  // Stops the thread. Nothing may be watched any more.
  ~OBRIUDClientWatch();
  OBRIUDClientWatch(const OBRIUDClientWatch&) = delete;
  OBRIUDClientWatch& operator=(const OBRIUDClientWatch&) = delete;

  // Watches connection `fd`, whose job is in `handle`, for the length of the
  // scope; a negative descriptor or a null handle watches nothing. Once the
  // scope has ended the watch no longer touches the handle.
  class Scope {
   public:
    Scope(OBRIUDClientWatch& watch, int fd, OBRIUDCmdBase* handle);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OBRIUDClientWatch& mWatch;
    uint64_t mId;
  };

  // How often the set of watched connections is looked at again.
  static const int kPollMs = 200;

 private:
  struct Entry {
    uint64_t id;
    int fd;
    OBRIUDCmdBase* handle;
    bool abandoned;    // its client has gone, the job was told
    bool abandoning;   // the handle is being told right now
  };

  // 0 when nothing is watched (also when the thread cannot be had).
  uint64_t Watch(int fd, OBRIUDCmdBase* handle);
  void Unwatch(uint64_t id);
  void Run();
  Entry* Find(uint64_t id);

  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<Entry> mEntries;
  uint64_t mLastId = 0;
  bool mStopping = false;
  std::thread mThread;
};
