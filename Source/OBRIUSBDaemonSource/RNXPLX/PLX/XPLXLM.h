// The link between a packet engine and the opened USB device: one bulk
// transfer per call, a bus deadline that waiting threads test to learn that
// a transfer hangs, and the device facts the engines need. The USB access
// object belongs to the facade.
#pragma once
#include <atomic>
#include <cstdint>

#include "Primitives/XGTimer.h"
#include "RNXPLX/RNXPLXErr.h"

class USBCommunicationManager;

class XPLXLM {
 public:
  static constexpr int kBusTimeoutMs = 10000;

  explicit XPLXLM(USBCommunicationManager* usb);
  virtual ~XPLXLM();
  XPLXLM(const XPLXLM&) = delete;
  XPLXLM& operator=(const XPLXLM&) = delete;

  virtual RNXPLXErr Open(int);
  virtual RNXPLXErr Close();
  // *size in: bytes to send (low 32 bits); out: bytes sent, also on failure.
  // Moving nothing fails.
  virtual RNXPLXErr Write(const char* data, long* size);
  // *size in: capacity; out: bytes read, 0 included.
  virtual RNXPLXErr Read(char* buf, long* size);
  // -1 when a transfer has been running past its bus deadline, else 0.
  virtual int CheckBusTimeout();
  // Cancels the transfers in flight and waits, bounded, until they end.
  virtual RNXPLXErr KillIO();
  // Cancels the write transfer in flight only, so a read in flight goes on,
  // and waits, bounded, until it ends.
  virtual RNXPLXErr KillWrite();
  // Whether the device is still attached: a request that moves no data. A
  // device that does not answer counts as present; without a USB access
  // object, true.
  virtual bool IsDevicePresent();
  virtual bool IsCancel();
  virtual bool IsVRD4();
  virtual bool IsNeedD4ZorvaExitCommand();
  virtual bool IsNeedD4ExitCommand();
  virtual bool IsStopWriteData();
  virtual bool IsUSBVendorClass();
  virtual uint32_t GetVRD4DDSSize();
  // Largest packet of the bulk IN endpoint; 0 when unknown.
  virtual int GetBulkInPacketSize();

  // The capacity for a bulk IN transfer into `room` free bytes: whole
  // packets of the endpoint only, so a device can never overflow it.
  long BulkInCapacity(long room);

 private:
  USBCommunicationManager* mUSBComm;
  std::atomic<XGTimerTime> mBusDeadline{0};   // 0: no transfer in progress
};
