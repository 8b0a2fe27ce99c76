// The label layer's stream engine. It reaches the printer only through the
// owner's two callbacks and does three things:
//  - cuts a print job into the printer's commands, collects them and sends
//    them at send points (end of a format, before a download, buffer full),
//    asking the printer before each send whether it can take more;
//  - carries download commands whole: in memory up to 1 MiB, through a spool
//    file above that, sent once the printer reports enough free storage;
//  - runs command-and-reply exchanges (status queries, command execution,
//    the echo that resynchronises the reply stream after an I/O error).
//
// Threads: the job operations (ELStartJob, ELWrite, ELEndJob, ELRead,
// ELExecCmd) come from one thread at a time (the parser's job lock). Every
// exchange with the printer, plain reads and the end-of-job flush included,
// runs under the exchange lock, so ELGetStatus may come from any thread.
// ELSetCancel may come from any thread at any time.
#pragma once
#include <atomic>
#include <cstdint>

#include "Primitives/CriticalSection.h"
#include "Primitives/XGTimer.h"
#include "VKSLabel/OBRIReadBinFile.h"
#include "VKSLabel/VKSLabelClock.h"
#include "VKSLabel/VKSLabelTypes.h"
#include "VKSLabel/ZVBTFile.h"

// One command-and-reply exchange: the bytes to send and the reply that ends it.
struct VKSLabelSRCmd {
  const unsigned char* cmd;
  uint32_t cmdLen;
  const unsigned char* key;   // reply key
  uint32_t keyLen;
  unsigned char delimiter;    // ends a reply value
  unsigned char end;          // ends a reply line
};

// A download command: keyword, then the payload size after `commasBeforeSize`
// commas, then the payload after `commasToData` commas counted from the one
// that ends the size.
struct VKSLabelBinCmd {
  const unsigned char* keyword;
  uint32_t keywordLen;
  uint32_t commasBeforeSize;
  uint32_t commasToData;
};

class CVksLabelIO {
 public:
  static const uint32_t kPrintBuffSize = 4086;
  // Downloads up to this size stay in memory, longer ones are spooled. The
  // label fuzzer builds with a small one so its inputs reach the spool path.
#ifndef VKSL_BIN_BUFF_SIZE
#define VKSL_BIN_BUFF_SIZE 1048576
#endif
  static const uint32_t kBinBuffSize = VKSL_BIN_BUFF_SIZE;
  static const int32_t kPacingTimeoutMs = 60000;
  static const int kGiveWayMs = 20;
  // SkipFlags bits.
  static const uint32_t kSkipDataError = 1;
  static const uint32_t kSkipSpoolError = 2;
  static const uint32_t kSkipCancel = 4;
  // A send to the printer failed part way or not at all: what reached the
  // printer has a gap behind it, so the rest of the job is refused.
  static const uint32_t kSkipSendError = 8;

  CVksLabelIO(void* owner, VKSLWriteCallback writeCb, VKSLReadCallback readCb);
  ~CVksLabelIO();

  bool ELInit();

  // Print job (these run on the job's thread).
  bool ELStartJob();
  bool ELWrite(const unsigned char* data, uint32_t length, uint32_t* written, int32_t timeoutMs);
  // Sends what the job still holds (not after a cancel) and ends the job;
  // false when those bytes did not reach the printer.
  bool ELEndJob();
  void ELSetCancel();
  bool IsJobCancel();
  bool IsPrintDataSkip();

  // One read of what the printer sent.
  bool ELRead(unsigned char* buffer, uint32_t size, uint32_t* length, int32_t timeoutMs);
  // The status command's normalised reply.
  bool ELGetStatus(unsigned char* buffer, uint32_t size, uint32_t* length, int32_t timeoutMs);
  // Sends the commands with an echo behind them; every byte before the echo's
  // reply is the reply. `length` returns the caller's count on success.
  bool ELExecCmd(const unsigned char* cmd, uint32_t* length, unsigned char* reply,
                 uint32_t replySize, uint32_t* replyLength, int32_t timeoutMs);
  bool SetStatusCommand(const unsigned char* cmd, uint32_t cmdLen, const unsigned char* firstKey,
                        uint32_t firstKeyLen, const unsigned char* lastKey, uint32_t lastKeyLen);

  // 1 ready, 0 not ready, -1 fatal, -2 exchange timed out. Lock held.
  int CheckPrinterBuffer(int32_t binDataLen);
  // 0 in step, -1 failed, -2 the printer still processes formats. Lock held.
  int AdjustCmdSynchronus();
  void CmdSRStart(int32_t timeoutMs);
  void CmdSREnd();
  bool IsFatalError();

 private:
  CVksLabelIO(const CVksLabelIO&) = delete;
  CVksLabelIO& operator=(const CVksLabelIO&) = delete;

