// A stand-in daemon for the client library's tests: the real request loop
// (OBRIUDDoBase) behind the fixed search and print socket paths, with
// operations that answer from scripted state and record what reached them.
// Needs a private mount namespace with its own /run (see StandInTest's main).
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OBRIUDCmdBase.h"
#include "OBRIUDDoBase.h"

namespace fakedaemon {

// A command handle that keeps what it is written and can hold a write until
// it is cancelled.
class Handle : public OBRIUDCmdBase {
 public:
  OBRI_Err Open(const char* deviceURI, OBRIUDCmdOpenMode, int) override;
  OBRI_Err Close() override;
  OBRI_Err GetStatus(char*, int*, int) override { return 0; }
  OBRI_Err IOCTL(OBRI_IOCTLMode, void*) override { return 0; }
  OBRI_Err Cancel() override;

  std::mutex mLock;
  std::condition_variable mChanged;
  std::string mWritten;
  int mWriteLimit = -1;       // most bytes one write takes (-1: all)
  bool mHoldWrites = false;   // writes wait for Cancel, then fail with -6
  bool mHolding = false;      // a write waits now
  bool mCancelled = false;
  std::string mReadData = "REPLY";

 protected:
  OBRI_Err WriteLocked(const char* data, int* size, int timeoutMs) override;
  OBRI_Err ReadLocked(char* buf, int* size, int timeoutMs) override;
};

// One service on one socket path; each connection runs the request loop on
// a thread of its own.
class Service : public OBRIUDDoBase {
 public:
  explicit Service(const char* path);
  ~Service() override;
  OBRI_Err Start() override;
  void Stop();

  OBRI_Err SearchDevice(OBRIUDSearchOutData** out, unsigned int& size) override;
  OBRI_Err OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) override;
  OBRI_Err CloseChannel(OBRIUDCloseChInData* in) override;
  OBRI_Err GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) override;
  OBRI_Err GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData* out) override;
  OBRI_Err IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) override;
  OBRI_Err Cancel(OBRIUDCancelInData* in) override;

  // Calls in order: "Search", "Open <address> <channel> <timeout> <if>",
  // "Close", "Status <address>", "DeviceID <address>", "Control <address>
  // <bytes>", "Cancel <address>".
  std::vector<std::string> Calls();
  bool WaitForCall(const std::string& call, int timeoutMs);

  Handle mHandle;
  std::vector<std::string> mModels;   // one found device per entry
  OBRI_Err mOpenResult = 0;
  std::atomic<int> mSearchDelayMs{0};

 private:
  void Record(const std::string& call);
  void AcceptLoop();

  std::string mPath;
  std::atomic<bool> mStopping{false};
  std::thread mAccept;
  std::vector<std::thread> mConnections;
  std::mutex mCallsLock;
  std::condition_variable mCallsChanged;
  std::vector<std::string> mCalls;
};

}  // namespace fakedaemon
