// OBRIUDDoBase: the base of the daemon's three socket services. It owns the
// service's server socket and runs the per-connection request loop: read a
// frame, check it, fix its offsets up, call the service's operation, answer
// with one frame, then read the next request or end the connection.
//
// Each connection holds at most one open command handle; write, read and close
// requests must name it, and a connection that ends while it holds one has its
// job abandoned and the handle closed through the service's CloseChannel.
//
// Records that SearchDevice, Read and IOCTL hand back are allocated with
// LocalAlloc; the loop sends them and releases them with LocalFree.
#pragma once
#include "OBRIErr.h"
#include "OBRIUDConnectionLimit.h"
#include "OBRIUDRecords.h"
#include "Socket/OBRIUDOperationTable.h"

class OBRISocket;
class OBRIUDCmdBase;

class OBRIUDDoBase {
 public:
  // `service` names the service in the connection-limit line; at most
  // `maxConnections` connections are served at once.
  explicit OBRIUDDoBase(const char* service = "OBRIUDDoBase",
                        unsigned int maxConnections = OBRIUDConnectionLimit::kInAll);
  // Deletes the socket object without closing it; services close it.
  virtual ~OBRIUDDoBase();

  OBRIUDDoBase(const OBRIUDDoBase&) = delete;
  OBRIUDDoBase& operator=(const OBRIUDDoBase&) = delete;

  virtual OBRI_Err Start() = 0;
  virtual void Task(int fd);
  virtual void OperationManager(int fd);

  // Operations a service does not offer answer -1 and touch nothing.
  virtual OBRI_Err SearchDevice(OBRIUDSearchOutData** out, unsigned int& size);
  virtual OBRI_Err OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out);
  virtual OBRI_Err CloseChannel(OBRIUDCloseChInData* in);
  virtual OBRI_Err Write(OBRIUDWriteInData* in, OBRIUDWriteOutData* out);
  virtual OBRI_Err Read(OBRIUDReadInData* in, OBRIUDReadOutData** out, unsigned int& size);
  virtual OBRI_Err GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out);
  virtual OBRI_Err GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData* out);
  virtual OBRI_Err IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size);
  virtual OBRI_Err Cancel(OBRIUDCancelInData* in);
  virtual int Fork();
  // Ignores child exits with automatic reaping; exits with 1 when it cannot.
  virtual void SigSet();

  // Time-outs of the request loop, in the socket's milliseconds.
  static const int kHeaderTimeout = 600000;
  static const int kDataTimeout = 10000;
  static const int kReplyTimeout = 10000;
  static const int kCloseWaitMs = 5000;

 protected:
  // The accept loop of the services that serve each connection in a process
  // of its own: opens `path`, accepts, forks; the child runs Task and ends
  // with _exit(0), leaving the socket file alone. Returns only on failure.
  OBRI_Err ServeInChildProcesses(const char* path, const char* className, bool traceChildTask);
  // Accepts the next connection on the open server socket: 10 s waits, and
  // a 10 ms pause after a wait that brought none. Never gives up. The first
  // call gives the calling thread a priority above that of the connections
  // it admits (OperationManager takes theirs back), so that neither they
  // nor other busy processes keep it from the queue during a flood.
  int AcceptConnection();
  // Takes a place for the peer of `fd` in the connection limit. A refused
  // connection (no place, or its user starts them too fast) is closed at
  // once, without a reply, and false comes back.
  bool AdmitConnection(int fd, uid_t& user);

  OBRISocket* mSocket;
  OBRIUDConnectionLimit mConnectionLimit;
  // The pause between two reads of the client close wait; a fuzzer that
  // serves thousands of connections a second sets it to 0.
  unsigned int mCloseWaitPauseUs = 1000;

 private:
  // Runs one checked request; sets the reply to send and whether the
  // connection goes on.
  OBRI_Err RunOperation(OBRIUDOperationTable operation, char* payload, OBRIUDCmdBase*& openHandle,
                        char* localReply, const char*& reply, unsigned int& replySize,
                        char*& serviceReply, bool& keepOpen);
  void EndConnection(int fd, OBRIUDCmdBase*& openHandle);
  void RaiseAcceptPriority();
  // A connection's thread or process runs at the priority of the work.
  void WorkPriority();

  // Set by the accept thread before any connection thread is made.
  bool mAcceptPriorityTried = false;
  bool mAcceptRaised = false;
};
