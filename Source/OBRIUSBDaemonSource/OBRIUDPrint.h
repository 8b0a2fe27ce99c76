// OBRIUDPrint: the print service. Every connection is served by a detached
// thread of its own, so all connections of the print worker live in one
// process and share one table of open command handles: per device address at
// most one handle of each kind (of the direct kind, one per interface),
// counted by its holders and closed when the last one lets go.
//
// One lock guards the table. Open, close and cancel requests hold it for
// their whole run, device I/O included, except the device search that tells
// the handle kind: it needs no table and may wait long for an absent device,
// so it runs before the lock is taken. Status and control requests hold it
// only to take and to drop their reference: their exchange with the device
// may wait behind another request's use of it (a label job's download), and
// must not hold up a cancel meanwhile. Write, read and device-ID requests run
// without the lock. The table operations below never take it: every caller
// holds it.
//
// A label handle carries one job at a time: while a connection holds it as
// its channel, or a status request has it open for its own length, another
// connection's open of it answers -9 (busy). Status and control requests
// still borrow it from a channel holder.
//
// While a connection's write or read runs, a client that goes away has its
// job abandoned at once (OBRIUDClientWatch).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "OBRIUDClientWatch.h"
#include "OBRIUDCmdHandleInfo.h"
#include "OBRIUDCmdTypes.h"
#include "OBRIUDDoBase.h"

class CThread;

class OBRIUDPrint : public OBRIUDDoBase {
 public:
  typedef std::vector<OBRIUDCmdHandleInfo> HandleList;

  OBRIUDPrint();
  // Handles still recorded are neither closed nor deleted.
  ~OBRIUDPrint() override;

  // Serves the print socket until a failure ends it; returns only once every
  // connection thread has finished with the object.
  OBRI_Err Start() override;
  void Task(int fd) override;

  // Thread entry for one connection; `arg` is the block made by Start.
  static void* staticThreadTask(void* arg);

  // Requests of the print socket.
  OBRI_Err OpenChannel(OBRIUDOpenChInData* in, OBRIUDOpenChOutData* out) override;
  // Clears the request's handle once its reference is gone, also when the
  // handle's close then failed (a label job whose last bytes did not go out).
  OBRI_Err CloseChannel(OBRIUDCloseChInData* in) override;
  // The base's, watched for a client that goes away meanwhile.
  OBRI_Err Write(OBRIUDWriteInData* in, OBRIUDWriteOutData* out) override;
  OBRI_Err Read(OBRIUDReadInData* in, OBRIUDReadOutData** out, unsigned int& size) override;
  OBRI_Err GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) override;
  OBRI_Err GetDeviceID(OBRIUDGetDevIDInData* in, OBRIUDGetDevIDOutData* out) override;
  OBRI_Err IOCTL(OBRIUDIOCTLInData* in, OBRIUDIOCTLOutData** out, unsigned int& size) override;
  OBRI_Err Cancel(OBRIUDCancelInData* in) override;
  // One packet-level control exchange; out->readSize holds the capacity.
  OBRI_Err D4CTRL(OBRIUDD4CTRLInData* in, OBRIUDD4CTRLOutData* out);

  // Handle table; the caller holds the lock.
  // Creates a handle of the kind, opens it for printing, gives a label handle
  // the device reference's status command and records it with count 1.
  OBRI_Err OpenCmdHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, OBRIUDCmdBase** handle,
                         int timeoutMs, OBRI_OpenIFType ifType);
  // Drops one reference; closes and deletes the handle once it is no longer
  // recorded, and then fails with the close's code when the close failed.
  // `released` tells whether the reference went.
  OBRI_Err CloseCmdHandle(OBRIUDCmdBase* handle, bool* released = nullptr);
  OBRI_Err AddHandleDict(OBRIUDCmdBase* handle);
  OBRI_Err DeleteHandleDict(OBRIUDCmdBase* handle);
  // Whether the handle is recorded; with both outputs, a copy of its
  // address's list and its position there.
  bool CheckExistHandle(OBRIUDCmdBase* handle, HandleList* list = nullptr, int* position = nullptr);
  int CheckExistHandleInVec(OBRIUDCmdBase* handle, const HandleList* list);
  // Copies the address's list (possibly empty) into `list`, which must be empty.
  OBRI_Err GetHandlesAtDeviceURI(const char* deviceURI, HandleList* list);
  // The first handle of the kind in the list, or null; always 0.
  OBRI_Err GetHandleAtCMD(HandleList list, OBRIUD_Command kind, OBRIUDCmdBase** handle);

  static constexpr const char* kSocketPath = "/var/run/obriudPrint2.socket";

 private:
  // Who takes a reference: a connection for its channel, or a status or
  // control request for its own length.
  enum class HandleUse { Channel, Request };
  // The recorded handle of the kind for the device with one more reference,
  // or a new one opened and recorded for it. A direct handle is shared only
  // on the interface it was opened on; a channel gets a recorded handle only
  // when the handle can be shared (-9 otherwise).
  OBRI_Err AcquireHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, int timeoutMs,
                         OBRI_OpenIFType ifType, HandleUse use, OBRIUDCmdBase** handle);
  // The handle's entry in the table, found in place: nothing is copied, so
  // the lookup cannot fail for lack of memory. Null when not recorded.
  HandleList* FindRecorded(OBRIUDCmdBase* handle, size_t* position);
  // A reference for one status or control request, taken and dropped under
  // the lock; the request talks to the device between the two without it.
  OBRI_Err BorrowHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, int timeoutMs,
                        OBRIUDCmdBase** handle);
  void ReturnHandle(OBRIUDCmdBase* handle);
  // At the end of Start: the transfers of every recorded handle stop.
  void CancelAllHandles();
  // Connection threads still running; Start returns once there are none.
  void ConnectionStarted();
  void ConnectionEnded();
  void WaitForConnections();

  CThread* mLock;
  // Looked up by the handle's own address string, without a copy of it.
  std::map<std::string, HandleList, std::less<>> mHandleDict;

  OBRIUDClientWatch mClientWatch;

  std::mutex mConnectionsLock;
  std::condition_variable mConnectionsEnded;
  int mConnections = 0;
};