  struct ErrorState {
    uint8_t ioError;      // cleared only by a successful echo
    uint8_t replyError;   // the printer answered nonsense; stays for good
    uint16_t echoSeq;
  };
  struct OwnedBytes {
    unsigned char* data;
    uint32_t len;
  };

  // Position just behind the first occurrence of `key` in `data`, or null.
  static const unsigned char* FindKeyAddress(const unsigned char* key, uint32_t keyLen,
                                             const unsigned char* data, uint32_t dataLen);
  static uint32_t GetKeyData(const unsigned char* key, uint32_t keyLen, const unsigned char* data,
                             uint32_t dataLen, char* out, uint32_t outSize,
                             unsigned char delimiter);

  // Exchange layer (lock held).
  bool IsCmdTimeOut();
  bool WriteData(const unsigned char* data, uint32_t length, uint32_t* written, int32_t timeoutMs);
  bool ReadData(unsigned char* buffer, uint32_t size, uint32_t* length, unsigned char endChar,
                int32_t timeoutMs);
  bool GetCmdReplyValue(const VKSLabelSRCmd* row, char* out, uint32_t outSize, uint32_t* valueLen);
  bool GetMultiCmdReplyValue(const VKSLabelSRCmd* row, uint32_t* written, unsigned char* out,
                             uint32_t outSize, uint32_t* length, bool keepKey,
                             const unsigned char* startKey, uint32_t startKeyLen);
  bool IsPrinterBuffFull(const char* value, uint32_t valueLen);
  bool GetPrinterDriveSpace(uint64_t* space, bool* full);
  bool GetLabelFormatNum(uint32_t* count);
  bool ParseLabelFormatNum(const unsigned char* reply, uint32_t length, uint32_t* count);
  void SetEchoCmd(unsigned char* cmd, unsigned char* reply);
  bool GetStatus(unsigned char* buffer, uint32_t size, uint32_t* length);
  bool NormalizeStatus(unsigned char* buffer, uint32_t* length);
  bool ExecCmd(const unsigned char* cmd, uint32_t* length, unsigned char* reply,
               uint32_t replySize, uint32_t* replyLength);
  bool WaitPrinterReady(int32_t binDataLen, bool* cancelled);
  // Before the job's next exchange: lets status requests that wait for the
  // exchange lock have it first (at most kGiveWayMs).
  void GiveWay();
  int32_t FindBinCmdTbl(const unsigned char* data, uint32_t length, uint32_t* position);
  int32_t FindBinCmd(const VKSLabelBinCmd* row, const unsigned char* data, uint32_t length,
                     uint32_t* position);

  // Print-job write path (job thread).
  bool SetPrintData(const unsigned char* data, uint32_t length, uint32_t* written);
  int AnalyzeCmd(uint32_t cmdLen);
  bool SetBinData(const unsigned char* data, uint32_t length, uint32_t* written);
  bool SendCmd(int32_t timeoutMs);
  bool SendBinCmd(int32_t timeoutMs);
  void DropSentBytes(uint32_t count);
  void ResetBinData();
  void SetSkip(uint32_t bit) { mSkipFlags.fetch_or(bit); }

  // Spool files.
  bool CreateBinFile(unsigned int tries);
  bool WriteBinFile(const unsigned char* data, unsigned int length);
  bool DeleteBinFile();

  ErrorState mErr;
  void* mOwner;
  VKSLWriteCallback mWriteCb;
  VKSLReadCallback mReadCb;
  int32_t mCmdTimeout;
  std::atomic<bool> mInitialised;
  std::atomic<bool> mJobStarted;
  std::atomic<uint32_t> mSkipFlags;

  unsigned char* mPrintBuff;
  uint32_t m_dwUsingBuffLen;
  uint32_t mCmdStart;          // offset of the command being collected
  uint32_t m_dwPrintDataLen;   // bytes ready to send; 0 when none

  unsigned char* mBinBuff;
  uint32_t m_dwUsingBinBuffLen;
  uint32_t m_dwBinDataLen;
  uint32_t mBinMode;           // 0 not chosen, 1 memory, 2 spool file

  ZVBTFile mBinFile;
  OBRIReadBinFile mReadBinFile;

  XGTimerTime mCmdStartTime;   // monotonic
  uint32_t mFormState;         // 0 outside a format, 1 after ^XA, 2 inside a download
  bool mInForm;                // the last block sent ended inside a format
  CRITICAL_SECTION mCmdLock;
  // Status requests that asked for the exchange lock, and those that have
  // had it: the job gives way while they differ.
  std::atomic<uint32_t> mStatusAsked{0};
  std::atomic<uint32_t> mStatusServed{0};

  OwnedBytes mStatusCmd;
  OwnedBytes mLastKey;
  OwnedBytes mFirstKey;
};
