// In-process support for request-loop tests: a service with recording
// operations, a command handle that records what it is asked to move, and a
// connection served on a socketpair.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ObriClient.h"
#include "OBRIUDCmdBase.h"
#include "OBRIUDDoBase.h"

namespace looptest {

class FakeHandle : public OBRIUDCmdBase {
 public:
  OBRI_Err Open(const char* deviceURI, OBRIUDCmdOpenMode, int) override;
  OBRI_Err Close() override;
  OBRI_Err GetStatus(char*, int*, int) override { return 0; }
  OBRI_Err IOCTL(OBRI_IOCTLMode, void*) override { return 0; }
  OBRI_Err Cancel() override { return 0; }

  std::string mWritten;
  OBRI_Err mWriteResult = 0;
  int mWriteLimit = -1;       // most bytes taken by one write (-1: all)
  int mPendingReply = 7;      // size a read of 0 reports
  int mReadLimit = -1;        // most bytes delivered by one read (-1: all asked for)
  std::vector<int> mReadAsked;  // the size each read asked for
  bool mClosed = false;

 protected:
  OBRI_Err WriteLocked(const char* data, int* size, int timeoutMs) override;
  OBRI_Err ReadLocked(char* buf, int* size, int timeoutMs) override;
};

// Every operation records what reached it.
class FakeService : public OBRIUDDoBase {
 public:
  FakeService();
  ~FakeService() override;
  OBRI_Err Start() override { return 0; }

  OBRI_Err SearchDevice(OBRIUDSearchOutData** out, unsigned int& size) override;
  OBRI_Err OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) override;
  OBRI_Err CloseChannel(OBRIUDCloseChInData* in) override;
  OBRI_Err GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) override;
  OBRI_Err GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData* out) override;
  OBRI_Err IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) override;
  OBRI_Err Cancel(OBRIUDCancelInData* in) override;

  std::vector<std::string> mCalls;          // "Open <address>", "Close", "Status <address>", ...
  std::vector<FakeHandle*> mHandles;        // every handle opened (owned)
  std::vector<OBRIUDCmdBase*> mClosed;      // handles passed to CloseChannel
  FakeHandle* mNextHandleSetup = nullptr;   // not used when null

 private:
  std::string mDir;
};

// One connection of `service` on a socketpair, served by its own thread.
class Connection {
 public:
  explicit Connection(FakeService& service);
  ~Connection();
  harness::ObriClient& client() { return mClient; }
  // Waits for the request loop to end (the client's end is shut down first).
  void Finish();

 private:
  harness::ObriClient mClient;
  std::thread mLoop;
};

}  // namespace looptest
