// OBRIUDPrint: the print service. Every connection is served by a detached
// thread of its own, so all connections of the print worker live in one
// process and share one table of open command handles: per device address at
// most one handle of each kind (of the direct kind, one per interface),
// counted by its holders and closed when the last one lets go.
//
// One lock guards the table, and it is held only while the table is looked
// at or changed, never across device I/O: a printer that is slow to open,
// to take the end of a job or to answer must not hold up requests for other
// printers. Work on one address is ordered by the address's own state
// instead: while a handle is being opened or closed for an address, a
// request that would open one there waits for that to end (bounded, then
// -9), and requests for other addresses go on. The device search that tells
// the handle kind runs before the lock is taken. Status and control requests
// hold a reference for their own length and talk to the device without the
// lock. Write, read and device-ID requests run without the lock. The table
// operations below never take it: every caller holds it.
//
// A label handle carries one job at a time: while a connection holds it as
// its channel, or a status request has it open for its own length, another
// connection's open of it answers -9 (busy). Status and control requests
// still borrow it from a channel holder.
//
// A close answers once the handle's end has gone out or failed: when status
// or control requests still hold the handle, it waits for them (bounded) and
// then closes the handle itself. A cancel stops only jobs of the uid that
// asks (root may stop any): a job is its channel holder's.
//
// While a connection's write or read runs, a client that goes away has its
// job abandoned at once (OBRIUDClientWatch).
#pragma once
#include <sys/types.h>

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

  // A cancel that is not its caller's to give: some job on the address is
  // held by another uid.
  static constexpr OBRI_Err kNotYourJob = kOBRIErr_InvalidParam;
  // How long a request waits for an open or close on its address to end
  // before it answers -9, and how long a close waits for the status and
  // control requests that hold its handle.
  static const int kAddressWaitMs = 10000;
  static const int kReturnWaitMs = 60000;

  // Handle table; the caller holds the lock.
  // Creates a handle of the kind, opens it for printing, gives a label handle
  // the device reference's status command and records it with count 1.
  OBRI_Err OpenCmdHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, OBRIUDCmdBase** handle,
                         int timeoutMs, OBRI_OpenIFType ifType);
  // Drops one reference; closes and deletes the handle once it is no longer
  // recorded (device I/O under the caller's lock: the requests do not use
  // it), and then fails with the close's code when the close failed.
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
  class TableLock;
  // Who takes a reference: a connection for its channel, or a status or
  // control request for its own length.
  enum class HandleUse { Channel, Request };
  // What is going on at one device address besides its recorded handles.
  struct AddressState {
    bool opening = false;  // a handle is being opened for it
    int closing = 0;       // handles whose Close runs
  };
  // A handle taken out of the table whose Close runs; a cancel still reaches
  // it, by the uids that held it.
  struct Closing {
    std::string address;
    OBRIUDCmdBase* handle;
    std::vector<uid_t> users;
  };

  // The recorded handle of the kind for the device with one more reference,
  // or a new one opened and recorded for it; `hold` is let go while it
  // opens. A direct handle is shared only on the interface it was opened
  // on; a channel gets a recorded handle only when the handle can be shared
  // (-9 otherwise).
  OBRI_Err AcquireHandle(TableLock& hold, const OBRIUSBDevice* device, OBRIUD_Command kind,
                         int timeoutMs, OBRI_OpenIFType ifType, HandleUse use, OBRIUDCmdBase** handle);
  // Creates a handle of the kind and opens it, without the table: any
  // failure leaves nothing behind.
  OBRI_Err CreateOpenedHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, int timeoutMs,
                              OBRI_OpenIFType ifType, OBRIUDCmdBase** handle);
  // Drops a reference of the use; the last one closes the handle, with
  // `hold` let go for the close, and gives the close's code. A channel's
  // close first waits for the requests that hold the handle.
  OBRI_Err ReleaseHandle(TableLock& hold, OBRIUDCmdBase* handle, HandleUse use);
  // Closes and deletes a handle no longer in the table, `hold` let go for
  // the close; cancels reach it meanwhile as one of `users`' jobs.
  OBRI_Err CloseUnrecorded(TableLock& hold, OBRIUDCmdBase* handle, std::vector<uid_t> users);
  // The handle's entry in the table, found in place: nothing is copied, so
  // the lookup cannot fail for lack of memory. Null when not recorded.
  HandleList* FindRecorded(OBRIUDCmdBase* handle, size_t* position);
  OBRIUDCmdHandleInfo* FindEntry(OBRIUDCmdBase* handle);
  // Whether a request of `user` may cancel a job held by `users`
  // (`channels` holders in all).
  static bool MayCancel(uid_t user, const std::vector<uid_t>& users, int channels);
  // A handle that a cancel is using stays; Unpin lets it go.
  void Pin(OBRIUDCmdBase* handle);
  void Unpin(OBRIUDCmdBase* handle);
  bool Pinned(OBRIUDCmdBase* handle) const;
  // The address is free for a new handle: nothing is opened or closed on it.
  bool AddressIdle(const std::string& address) const;
  // A reference for one status or control request, taken and dropped under
  // the lock; the request talks to the device between the two without it.
  OBRI_Err BorrowHandle(const OBRIUSBDevice* device, OBRIUD_Command kind, int timeoutMs,
                        OBRIUDCmdBase** handle);
  void ReturnHandle(OBRIUDCmdBase* handle);
  // At the end of Start: the transfers of every handle stop.
  void CancelAllHandles();
  // Connection threads still running; Start returns once there are none.
  void ConnectionStarted();
  void ConnectionEnded();
  void WaitForConnections();

  CThread* mLock;
  // Looked up by the handle's own address string, without a copy of it.
  std::map<std::string, HandleList, std::less<>> mHandleDict;
  // Addresses with an open or a close going on; the others have no entry.
  std::map<std::string, AddressState, std::less<>> mAddresses;
  std::vector<Closing> mClosing;
  // Cancels in progress on each handle.
  std::map<OBRIUDCmdBase*, int> mPins;
  // Signalled whenever a handle or an address state changes, under the lock.
  std::condition_variable_any mTableChanged;

  OBRIUDClientWatch mClientWatch;

  std::mutex mConnectionsLock;
  std::condition_variable mConnectionsEnded;
  int mConnections = 0;
};
