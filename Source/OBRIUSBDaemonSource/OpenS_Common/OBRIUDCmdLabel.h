// The label command handle: a raw link to the printer interface with the
// label job layer in front of it. The daemon's requests go to the layer's
// parser; the parser reaches the printer only through this handle's two
// callbacks, each one raw bulk transfer.
#pragma once
#include <atomic>
#include <cstdint>

#include "OBRIUDCmdBase.h"

class VKSLabelParser;

class OBRIUDCmdLabel : public OBRIUDCmdBase {
 public:
  OBRIUDCmdLabel();
  ~OBRIUDCmdLabel() override;

  // Mode 1 (print service) runs the layer in print-job mode, mode 2
  // (command-execution service) in command/reply mode; others give -10.
  OBRI_Err Open(const char* deviceURI, OBRIUDCmdOpenMode mode, int timeoutMs) override;
  OBRI_Err Close() override;
  OBRI_Err GetStatus(char* buf, int* size, int timeoutMs) override;
  // Mode 1 takes an OBRIUDStatusCommandInfo; other modes do nothing.
  OBRI_Err IOCTL(OBRI_IOCTLMode mode, void* param) override;
  OBRI_Err Cancel() override;
  void Abandon() override;
  // The layer's parser holds a partial format between writes, so a second
  // job on the handle would be cut into the first: one holder at a time.
  bool Shareable() override { return false; }

  // The label layer's callbacks; `owner` is the handle.
  static bool static_write_callback(void* owner, const unsigned char* data, uint32_t size,
                                    uint32_t* done, int32_t timeoutMs);
  static bool static_read_callback(void* owner, unsigned char* buffer, uint32_t size,
                                   uint32_t* done, int32_t timeoutMs);

 protected:
  OBRI_Err WriteLocked(const char* data, int* size, int timeoutMs) override;
  OBRI_Err ReadLocked(char* buf, int* size, int timeoutMs) override;

 private:
  OBRI_Err write_callback(const unsigned char* data, uint32_t size, uint32_t* done, int32_t timeoutMs);
  OBRI_Err read_callback(unsigned char* buffer, uint32_t size, uint32_t* done, int32_t timeoutMs);
  // Counts a raw transfer in; false (nothing counted) once the job was abandoned.
  bool StartTransfer();

  VKSLabelParser* mLabelParser = nullptr;   // owned; set exactly while open
  // Set by Cancel: the job is over, every later write fails with -6 until
  // the handle is closed.
  std::atomic<bool> mCancelled{false};
  // Set by Abandon: no transfer starts any more.
  std::atomic<bool> mAbandoned{false};
  // Raw transfers in progress, so that Abandon cuts only one that runs.
  std::atomic<int> mTransfers{0};
};
