// The label layer as the rest of the system sees it. The daemon's label
// handle creates one per open handle, with itself as owner and two callbacks
// that move raw bytes to and from the printer.
//
// Print-job mode (0): written bytes are a label job that the engine splits,
// paces and sends; a Read with null bytes fetches what the printer sent.
// Command mode (1): each Write is a set of commands executed at once; the
// printer's reply waits here for the next Read.
//
// Threads: Init, Terminate, Write and Read are serialised by the job lock, so
// several connections may share one parser. Cancel and GetStatus may come
// from any thread at any time; they do not wait for a running Write.
#pragma once
#include <cstdint>
#include <mutex>

#include "VKSLabel/VKSLabelTypes.h"

class CVksLabelIO;

class VKSLabelParser {
 public:
  static const uint32_t kReplyBuffSize = 16384;

  VKSLabelParser(void* owner, VKSLWriteCallback writeCb, VKSLReadCallback readCb);
  virtual ~VKSLabelParser();

  VKSLPars_Err Init(VKSLParseInitParam mode);
  VKSLPars_Err Terminate();
  // `count`: in the bytes to write, out the bytes taken.
  VKSLPars_Err Write(const unsigned char* data, uint32_t* count, int32_t timeoutMs);
  // Null `data`: `count` returns the pending reply's size (print-job mode
  // first reads from the printer). With `data`: `count` must equal that size.
  VKSLPars_Err Read(unsigned char* data, uint32_t* count, int32_t timeoutMs);
  // `count`: in the buffer's capacity, out the status reply's length.
  VKSLPars_Err GetStatus(unsigned char* data, uint32_t* count, int32_t timeoutMs);
  VKSLPars_Err Cancel();
  VKSLPars_Err SetStatusCommand(const unsigned char* cmd, uint32_t cmdLen,
                                const unsigned char* firstKey, uint32_t firstKeyLen,
                                const unsigned char* lastKey, uint32_t lastKeyLen);

 private:
  VKSLabelParser(const VKSLabelParser&) = delete;
  VKSLabelParser& operator=(const VKSLabelParser&) = delete;

  VKSLPars_Err WriteDriver(const unsigned char* data, uint32_t* count, int32_t timeoutMs);
  VKSLPars_Err WriteUtility(const unsigned char* data, uint32_t* count, int32_t timeoutMs);
  VKSLPars_Err ReadDriver(unsigned char* data, uint32_t* count, int32_t timeoutMs);
  VKSLPars_Err ReadUtility(unsigned char* data, uint32_t* count);
  void TakeReply(unsigned char* data, uint32_t count);

  int32_t mInitialised;
  VKSLParseInitParam mMode;
  CVksLabelIO* mEngine;
  unsigned char mReply[kReplyBuffSize];
  uint32_t mReplyLen;
  std::mutex mJobLock;
};
