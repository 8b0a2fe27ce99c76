// The abstract command handle. Every channel a client opens is one of these;
// the object's address is the handle value the client receives.
#pragma once
#include <mutex>

#include "OBRIErr.h"
#include "OBRIUDCmdTypes.h"

class RNXPLX;

class OBRIUDCmdBase {
 public:
  OBRIUDCmdBase();
  // Destroys the transport only: owners Close an open handle first.
  virtual ~OBRIUDCmdBase();

  OBRIUDCmdBase(const OBRIUDCmdBase&) = delete;
  OBRIUDCmdBase& operator=(const OBRIUDCmdBase&) = delete;

  // A failed Open leaves the handle closed and holding nothing.
  virtual OBRI_Err Open(const char* deviceURI, OBRIUDCmdOpenMode mode, int timeoutMs) = 0;
  virtual OBRI_Err Close() = 0;

  // One handle may be shared by several connections (the print service
  // shares them), so writers queue on one lock and readers on another: one
  // write's bytes are never interleaved with another's on the wire.
  // *size: in, bytes to send or buffer capacity; out, bytes moved.
  OBRI_Err Write(const char* data, int* size, int timeoutMs);
  OBRI_Err Read(char* buf, int* size, int timeoutMs);

  virtual OBRI_Err GetStatus(char* buf, int* size, int timeoutMs) = 0;
  virtual OBRI_Err IOCTL(OBRI_IOCTLMode mode, void* param) = 0;
  // Takes neither lock: it must be able to stop a transfer that another
  // thread is blocked in, also the one a Close of another thread sends.
  virtual OBRI_Err Cancel() = 0;

  // The connection that holds this handle as its channel has gone without
  // closing it: its job ends at once, whatever it waits for, and nothing it
  // left unfinished reaches the device. May run on another thread while that
  // connection's request is in the handle. Only a handle that carries one
  // job at a time has a job of its own to end; the others do nothing.
  virtual void Abandon() {}

  // Whether a further connection of the print service may take this open
  // handle as its channel beside the ones holding it; never one whose device
  // went away. Requests that borrow the handle for their own length (status,
  // control) do not ask.
  virtual bool Shareable() { return true; }

  const char* GetDeviceURI() const { return mDeviceURI; }
  OBRIUD_Command GetOpenedCMD() const { return mCommand; }

 protected:
  // The kind's own transfers, called with that direction's lock held. Write
  // gets data whenever the count is above 0; Read gets a count of 0 or more
  // and a buffer whenever the count is above 0.
  virtual OBRI_Err WriteLocked(const char* data, int* size, int timeoutMs) = 0;
  virtual OBRI_Err ReadLocked(char* buf, int* size, int timeoutMs) = 0;

  // The start every Open shares: refuses a missing address, a handle
  // already open and one without a transport, then keeps a copy of the
  // address. Returns the failure for the caller's Open to raise, so the
  // report names that Open.
  OBRI_Err KeepDeviceURI(const char* deviceURI);
  // The end of a raw-link handle's Close: closes the raw link and the
  // transport and forgets the address.
  void CloseRawLink();

  char* mDeviceURI = nullptr;         // own copy; set exactly while open
  OBRIUD_Command mCommand = kOBRIUDCmd_None;
  RNXPLX* mTransport = nullptr;       // owned; null when it could not be made
  void* mRawLink = nullptr;           // raw link of the direct and label handles
  // Held by Cancel while it uses the link, and by Close while it frees what
  // Cancel uses: a Close may run while a Cancel stops its last transfer.
  std::mutex mLinkLock;

 private:
  std::mutex mWriteLock;
  std::mutex mReadLock;
};
