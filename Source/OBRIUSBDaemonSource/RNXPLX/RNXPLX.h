// The transport facade: device lists, raw links and (later) the packet link
// with its named channels. Handles are opaque to callers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "RNXPLX/ConnectedDeviceInfo.h"
#include "RNXPLX/RNXPLXErr.h"

class USBCommunicationManager;
class USBConnectedDeviceDetector;
class VRD4;
class XPLX;
class XPLXLM;

class RNXPLX {
 public:
  RNXPLX();
  // Does not close links: owners call Close and LMClose first.
  virtual ~RNXPLX();
  RNXPLX(const RNXPLX&) = delete;
  RNXPLX& operator=(const RNXPLX&) = delete;

  static constexpr size_t kAddressFieldSize = 512;
  static constexpr size_t kMaxAddressLength = 255;

  // Device lists. The list must be empty; its records belong to it until
  // ReleaseUSBList deletes them (entries become null, the length stays).
  virtual RNXPLXErr CreateUSBListImmediate(const char* address, std::vector<ConnectedDeviceInfo*>& list);
  virtual RNXPLXErr ReleaseUSBList(std::vector<ConnectedDeviceInfo*>& list);

  // Keeps the device address for Open and LMOpen (at most 255 characters).
  virtual RNXPLXErr Initialize(const char* address);
  virtual void Terminate();

  // Packet link and its channels (RNXPLXPacketLink.cpp). On the IEEE 1284.4
  // engine a channel handle points at one of the socket-id slots; on the
  // VRD4 variant (printer-interface flag false on a VRD4-capable device) it
  // is the engine's channel record.
  virtual RNXPLXErr Open(bool printerInterface, int32_t timeoutMs);
  virtual void Close();
  virtual RNXPLXErr OpenChannel(void** handle, const char* serviceName, bool dataChannel, int32_t timeoutMs);
  virtual RNXPLXErr CloseChannel(void* handle);
  virtual RNXPLXErr GetPacketSize(void* handle, int32_t* writeSize, int32_t* readSize);
  virtual RNXPLXErr Write(void* handle, const void* data, int32_t* size, int32_t timeoutMs);
  virtual RNXPLXErr Read(void* handle, void* buffer, int32_t* size, int32_t timeoutMs);
  virtual RNXPLXErr Status(void* handle, void* buffer, int32_t* size, int32_t timeoutMs);

  // Raw links: plain bulk transfers on one interface, each link on a USB
  // access object of its own. Time-outs: negative 10000 ms, 0 is 1 ms,
  // 0x7FFFFFFF no limit. One LMWrite and one LMRead at a time per handle;
  // LMCancel may run on another thread.
  virtual RNXPLXErr LMOpen(void** handle, LMOpenOpt type, int32_t timeoutMs);
  virtual RNXPLXErr LMClose(void* handle);
  // size in: bytes to send; out: bytes that went out, also on failure.
  virtual RNXPLXErr LMWrite(void* handle, const void* data, int32_t* size, int32_t timeoutMs);
  // size in: capacity; out: bytes received, also when a time-out or cancel
  // ended the read after bytes arrived. Left as passed when nothing arrived.
  virtual RNXPLXErr LMRead(void* handle, void* buffer, int32_t* size, int32_t timeoutMs);
  // Cancels the link's transfers in flight and soft-resets the printer.
  virtual RNXPLXErr LMCancel(void* handle);
  // Whether the device that a raw link, or the packet link, was opened on
  // is still attached. A device that was unplugged is gone for the link even
  // after it comes back.
  virtual bool LMIsDevicePresent(void* handle);
  virtual bool IsDevicePresent();

 private:
  std::unique_ptr<USBCommunicationManager> mUSBComm;          // the packet link's access object
  std::unique_ptr<USBConnectedDeviceDetector> mDetector;
  // The packet link; declared after the access object so they end first.
  struct PacketLinkDeleter {
    void operator()(XPLXLM* adapter) const;
    void operator()(XPLX* engine) const;
    void operator()(VRD4* engine) const;
  };
  std::unique_ptr<XPLXLM, PacketLinkDeleter> mXPLXLM;
  std::unique_ptr<XPLX, PacketLinkDeleter> mXPLX;
  std::unique_ptr<VRD4, PacketLinkDeleter> mVRD4;
  uint8_t mSocketID[4] = {};                                   // packet-engine channel slots
  char mDeviceAddress[kAddressFieldSize] = {};
  bool mOpened = false;
};
