// The packet-protocol command handle: a printer reached over IEEE 1284.4
// channels of the transport's packet link. Job data goes over "ZORVA-DATA",
// opened by the first Write or Read and kept until Close; status queries and
// packet-level control exchanges go over "ZORVA-CTRL", opened for one
// exchange each.
#pragma once
#include <cstdint>
#include <mutex>

#include "OBRIUDCmdBase.h"

class OBRIUDCmdD4 : public OBRIUDCmdBase {
 public:
  OBRIUDCmdD4();
  ~OBRIUDCmdD4() override;

  // The open mode is not read.
  OBRI_Err Open(const char* deviceURI, OBRIUDCmdOpenMode mode, int timeoutMs) override;
  OBRI_Err Close() override;
  OBRI_Err GetStatus(char* buf, int* size, int timeoutMs) override;
  // No action for any mode: control exchanges come through CTRLWriteAndRead.
  OBRI_Err IOCTL(OBRI_IOCTLMode mode, void* param) override;
  // No action: the packet engine bounds every wait itself.
  OBRI_Err Cancel() override;
  // Shared while its device is still the one it opened.
  bool Shareable() override;

  // One exchange on a freshly opened control channel: the command (at most
  // one control packet) out, one reply message into `reply` (which must hold
  // a control packet). On failure both counts are 0.
  OBRI_Err CTRLWriteAndRead(const char* command, int* commandSize, char* reply, int* replySize,
                            int timeoutMs, bool noRead);

  // The status request sent by GetStatus.
  static const unsigned char kStatusCommandD4[5];

 protected:
  OBRI_Err WriteLocked(const char* data, int* size, int timeoutMs) override;
  OBRI_Err ReadLocked(char* buf, int* size, int timeoutMs) override;

 private:
  OBRI_Err OpenDataCh(int timeoutMs);
  OBRI_Err CloseDataCh();
  // Opens the data channel unless it is open; Write and Read may race here.
  OBRI_Err EnsureDataCh(int timeoutMs);

  void* mDataCh = nullptr;
  void* mCtrlCh = nullptr;             // set only inside a control exchange
  int32_t mWritePacketSizeData = 0;
  int32_t mReadPacketSizeData = 0;
  int32_t mWritePacketSizeCtrl = 0;
  int32_t mReadPacketSizeCtrl = 0;
  unsigned char* mReadBuffer = nullptr;   // the last data packet read
  int32_t mReadOffset = 0;                // first byte of it not yet delivered
  int32_t mReadLeft = 0;                  // bytes of it not yet delivered
  bool mDataChOpened = false;

  std::mutex mDataChLock;   // the lazy opening of the data channel
  std::mutex mCtrlLock;     // one control exchange at a time: one control channel per link
};
