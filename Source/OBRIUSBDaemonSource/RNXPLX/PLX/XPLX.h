// The IEEE 1284.4 packet engine on one opened USB printer interface.
//
// One worker thread per open link does all USB traffic and takes received
// bytes apart. Callers hold their channel's lock for a whole operation, post
// a request under the worker's lock and wait on the channel's condition until
// the worker completes it. The first failure of the link is sticky until the
// next Open.
//
// Results: 0 success, 1 no reply in time, -2 a write that sent only part,
// -1000 the open did not complete in time, other negative values failure
// (the link adapter's bus errors among them).
#pragma once
#include <atomic>
#include <cstdint>

#include "RNXPLX/PLX/XPLXLM.h"
#include "RNXPLX/PLX/CallerScope.h"
#include "RNXPLX/PLX/_ChannelInfo.h"

class XThread;

class XPLX {
 public:
  // The largest packet a channel asks the device for; a channel never
  // negotiates more.
  static constexpr int kMaxPacketSize = 16384;
  // Room for a partial packet kept at the front plus whole bulk packets
  // after it.
  static constexpr int kReadBufferSize = 2 * kMaxPacketSize;
  static constexpr int kTxBufferSize = 256;
  static constexpr int kTransactionMs = 10000;
  static constexpr int kDefaultOpenMs = 21000;
  static constexpr int kDefaultChannelMs = 10000;
  static constexpr int kCloseWaitMs = 11000;
  static constexpr int kWaitSliceMs = 1000;
  static constexpr int kMaxTransportPacket = 256;
  static constexpr int kChannelCount = 4;
  // Data packets a write sends before the other channels get their turn.
  static constexpr int kFairTurnPackets = 16;
  // How long a transport command waits, with no transport credit left, for
  // an overdue reply to give one back before the link counts as broken.
  static constexpr int kOverdueReplyWaitMs = 1000;
  // How long a caller waits for the outcome of a hung transfer it cancelled.
  static constexpr int kCancelWaitMs = 5000;

  explicit XPLX(XPLXLM* lm);
  virtual ~XPLX();
  XPLX(const XPLX&) = delete;
  XPLX& operator=(const XPLX&) = delete;

  virtual int Open(int timeoutMilliSec);
  virtual int Close();
  virtual int OpenChannel(unsigned char* sid, const char* serviceName, int timeout, bool dataFlag,
                          bool eomEveryPacket);
  virtual int CloseChannel(unsigned char sid);
  virtual int WriteChannel(unsigned char sid, const char* data, int* size, char control, int timeout);
  virtual int ReadChannel(unsigned char sid, char* buf, int* size, char* control, int timeout);
  virtual int GetPacketSize(unsigned char sid, int* writeSize, int* readSize);
  // Callers inside a channel operation now, those waiting for a channel
  // included: what Close waits for.
  int CallersInside() const { return mCallers.load(); }
  // The link's sticky failure: 0 while the link is sound. Once set, every
  // channel operation fails with it until the link is closed and opened
  // again.
  int LinkError() const { return mBusError.load(); }

  static void* staticThreadTask(void* engine);
  // The channel slot of a service name ("ZORVA-CTRL" 0, "ZORVA-XCTRL" 1,
  // "ZORVA-DATA" 3); -1 for a name the engine does not serve.
  static int ChannelIndexOf(const char* serviceName);

 private:
  // Set-up and reset.
  void InitParameter(bool construction);
  void InitChannelParameter(_ChannelInfo* ch);
  bool LocksReady() const;
  _ChannelInfo* SearchChannelInfo(uint8_t sid);
  bool SidInUse(uint8_t sid, const _ChannelInfo* except) const;

  // Requests: the caller's side, the worker's side.
  int RequestAndWait(_ChannelInfo* ch, uint8_t request, bool force, int ms);
  uint32_t Post(_ChannelInfo* ch, uint8_t request);
  void Withdraw(_ChannelInfo* ch, uint32_t seq);
  bool StillPosted(_ChannelInfo* ch, uint8_t request, uint32_t seq);
  void SendCompleteSignal(_ChannelInfo* ch, int result, uint32_t seq);
  void CompleteIfPosted(_ChannelInfo* ch, int result);
  void CompleteAllPosted(int result);
  int OpenSub(int timeoutMilliSec);
  int CheckSafeClose(int ms, int step);
  void ReleaseCallers();
  _ChannelInfo* HeldChannel(uint8_t sid);

  // The worker and its tasks.
  void ThreadTask();
  void OpenTask(uint32_t seq);
  int CloseTask();
  void OpenChannelTask(_ChannelInfo* ch, uint32_t seq);
  int CloseChannelTask(_ChannelInfo* ch, uint32_t seq);
  void WriteChannelTask(_ChannelInfo* ch, uint32_t seq);
  void ReadChannelTask(_ChannelInfo* ch, uint32_t seq);
  int OpenChannelSub(_ChannelInfo* ch);
  int CloseChannelSub(_ChannelInfo* ch);
  int PLX_CreditRequest(_ChannelInfo* ch);
  int PLX_Credit(_ChannelInfo* ch, uint16_t credit);
  bool TransportCreditReady();
  void VoidCreditRequests(_ChannelInfo* ch);
  _ChannelInfo* CreditRequestAnswered(const unsigned char* packet, int length);

  // Packets on the link.
  int LoadTemplate(const unsigned char* packetTemplate);
  int PLXTransaction(int ms, bool allowTimeout);
  int LMWrite(const unsigned char* bytes, int count, bool* whole = nullptr);
  int LMRead(int ms);
  int AnalizeReadData(int count);
  int Check1stD4PacketReply(int count);
  int AnalyzePLXReply(const unsigned char* packet, int length);
  static bool IsReply(const unsigned char* packet, int length);
  bool IsLateReply(const unsigned char* packet, int length) const;
  bool IsVoidCreditReply(const unsigned char* packet, int length);
  void CountLateGrant(const unsigned char* packet, int length);
  void SetBusError(int err);

  std::atomic<int32_t> mBusError{0};
  XPLXLM* mXPLXLM;
  XThread* mThread = nullptr;
  int32_t m1stReadErr = 0;
  int32_t mSleepTime = 0;
  bool mWaitingReply = false;
  bool mFirstReplySeen = false;
  unsigned char* mReadBuffer = nullptr;
  int32_t mReadKept = 0;                  // bytes of an incomplete packet at the buffer's front
  _ChannelInfo mPLXInfo;
  _ChannelInfo mChannels[kChannelCount];
  unsigned char mTxBuffer[kTxBufferSize] = {};
  // Per socket id, CreditRequest replies still due for channels that have
  // closed since: their grants belonged to those channels. Worker only.
  uint16_t mVoidCreditReplies[256] = {};
  std::atomic<bool> mWorkerServing{false};
  std::atomic<int> mCallers{0};   // callers inside, see CallerScope
};
