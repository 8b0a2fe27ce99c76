#include "RNXPLX/PLX/XPLX.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "Primitives/LocalAlloc.h"
#include "Primitives/XThread.h"
#include "RNXPLX/RNXPLXFailureLog.h"

namespace {

// Packet templates: the first byte counts the bytes that follow.
const unsigned char kZorvaPackingPacket[] = {27, 0x00, 0x00, 0x00, 0x1B, 0x01, 0x40, 'Q', 'J', 'V', ' ',
                                             '1', '2', '8', '4', '.', '4', '\n', '@', 'Q', 'J',
                                             'V', '\n', '@', 'Q', 'J', 'V', '\n'};
const unsigned char kZorvaExitPacket[] = {27, 0x00, 0x00, 0x00, 0x1B, 0x01, 0x40, 'Q', 'J', 'V', ' ',
                                          '1', '2', '8', '4', '.', '4', '\n', '@', 'Q', 'J',
                                          'V', ' ', ' ', ' ', ' ', ' ', '\n'};
const unsigned char kInitPacket[] = {8, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x10};
const unsigned char kGetSocketIDPacket[] = {7, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x09};
const unsigned char kOpenChannelPacket[] = {17,   0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const unsigned char kCloseChannelPacket[] = {10, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
const unsigned char kExitPacket[] = {7, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x08};
const unsigned char kCreditRequestPacket[] = {13,   0x00, 0x00, 0x00, 0x0D, 0x01, 0x00,
                                              0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char kCreditPacket[] = {7, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x00, 0x03};
const unsigned char kCreditReplyPacket[] = {7, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x83};
const unsigned char kZorvaPackingReplyPacket[] = {8, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0xC5, 0x00};
const unsigned char kFatalErrorReplyPacket[] = {10, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00};

enum { kOpenPhase_D4Magic = 1, kOpenPhase_InitTransaction = 2, kOpenPhase_Done = 3 };

// Channel records by service name: index, packet sizes asked for, flags.
constexpr const char* kServiceCtrl = "ZORVA-CTRL";
constexpr const char* kServiceXCtrl = "ZORVA-XCTRL";
constexpr const char* kServiceData = "ZORVA-DATA";
constexpr int kCtrlIndex = 0;
constexpr int kXCtrlIndex = 1;
constexpr int kDataIndex = 3;

constexpr int kSafeCloseMs = 1000;
constexpr int kSafeCloseStepMs = 10;
constexpr int kMaxBackOffMs = 50;

uint16_t GetBE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v & 0xFF);
}

// Bytes 0-3 and 5-6 of a header and its command byte; credit and result vary.
bool MatchesReply(const unsigned char* bytes, const unsigned char* packetTemplate) {
  const unsigned char* t = packetTemplate + 1;
  return std::memcmp(bytes, t, 4) == 0 && bytes[5] == t[5] && bytes[6] == t[6];
}

uint16_t AddCredit(uint16_t credit, unsigned grant) {
  return static_cast<uint16_t>(std::min<unsigned>(credit + grant, 0xFFFF));
}

void SleepMs(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and reset

XPLX::XPLX(XPLXLM* lm) {
  _putlog(7, "XPLX::XPLX+++\n");
  mPLXInfo.lock = new (std::nothrow) CThread(1, nullptr);
  for (int i = 0; i < kChannelCount; ++i) {
    mChannels[i].next = &mChannels[(i + 1) % kChannelCount];
    mChannels[i].lock = new (std::nothrow) CThread(1, nullptr);
  }
  InitParameter(true);
  mXPLXLM = lm;
  _putlog(7, "XPLX::XPLX---\n");
}

// Close lets every caller out and waits for it, so the locks can go.
XPLX::~XPLX() {
  _putlog(7, "XPLX::~XPLX+++\n");
  Close();
  delete mPLXInfo.lock;
  mPLXInfo.lock = nullptr;
  for (_ChannelInfo& ch : mChannels) {
    delete ch.lock;
    ch.lock = nullptr;
  }
  _putlog(7, "XPLX::~XPLX---\n");
}

bool XPLX::LocksReady() const {
  if (!mPLXInfo.lock || mPLXInfo.lock->InitCheck() != 0) return false;
  for (const _ChannelInfo& ch : mChannels)
    if (!ch.lock || ch.lock->InitCheck() != 0) return false;
  return true;
}

void XPLX::InitParameter(bool construction) {
  mReadBuffer = nullptr;
  mReadKept = 0;
  mBusError.store(0);
  mThread = nullptr;
  mWaitingReply = false;
  mFirstReplySeen = false;
  m1stReadErr = 0;
  mSleepTime = 0;
  if (construction) return;  // the records are fresh
  InitChannelParameter(&mPLXInfo);
  mPLXInfo.state.store(kOpenState_Closed);
  mPLXInfo.busy.store(false);
  mPLXInfo.lock->Lock();
  mPLXInfo.lock->ClearStateOnly(0);
  mPLXInfo.lock->Unlock();
  for (_ChannelInfo& ch : mChannels) {
    InitChannelParameter(&ch);
    ch.state.store(kOpenState_Closed);
    ch.lock->Lock();
    ch.busy.store(false);
    ch.lock->ClearStateOnly(0);
    ch.lock->Unlock();
  }
}

void XPLX::InitChannelParameter(_ChannelInfo* ch) {
  ch->self.store(nullptr);
  ch->sid.store(0);
  ch->P2SCredit = ch->S2PCredit = ch->initCredit = 0;
  ch->P2SPacketSize = ch->S2PPacketSize = 0;
  ch->sleepTime = 0;
  ch->creditRequestsDue = 0;
  ch->eomEveryPacket = ch->forceRecvEOM = false;
  ch->writeEOM = false;
  ch->reqP2SPacketSize = ch->reqS2PPacketSize = 0;
  ch->request.store(kRequest_None);
  ch->result.store(0);
  ch->writeData = nullptr;
  ch->writeRemain = 0;
  ch->deadline = 0;
  ch->replyResult.store(0);
  ch->serviceName[0] = '\0';
  ch->replyQueue.Clear();
}

_ChannelInfo* XPLX::SearchChannelInfo(uint8_t sid) {
  if (sid == 0) return nullptr;
  _ChannelInfo* ch = &mChannels[0];
  for (int i = 0; i < kChannelCount; ++i, ch = ch->next)
    if (ch->sid.load() == sid) return ch;
  return nullptr;
}

// Whether a channel other than `except` has that socket id.
bool XPLX::SidInUse(uint8_t sid, const _ChannelInfo* except) const {
  if (sid == 0) return false;
  for (const _ChannelInfo& ch : mChannels)
    if (&ch != except && ch.sid.load() == sid) return true;
  return false;
}

void XPLX::SetBusError(int err) {
  int32_t none = 0;
  mBusError.compare_exchange_strong(none, err);
}

// ---------------------------------------------------------------------------
// Requests

// Stores the request under the worker's lock and wakes it; the returned
// number identifies this posting, so a late completion of an older one is
// never taken for it.
uint32_t XPLX::Post(_ChannelInfo* ch, uint8_t request) {
  mThread->Lock();
  const uint32_t seq = ch->requestSeq.load() + 1;
  ch->requestSeq.store(seq);
  ch->request.store(request);
  mThread->SignalOnlyAsync();
  mThread->Unlock();
  return seq;
}

// A caller that stops waiting takes its request back, so the worker never
// touches the caller's data after the caller has left.
void XPLX::Withdraw(_ChannelInfo* ch, uint32_t seq) {
  mThread->Lock();
  if (ch->requestSeq.load() == seq) ch->request.store(kRequest_None);
  mThread->Unlock();
}

// Worker side; the worker's lock held.
bool XPLX::StillPosted(_ChannelInfo* ch, uint8_t request, uint32_t seq) {
  return ch->request.load() == request && ch->requestSeq.load() == seq;
}

void XPLX::SendCompleteSignal(_ChannelInfo* ch, int result, uint32_t seq) {
  ch->lock->Lock();
  if (ch->request.load() != kRequest_None && ch->requestSeq.load() == seq) {
    ch->result.store(result);
    ch->request.store(kRequest_None);
    ch->lock->SignalOnly(0);
  }
  ch->lock->Unlock();
}

// Answers the request standing on ch, if there is one.
void XPLX::CompleteIfPosted(_ChannelInfo* ch, int result) {
  mThread->Lock();
  const uint32_t seq = ch->requestSeq.load();
  const bool posted = ch->request.load() != kRequest_None;
  mThread->Unlock();
  if (posted) SendCompleteSignal(ch, result, seq);
}

// The worker is about to stop serving: nobody may wait for it any longer.
void XPLX::CompleteAllPosted(int result) {
  CompleteIfPosted(&mPLXInfo, result);
  for (_ChannelInfo& ch : mChannels) CompleteIfPosted(&ch, result);
}

// The caller's side of every piece of work; the channel's lock is held.
int XPLX::RequestAndWait(_ChannelInfo* ch, uint8_t request, bool force, int ms) {
  _putlog(7, "XPLX::RequestAndWait+++\n");
  ch->result.store(0);
  const XGTimerTime deadline = ms > 0 ? XGTimerGetTimeFromCurrent(ms) : 0;
  if (!force && mPLXInfo.state.load() != kOpenState_Opened) {
    _putlog(7, "XPLX::RequestAndWait---  err = %d\n", -1);
    return -1;
  }
  ch->lock->ClearStateOnly(0);
  const uint32_t seq = Post(ch, request);

  int err = -1;
  for (;;) {
    const int waited = ch->lock->WaitOnly(0, kWaitSliceMs);
    if (waited == CThread::kTimeout && mXPLXLM->CheckBusTimeout() == -1) {
      // A transfer hangs past the bus deadline: the link is lost, and no
      // further transfer starts. The hung one is cancelled and its outcome
      // waited for, so that a count the request reports holds exactly what
      // the device took. When it does not end even then, the link stays
      // failed and the request reports no more than was confirmed.
      SetBusError(-1);
      mXPLXLM->KillIO();
      if (ch->lock->WaitOnly(0, kCancelWaitMs) == CThread::kOK) err = ch->result.load();
      break;
    }
    if (!force && mPLXInfo.state.load() != kOpenState_Opened) break;
    if (deadline != 0 && XGTimerIsFiredWithEnd(deadline)) break;
    if (waited == CThread::kTimeout) {
      if (!mWorkerServing.load() && ch->request.load() != kRequest_None) break;
      continue;
    }
    if (waited == CThread::kOK) err = ch->result.load();
    break;
  }
  if (ch->request.load() != kRequest_None) Withdraw(ch, seq);
  _putlog(7, "XPLX::RequestAndWait---  err = %d\n", err);
  return err;
}

// ---------------------------------------------------------------------------
// Link open and close

int XPLX::Open(int timeoutMilliSec) {
  _putlog(7, "XPLX::Open+++    timeoutMilliSec = %d\n", timeoutMilliSec);
  if (mPLXInfo.state.load() == kOpenState_Opened || mThread) {
    // The link in use stays as it is.
    _putlog(7, "XPLX::Open  err = portInUse\n");
    _putlog(7, "XPLX::Open--- err = %d\n", -1);
    return -1;
  }
  int err = 0;
  if (!LocksReady() || !mXPLXLM) {
    err = -1;
  } else {
    if (timeoutMilliSec < 0) timeoutMilliSec = kDefaultOpenMs;
    InitParameter(false);
    mReadBuffer = static_cast<unsigned char*>(LocalAlloc(0, kReadBufferSize));
    mThread = new (std::nothrow) XThread(1, nullptr);
    if (!mReadBuffer || !mThread) {
      err = -1;
    } else {
      mWorkerServing.store(true);   // before Open returns; the worker clears it when it stops
      err = mThread->Open(staticThreadTask, this);
      if (err == 0) err = OpenSub(timeoutMilliSec);
      if (err == 0) err = mBusError.load();
    }
  }
  if (err == 0)
    mPLXInfo.state.store(kOpenState_Opened);
  else
    Close();
  _putlog(7, "XPLX::Open--- err = %d\n", err);
  return err;
}

int XPLX::OpenSub(int timeoutMilliSec) {
  _putlog(7, "XPLX::OpenSub+++\n");
  _ChannelInfo* ch = &mPLXInfo;
  ch->lock->Lock();
  mBusError.store(0);
  ch->result.store(0);
  ch->lock->ClearStateOnly(0);
  const uint32_t seq = Post(ch, kRequest_Open);
  const int waited = ch->lock->WaitOnly(0, timeoutMilliSec);
  const int err = waited == CThread::kOK ? ch->result.load() : -1000;
  if (waited != CThread::kOK) Withdraw(ch, seq);
  ch->lock->Unlock();
  _putlog(7, "XPLX::OpenSub---  err = %d\n", err);
  return err;
}

int XPLX::Close() {
  _putlog(7, "XPLX::Close+++\n");
  int err = 0;
  bool killed = false;
  const bool running = mThread && mThread->IsOpen();
  if (running) {
    mPLXInfo.state.store(kOpenState_Closing);
    if (mBusError.load() == 0) {
      mPLXInfo.lock->Lock();
      err = RequestAndWait(&mPLXInfo, kRequest_Close, true, kCloseWaitMs);
      mPLXInfo.lock->Unlock();
    }
    if (err != 0 || mBusError.load() != 0) {
      mXPLXLM->KillIO();
      killed = true;
      if (mBusError.load() != 0) err = mBusError.load();
    }
  }
  mPLXInfo.state.store(kOpenState_Closed);
  if (LocksReady()) ReleaseCallers();

  if (running) {
    mThread->CloseRequest();
    if (CheckSafeClose(kSafeCloseMs, kSafeCloseStepMs) != 0) {
      err = -1;
      SetBusError(-1);
      if (!killed) mXPLXLM->KillIO();
    }
  }
  // Every caller finds the link closed at its next check and leaves; the
  // records are reset only when nobody uses them.
  CallerScope::WaitForNone(mCallers);
  if (running) mThread->CloseComplete();
  delete mThread;
  mThread = nullptr;
  mWorkerServing.store(false);
  for (_ChannelInfo& ch : mChannels) InitChannelParameter(&ch);
  LocalFree(mReadBuffer);
  mReadBuffer = nullptr;
  mReadKept = 0;
  _putlog(7, "XPLX::Close--- err = %d\n", err);
  return err;
}

// Ends the waits of callers inside the channels at once; they find the link
// closed.
void XPLX::ReleaseCallers() {
  for (_ChannelInfo& ch : mChannels) {
    ch.lock->Lock();
    ch.lock->SignalOnly(0);
    ch.lock->Unlock();
  }
}

// The channel with that socket id while a caller holds it; null otherwise.
_ChannelInfo* XPLX::HeldChannel(uint8_t sid) {
  _ChannelInfo* ch = SearchChannelInfo(sid);
  return ch && ch->self.load() == ch ? ch : nullptr;
}

// 0 when no caller is inside any channel; else the failure of the channel
// that did not become free within `ms` (-1000 lock held, -1 busy).
int XPLX::CheckSafeClose(int ms, int step) {
  const XGTimerTime start = XGTimerGetCurrent();
  for (_ChannelInfo& ch : mChannels) {
    for (;;) {
      int err = ch.lock->TryLock();
      if (err == 0) {
        const bool busy = ch.busy.load();
        ch.lock->Unlock();
        if (!busy) break;
        err = -1;
      }
      if (XGTimerIsFiredWithStart(start, ms)) return err;
      SleepMs(step);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The worker

void* XPLX::staticThreadTask(void* engine) {
  static_cast<XPLX*>(engine)->ThreadTask();
  return nullptr;
}

void XPLX::ThreadTask() {
  mThread->Start();
  _ChannelInfo* cursor = &mChannels[0];
  while (!mThread->IsClosing() && mBusError.load() == 0) {
    mThread->Lock();
    bool posted = mPLXInfo.request.load() != kRequest_None;
    for (const _ChannelInfo& ch : mChannels) posted = posted || ch.request.load() != kRequest_None;
    if (!posted) {
      _putlog(7, "XPLX::ThreadTask  mThread->WaitOnly()+++\n");
      mThread->WaitOnlyAsync(0);
      _putlog(7, "XPLX::ThreadTask  mThread->WaitOnly()----\n");
    }
    mThread->Unlock();

    int checkTry = 0;
    while (!mThread->IsClosing() && mBusError.load() == 0 && checkTry < 2) {
      mThread->Lock();
      const uint8_t transport = mPLXInfo.request.load();
      const uint32_t transportSeq = mPLXInfo.requestSeq.load();
      _ChannelInfo* found = nullptr;
      uint32_t seq = 0;
      uint8_t request = kRequest_None;
      if (transport == kRequest_None) {
        _ChannelInfo* ch = cursor;
        for (int i = 0; i < kChannelCount && !found; ++i, ch = ch->next) {
          request = ch->request.load();
          if (request != kRequest_None) {
            found = ch;
            seq = ch->requestSeq.load();
          }
        }
      }
      mThread->Unlock();

      if (transport == kRequest_Close) {
        // Callers of the channels get their answer before the link goes.
        for (_ChannelInfo& ch : mChannels) CompleteIfPosted(&ch, -1);
        checkTry = 0;
        const int err = CloseTask();
        SendCompleteSignal(&mPLXInfo, err, transportSeq);
        if (err != 0) SetBusError(-1);
      } else if (transport == kRequest_Open) {
        checkTry = 0;
        OpenTask(transportSeq);
      } else if (found) {
        cursor = found->next;
        checkTry = 0;
        switch (request) {
          case kRequest_Open: OpenChannelTask(found, seq); break;
          case kRequest_Close: CloseChannelTask(found, seq); break;
          case kRequest_Write: WriteChannelTask(found, seq); break;
          case kRequest_Read: ReadChannelTask(found, seq); break;
          default: SendCompleteSignal(found, -1, seq); break;
        }
      } else {
        ++checkTry;
      }
      _putlog(7, "XPLX::ThreadTask  IsClosing %d, mBusError %d, checkTry %d\n", mThread->IsClosing() ? 1 : 0,
              mBusError.load(), checkTry);
    }
  }
  // Requests still posted are answered rather than left to their time-outs.
  mWorkerServing.store(false);
  CompleteAllPosted(mBusError.load() != 0 ? mBusError.load() : -1);
  mThread->Stop();
}

void XPLX::OpenTask(uint32_t seq) {
  _putlog(7, "XPLX::OpenTask+++\n");
  mPLXInfo.P2SCredit = 2;
  mPLXInfo.S2PCredit = 2;
  mFirstReplySeen = false;
  mReadKept = 0;
  std::fill(std::begin(mVoidCreditReplies), std::end(mVoidCreditReplies), 0);

  // Whatever the device still holds from an earlier session is dropped.
  int err = 0;
  for (int i = 0; i < 5; ++i) {
    long size = mXPLXLM->BulkInCapacity(kReadBufferSize);
    err = mXPLXLM->Read(reinterpret_cast<char*>(mReadBuffer), &size);
    if (err != 0 || size == 0) break;
  }
  m1stReadErr = err;
  if (err == 0)
    _putlog(7, "m1stReadErr = 0\n");
  else
    _putlog(7, "m1stReadErr = 0x%X\n", static_cast<unsigned>(err));

  int phase = kOpenPhase_D4Magic;
  int tries = 0;
  while (err == 0 && StillPosted(&mPLXInfo, kRequest_Open, seq)) {
    if (phase == kOpenPhase_Done) break;
    ++tries;
    mPLXInfo.replyResult.store(0);
    if (phase == kOpenPhase_D4Magic) {
      _putlog(7, "XPLX::OpenTask   kOpenPhase_D4Magic\n");
      LoadTemplate(kZorvaPackingPacket);
    } else {
      _putlog(7, "XPLX::OpenTask   kOpenPhase_InitTransaction\n");
      LoadTemplate(kInitPacket);
    }
    const int r = PLXTransaction(kTransactionMs, true);
    if (r != 0 && tries >= 2) {
      err = -1;
    } else if (r == 1) {
      SleepMs(500);
    } else if (r != 0) {
      if (phase == kOpenPhase_D4Magic)
        err = r;
      else
        SleepMs(500);
    } else {
      err = mPLXInfo.replyResult.load();
      if (err == 0) {
        ++phase;
        tries = 0;
      }
    }
  }
  mBusError.store(0);
  SendCompleteSignal(&mPLXInfo, err, seq);
  _putlog(7, "XPLX::OpenTask--- err = %d\n", err);
}

int XPLX::CloseTask() {
  _putlog(7, "XPLX::CloseTask+++\n");
  int err = 0;
  for (_ChannelInfo& ch : mChannels) {
    if (CloseChannelTask(&ch, 0) != 0) {
      err = -1;
      break;
    }
  }
  if (err == 0 && mXPLXLM->IsNeedD4ExitCommand()) {
    _putlog(7, "\nSend D4 Exit Command\n\n");
    LoadTemplate(kExitPacket);
    err = PLXTransaction(kTransactionMs, false);
  }
  if (err == 0 && mXPLXLM->IsNeedD4ZorvaExitCommand()) {
    _putlog(7, "\nSend Zorva D4 Exit Command for D4 close of VRD4 Printer =====\n\n");
    SleepMs(10);
    err = LMWrite(kZorvaExitPacket + 1, kZorvaExitPacket[0]);
  }
  _putlog(7, "XPLX::CloseTask--- err = %d\n", err);
  return err;
}

// ---------------------------------------------------------------------------
// Channel operations (callers)

int XPLX::ChannelIndexOf(const char* serviceName) {
  if (std::strcmp(serviceName, kServiceCtrl) == 0) return kCtrlIndex;
  if (std::strcmp(serviceName, kServiceXCtrl) == 0) return kXCtrlIndex;
  if (std::strcmp(serviceName, kServiceData) == 0) return kDataIndex;
  return -1;
}

int XPLX::OpenChannel(unsigned char* sid, const char* serviceName, int timeout, bool dataFlag,
                      bool eomEveryPacket) {
  CallerScope inside(mCallers);
  _putlog(7, "XPLX::OpenChannel+++   %s\n", serviceName ? serviceName : "NULL");
  if (mBusError.load() != 0) {
    RNXPLX_LOG_FAILURE("OpenChannel", mBusError.load());
    return mBusError.load();
  }
  if (mPLXInfo.state.load() != kOpenState_Opened || !sid || !serviceName || serviceName[0] == '\0' ||
      strnlen(serviceName, _ChannelInfo::kServiceNameMax + 1) > _ChannelInfo::kServiceNameMax)
    return -1;
  _putlog(7, "XPLX::OpenChannel  serviceName = %s\n", serviceName);
  const int index = ChannelIndexOf(serviceName);
  if (index < 0) return -1;
  if (timeout < 0) timeout = kDefaultChannelMs;

  _ChannelInfo* ch = &mChannels[index];
  std::lock_guard<std::mutex> operation(ch->operationLock);
  ch->lock->Lock();
  if (ch->state.load() != kOpenState_Closed || mPLXInfo.state.load() != kOpenState_Opened) {
    ch->lock->Unlock();
    _putlog(7, "XPLX::OpenChannel--- err = %d\n", -1);
    return -1;
  }
  InitChannelParameter(ch);
  ch->busy.store(true);
  ch->sid.store(0);
  ch->state.store(kOpenState_Reserve);
  ch->self.store(ch);
  std::strcpy(ch->serviceName, serviceName);
  switch (index) {
    case kCtrlIndex:
      ch->reqP2SPacketSize = ch->reqS2PPacketSize = mXPLXLM->IsUSBVendorClass() ? 16384 : 512;
      ch->forceRecvEOM = true;
      break;
    case kXCtrlIndex:
      ch->reqP2SPacketSize = 16384;
      ch->reqS2PPacketSize = 4096;
      break;
    default:
      ch->reqP2SPacketSize = dataFlag ? 16384 : 4096;
      ch->reqS2PPacketSize = 4102;
      ch->forceRecvEOM = true;
      ch->eomEveryPacket = eomEveryPacket;
      break;
  }
  ch->deadline = XGTimerGetTimeFromCurrent(timeout);

  const int err = OpenChannelSub(ch);
  if (err == 0) {
    *sid = ch->sid.load();
  } else {
    // A socket id the device gave for a channel that did not open must not
    // route later packets to this record.
    ch->sid.store(0);
    ch->state.store(kOpenState_Closed);
    ch->serviceName[0] = '\0';
  }
  ch->busy.store(false);
  ch->lock->Unlock();
  _putlog(7, "XPLX::OpenChannel--- err = %d\n", err);
  return err;
}

// Posts the open until the channel is open; a device that answers busy is
// asked again every second until the channel's deadline.
int XPLX::OpenChannelSub(_ChannelInfo* ch) {
  _putlog(7, "XPLX::OpenChannelSub+++\n");
  int err;
  for (;;) {
    if (mXPLXLM->IsCancel()) {
      err = -1;
      break;
    }
    err = RequestAndWait(ch, kRequest_Open, false, 0);
    if (err != 0) break;
    if (ch->state.load() == kOpenState_Opened) break;
    if (XGTimerIsFiredWithEnd(ch->deadline)) {
      err = 1;
      break;
    }
    ch->lock->ClearStateOnly(0);
    ch->lock->WaitOnly(0, kWaitSliceMs);  // a pause with the lock released
  }
  _putlog(7, "XPLX::OpenChannelSub--- err = %d\n", err);
  return err;
}

int XPLX::CloseChannel(unsigned char sid) {
  CallerScope inside(mCallers);
  _putlog(7, "XPLX::CloseChannel+++\n");
  int err = 0;
  _ChannelInfo* ch = HeldChannel(sid);
  if (mPLXInfo.state.load() == kOpenState_Opened && ch && mBusError.load() == 0) {
    std::lock_guard<std::mutex> operation(ch->operationLock);
    ch->lock->Lock();
    ch->busy.store(true);
    // Another caller may have closed it while this one waited for the lock.
    if (HeldChannel(sid) == ch) err = CloseChannelSub(ch);
    ch->busy.store(false);
    ch->lock->Unlock();
  }
  _putlog(7, "XPLX::CloseChannel--- err = %d\n", err);
  return err;
}

int XPLX::CloseChannelSub(_ChannelInfo* ch) {
  _putlog(7, "XPLX::CloseChannelSub+++\n");
  int err = 0;
  if (ch->state.load() == kOpenState_Opened) {
    ch->deadline = XGTimerGetTimeFromCurrent(kDefaultChannelMs);
    err = RequestAndWait(ch, kRequest_Close, false, 0);
    ch->sid.store(0);  // no packet may reach the queue while it is cleared
    ch->self.store(nullptr);
    ch->replyQueue.Clear();
    ch->request.store(kRequest_None);
    ch->state.store(kOpenState_Closed);
    ch->serviceName[0] = '\0';
  }
  _putlog(7, "XPLX::CloseChannelSub---  err = %d\n", err);
  return err;
}

// *size reports the bytes that went out on every path, 0 when none did.
int XPLX::WriteChannel(unsigned char sid, const char* data, int* size, char control, int timeout) {
  CallerScope inside(mCallers);
  _putlog(7, "XPLX::WriteChannel+++   size = %d\n", size ? *size : -1234);
  const int count = size ? *size : 0;
  if (size) *size = 0;
  if (mBusError.load() != 0) {
    RNXPLX_LOG_FAILURE("WriteChannel", mBusError.load());
    return mBusError.load();
  }
  _ChannelInfo* ch = HeldChannel(sid);
  if (!ch || mPLXInfo.state.load() != kOpenState_Opened || ch->replyResult.load() != 0 || !data || !size ||
      count < 1)
    return -1;
  if (timeout < 0) timeout = kDefaultChannelMs;

  std::unique_lock<std::mutex> operation(ch->operationLock);
  ch->lock->Lock();
  ch->busy.store(true);
  int err = -1;
  // The channel may have been closed while this caller waited for it: no
  // request may go out for a socket id that is no longer its own.
  if (mPLXInfo.state.load() == kOpenState_Opened && HeldChannel(sid) == ch) {
    ch->writeData = data;
    ch->writeRemain = count;
    ch->writeEOM = (control & 1) != 0;
    ch->deadline = XGTimerGetTimeFromCurrent(timeout);
    err = RequestAndWait(ch, kRequest_Write, false, 0);
    // The bytes that went out are reported also when the write failed.
    *size = count - ch->writeRemain;
    if (err == 0 && *size != count) err = -2;
  }
  const int sent = *size;
  ch->busy.store(false);
  ch->lock->Unlock();
  operation.unlock();
  _putlog(7, "XPLX::WriteChannel--- err = %d, size = %d\n", err, sent);
  return err;
}

int XPLX::ReadChannel(unsigned char sid, char* buf, int* size, char* control, int timeout) {
  CallerScope inside(mCallers);
  _putlog(7, "XPLX::ReadChannel+++   buffer = 0x%lX  size = %d\n", reinterpret_cast<unsigned long>(buf),
          size ? *size : -1234);
  if (control) *control = 0;
  if (mBusError.load() != 0) {
    RNXPLX_LOG_FAILURE("ReadChannel", mBusError.load());
    return mBusError.load();
  }
  _ChannelInfo* ch = HeldChannel(sid);
  if (!ch || mPLXInfo.state.load() != kOpenState_Opened || ch->replyResult.load() != 0 || !size ||
      (!buf && *size != 0) || (buf && (*size < 1 || !control)))
    return -1;
  if (timeout < 0) timeout = kDefaultChannelMs;

  std::lock_guard<std::mutex> operation(ch->operationLock);
  ch->lock->Lock();
  ch->busy.store(true);
  int err = -1;
  if (mPLXInfo.state.load() == kOpenState_Opened && HeldChannel(sid) == ch) {
    err = 0;
    if (!ch->replyQueue.HasData()) {
      ch->deadline = XGTimerGetTimeFromCurrent(timeout);
      err = RequestAndWait(ch, kRequest_Read, false, 0);
    }
    if (err == 0) {
      if (ch->replyQueue.HasData()) {
        const int got = ch->replyQueue.Read(buf, size);
        if (got == 1 && control)
          *control = 1;
        else if (got < 0)
          err = -1;
      } else {
        err = -1;
      }
    }
  }
  ch->busy.store(false);
  ch->lock->Unlock();
  _putlog(7, "XPLX::ReadChannel--- err = %d  size = %d  control = %d\n", err, size ? *size : -1234,
          control ? *control : -1234);
  return err;
}

int XPLX::GetPacketSize(unsigned char sid, int* writeSize, int* readSize) {
  CallerScope inside(mCallers);
  _putlog(7, "XPLX::GetPacketSize+++\n");
  int err = -1;
  _ChannelInfo* ch = SearchChannelInfo(sid);
  if (ch && mPLXInfo.state.load() == kOpenState_Opened) {
    ch->lock->Lock();
    ch->busy.store(true);
    if (ch->state.load() == kOpenState_Opened) {
      if (writeSize) *writeSize = ch->P2SPacketSize - 6;
      if (readSize) *readSize = ch->S2PPacketSize - 6;
      err = 0;
    }
    ch->busy.store(false);
    ch->lock->Unlock();
  }
  _putlog(7, "XPLX::GetPacketSize---  err = %d\n", err);
  return err;
}

// ---------------------------------------------------------------------------
// Channel tasks (worker)

void XPLX::OpenChannelTask(_ChannelInfo* ch, uint32_t seq) {
  _putlog(7, "XPLX::OpenChannelTask+++\n");
  int err = 0;
  if (ch->state.load() == kOpenState_Reserve) {
    _putlog(7, "kOpenState_Reserve  serviceName = %s\n", ch->serviceName);
    ch->sid.store(0);
    const int nameLength = static_cast<int>(std::strlen(ch->serviceName));
    LoadTemplate(kGetSocketIDPacket);
    mTxBuffer[3] = static_cast<unsigned char>(7 + nameLength);
    std::memcpy(mTxBuffer + 7, ch->serviceName, static_cast<size_t>(nameLength));
    err = PLXTransaction(kTransactionMs, false);
    if (err == 0) {
      err = ch->replyResult.load();
      if (err == 0) {
        if (ch->sid.load() == 0)
          err = -1;
        else
          ch->state.store(kOpenState_DoOpen);
      }
    }
  }
  if (err == 0 && ch->state.load() == kOpenState_DoOpen) {
    _putlog(7, "kOpenState_DoOpen\n");
    LoadTemplate(kOpenChannelPacket);
    mTxBuffer[7] = mTxBuffer[8] = ch->sid.load();
    PutBE16(mTxBuffer + 9, ch->reqP2SPacketSize);
    PutBE16(mTxBuffer + 11, ch->reqS2PPacketSize);
    err = PLXTransaction(kTransactionMs, false);
    if (err == 0) err = ch->replyResult.load();
  }
  SendCompleteSignal(ch, err, seq);
  _putlog(7, "XPLX::OpenChannelTask---  err = %d\n", err);
}

int XPLX::CloseChannelTask(_ChannelInfo* ch, uint32_t seq) {
  _putlog(7, "XPLX::CloseChannelTask+++\n");
  int err = 0;
  const uint8_t sid = ch->sid.load();
  const bool open = ch->state.load() == kOpenState_Opened && sid != 0;
  if (open && !TransportCreditReady()) {
    err = -1;
  } else {
    if (open) {
      LoadTemplate(kCloseChannelPacket);
      mTxBuffer[7] = mTxBuffer[8] = sid;
      mTxBuffer[9] = 0;
      err = PLXTransaction(kTransactionMs, false);
    }
    VoidCreditRequests(ch);
    ch->sid.store(0);
    ch->state.store(kOpenState_Closed);
  }
  SendCompleteSignal(ch, err, seq);
  _putlog(7, "XPLX::CloseChannelTask---  err = %d\n", err);
  return err;
}

// Sends packets while credit lasts; without credit the request stays posted
// and the worker comes back to it on a later turn. The other channels get a
// turn after at most kFairTurnPackets packets, whatever credit is in hand.
void XPLX::WriteChannelTask(_ChannelInfo* ch, uint32_t seq) {
  _putlog(7, "XPLX::WriteChannelTask+++\n");
  int err = 0;
  bool complete = true;
  int sent = 0;
  const int room = ch->P2SPacketSize - 6;
  if (room <= 0) err = -1;
  while (err == 0) {
    if (!StillPosted(ch, kRequest_Write, seq) || ch->writeRemain <= 0) break;
    if (ch == &mChannels[kDataIndex] && mXPLXLM->IsStopWriteData()) break;
    if (XGTimerIsFiredWithEnd(ch->deadline)) {
      _putlog(7, "XPLX::WriteChannelTask timeout\n");
      break;
    }
    if (sent >= kFairTurnPackets || (ch->P2SCredit == 0 && sent > 0)) {
      // A long write cannot starve the other channels, nor a Close.
      complete = false;
      break;
    }
    if (ch->P2SCredit == 0) {
      const int r = PLX_CreditRequest(ch);
      if (r != 0 || mPLXInfo.replyResult.load() != 0) {
        err = r != 0 && mBusError.load() != 0 ? mBusError.load() : -1;
        break;
      }
      if (ch->P2SCredit == 0) {
        _putlog(7, "XPLX::WriteChannelTask P2SCredit 0\n");
        complete = false;
        break;
      }
    }
    const int payload = std::min(ch->writeRemain, room);
    auto* packet = static_cast<unsigned char*>(LocalAlloc(0, static_cast<unsigned>(payload + 6)));
    if (!packet) {
      err = -1;
      break;
    }
    const uint8_t sid = ch->sid.load();
    packet[0] = packet[1] = sid;
    PutBE16(packet + 2, static_cast<uint16_t>(payload + 6));
    packet[4] = 0;
    // The caller's data are read only while its request stands (see Withdraw).
    mThread->Lock();
    const bool posted = StillPosted(ch, kRequest_Write, seq);
    if (posted) std::memcpy(packet + 6, ch->writeData, static_cast<size_t>(payload));
    const bool last = ch->writeRemain == payload;
    mThread->Unlock();
    if (!posted) {
      LocalFree(packet);
      break;
    }
    ch->P2SCredit--;
    packet[5] = (ch->eomEveryPacket || (ch->writeEOM && last)) ? 1 : 0;
    bool whole = false;
    err = LMWrite(packet, payload + 6, &whole);
    LocalFree(packet);
    if (whole) {
      // Counted once the device has taken it whole, also when the transfer
      // then reported a failure (a cancel that came too late), and only
      // while the caller still waits: a caller that left early reports no
      // packet whose transfer had not ended.
      mThread->Lock();
      if (StillPosted(ch, kRequest_Write, seq)) {
        ch->writeData += payload;
        ch->writeRemain -= payload;
      }
      mThread->Unlock();
      ++sent;
      mSleepTime = 0;   // a busy link: reads between the turns poll it without back-off
    }
  }
  if (complete) SendCompleteSignal(ch, err, seq);
  _putlog(7, "XPLX::WriteChannelTask---  err = %d\n", err);
}

// Grants the device one packet at a time and reads until a message is
// queued; with nothing there yet the request stays posted.
void XPLX::ReadChannelTask(_ChannelInfo* ch, uint32_t seq) {
  _putlog(7, "XPLX::ReadChannelTask+++\n");
  int err = 0;
  while (StillPosted(ch, kRequest_Read, seq)) {
    if (ch->replyQueue.HasData()) {
      SendCompleteSignal(ch, 0, seq);
      break;
    }
    if (XGTimerIsFiredWithEnd(ch->deadline)) {
      err = -1;
      SendCompleteSignal(ch, err, seq);
      break;
    }
    if (ch->S2PCredit == 0) {
      err = PLX_Credit(ch, 1);
      if (err != 0) {
        SendCompleteSignal(ch, err, seq);
        break;
      }
    }
    err = LMRead(0);
    if (err == 1) {
      err = 0;
      break;
    }
    if (err != 0) {
      SendCompleteSignal(ch, err, seq);
      break;
    }
  }
  _putlog(7, "XPLX::ReadChannelTask---  err = %d\n", err);
}

// Asks the device for credit; while it grants none the requests follow each
// other after 1, 2, 4 ... 50 ms.
int XPLX::PLX_CreditRequest(_ChannelInfo* ch) {
  if (ch->sleepTime > 0) {
    _putlog(7, "XPLX::PLX_CreditRequest  sleepTime = %d\n", ch->sleepTime);
    SleepMs(ch->sleepTime);
    mSleepTime = 0;
  }
  if (!TransportCreditReady()) return -1;
  const uint8_t sid = ch->sid.load();
  LoadTemplate(kCreditRequestPacket);
  mTxBuffer[7] = mTxBuffer[8] = sid;
  // Its reply is due to this channel as it is now, however late it comes.
  ++ch->creditRequestsDue;
  const uint16_t voidBefore = mVoidCreditReplies[sid];
  int err = PLXTransaction(kTransactionMs, true);
  // No reply came, but one was dropped as void meanwhile: it is taken for
  // this request's own (see IsVoidCreditReply), answered with its grant
  // unknown, and the write asks again while its time lasts.
  if (err == 1) err = mVoidCreditReplies[sid] < voidBefore ? 0 : -1;
  if (ch->P2SCredit > 0) {
    ch->sleepTime = 0;
    mSleepTime = 0;
  } else {
    ch->sleepTime = ch->sleepTime == 0 ? 1 : std::min(ch->sleepTime * 2, kMaxBackOffMs);
  }
  return err;
}

// The grant counts only once the command can go out.
int XPLX::PLX_Credit(_ChannelInfo* ch, uint16_t credit) {
  if (!TransportCreditReady()) return mBusError.load();
  ch->S2PCredit = AddCredit(ch->S2PCredit, credit);
  LoadTemplate(kCreditPacket);
  mTxBuffer[7] = mTxBuffer[8] = ch->sid.load();
  PutBE16(mTxBuffer + 9, credit);
  return PLXTransaction(kTransactionMs, false);
}

// ---------------------------------------------------------------------------
// Packets on the link (worker)

int XPLX::LoadTemplate(const unsigned char* packetTemplate) {
  std::memset(mTxBuffer, 0, sizeof(mTxBuffer));
  std::memcpy(mTxBuffer, packetTemplate + 1, packetTemplate[0]);
  return packetTemplate[0];
}

// One command on the transport channel, then reading until its reply has
// come. Commands from the device that arrive meanwhile are served and do not
// end the wait; the wait as a whole keeps to `ms`.
int XPLX::PLXTransaction(int ms, bool allowTimeout) {
  if (!TransportCreditReady()) return -1;
  mPLXInfo.P2SCredit--;
  mWaitingReply = true;
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(ms);
  int err = LMWrite(mTxBuffer, GetBE16(mTxBuffer + 2));
  while (err == 0 && mBusError.load() == 0) {
    err = LMRead(static_cast<int>(XGTimerRemainTimeUntilFired(deadline)));
    if (err != 0 || !mWaitingReply) break;
    if (XGTimerIsFiredWithEnd(deadline)) err = 1;
  }
  mWaitingReply = false;   // a reply that comes after this is late
  if (mBusError.load() != 0) err = mBusError.load();
  if (err == 1 && !allowTimeout) err = -1;
  return err;
}

// A packet that does not go out whole breaks the framing: a failure as well.
// `whole` tells whether the device took the whole packet, whatever the
// result.
int XPLX::LMWrite(const unsigned char* bytes, int count, bool* whole) {
  _putlog(7, "XPLX::LMWrite+++\n");
  if (whole) *whole = false;
  if (mBusError.load() != 0) return mBusError.load();
  long size = count;
  int err = mXPLXLM->Write(reinterpret_cast<const char*>(bytes), &size);
  if (whole) *whole = size == count;
  if (err == 0 && size != count) err = kRNXPLXErr_Other;
  if (err != 0) {
    SetBusError(err);
    _putlog(3, "XPLX::LMWrite+++---  err = %d\n", err);
  }
  return err;
}

// Reads and takes apart until nothing is left over, the deadline passes
// (1), or the link fails. An incomplete packet stays at the front of the
// buffer for the next call, so no byte of the stream is lost between calls.
int XPLX::LMRead(int ms) {
  _putlog(7, "XPLX::LMRead+++\n");
  if (ms < 0) ms = 0;
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(ms);
  int err = 1;
  while (mBusError.load() == 0) {
    if (mSleepTime > 0) {
      _putlog(7, "XPLX::LMRead  mSleepTime = %d\n", mSleepTime);
      SleepMs(mSleepTime);
      mSleepTime = std::min(mSleepTime * 2, kMaxBackOffMs);
    }
    const long space = mXPLXLM->BulkInCapacity(kReadBufferSize - mReadKept);
    long size = space;
    const int r = mXPLXLM->Read(reinterpret_cast<char*>(mReadBuffer + mReadKept), &size);
    if (r != 0 || space <= 0 || size < 0 || size > space) {
      _putlog(7, "XPLX::LMRead  mXPLXLM->Read  err = %d   readSize = %d  space = %d\n", r, static_cast<int>(size),
              static_cast<int>(space));
      SetBusError(r != 0 ? r : -1);
      break;
    }
    if (size > 0) {
      mSleepTime = 0;
      const int left = AnalizeReadData(mReadKept + static_cast<int>(size));
      if (left < 0) {
        mReadKept = 0;
        SetBusError(-1);
        break;
      }
      mReadKept = left;
      if (left == 0) {
        err = 0;
        break;
      }
    } else if (mSleepTime == 0) {
      mSleepTime = 1;
    }
    if (ms == 0 || XGTimerIsFiredWithEnd(deadline)) {
      err = 1;
      break;
    }
  }
  if (mBusError.load() != 0) err = mBusError.load();
  _putlog(7, "XPLX::LMRead---  err = %d\n", err);
  return err;
}

// Takes the packets in mReadBuffer apart; returns the bytes of an incomplete
// packet (moved to the front), or -1 for data that break the protocol.
int XPLX::AnalizeReadData(int count) {
  int n = count;
  if (!mFirstReplySeen) {
    n = Check1stD4PacketReply(n);
    if (!mFirstReplySeen) return n;
  }
  int pos = 0;
  int err = 0;
  while (err == 0) {
    const int rest = n - pos;
    if (rest < 6) break;
    const unsigned char* p = mReadBuffer + pos;
    const int length = GetBE16(p + 2);
    if (length < 6) {
      _putlog(7, "Packet Header Size is Invalid\n");
      err = -1;
      break;
    }
    // The header alone decides whether the packet may come: one larger than
    // its channel negotiated (or than any transport packet) breaks the link
    // before its bytes are waited for.
    const bool transport = p[0] == mPLXInfo.sid.load();
    _ChannelInfo* ch = transport ? &mPLXInfo : SearchChannelInfo(p[0]);
    if (transport && length > kMaxTransportPacket) {
      _putlog(7, "XPLX::AnalizeReadData  mPLXInfo packet size is Invalid\n");
      err = -1;
      break;
    }
    if (!transport && (!ch || length > ch->S2PPacketSize)) {
      _putlog(7, "XPLX::AnalizeReadData  packet for SID 0x%02X of %d bytes refused\n", p[0], length);
      err = -1;
      break;
    }
    if (length > rest) break;
    if (transport) {
      mPLXInfo.P2SCredit = AddCredit(mPLXInfo.P2SCredit, p[4]);
      if (IsVoidCreditReply(p, length)) {
        _putlog(7, "XPLX::AnalizeReadData  CreditRequest reply for a closed channel 0x%02X ignored\n", p[8]);
      } else if (IsLateReply(p, length)) {
        _putlog(7, "XPLX::AnalizeReadData  late reply 0x%02X ignored\n", p[6]);
        CountLateGrant(p, length);
      } else {
        // Only the awaited reply ends the wait; a command from the device
        // is handled and the transaction reads on.
        if (IsReply(p, length)) mWaitingReply = false;
        if (AnalyzePLXReply(p, length) == -1) err = -1;
      }
    } else {
      if (ch->S2PCredit == 0) {
        err = -1;
        break;
      }
      ch->S2PCredit--;
      ch->P2SCredit = AddCredit(ch->P2SCredit, p[4]);
      const bool eom = ch->forceRecvEOM || (p[5] & 1) != 0;
      if (ch->replyQueue.Write(p + 6, length - 6, eom) != 0) err = -1;
    }
    pos += length;
  }
  if (err != 0) {
    _putlog(7, "XPLX::AnalizeReadData---  err = %d\n", err);
    return -1;
  }
  const int left = n - pos;
  if (left > 0 && pos > 0) std::memmove(mReadBuffer, mReadBuffer + pos, static_cast<size_t>(left));
  return left;
}

// Until the entry reply has been seen, only the last bytes received count:
// the reply (or the fatal-error reply) must end the bytes read so far.
int XPLX::Check1stD4PacketReply(int count) {
  if (count < 8) return count;
  if (MatchesReply(mReadBuffer + count - 8, kZorvaPackingReplyPacket)) {
    std::memmove(mReadBuffer, mReadBuffer + count - 8, 8);
    mFirstReplySeen = true;
    return 8;
  }
  if (count >= 10 && MatchesReply(mReadBuffer + count - 10, kFatalErrorReplyPacket)) {
    std::memmove(mReadBuffer, mReadBuffer + count - 10, 10);
    mFirstReplySeen = true;
    return 10;
  }
  if (count >= 10) {
    std::memmove(mReadBuffer, mReadBuffer + count - 9, 9);
    return 9;
  }
  return count;
}

// A reply to one of the host's commands, as opposed to a command from the
// device (or a packet the reply table refuses).
bool XPLX::IsReply(const unsigned char* p, int length) {
  if (length < 7) return false;
  switch (p[6]) {
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x88: case 0x89: case 0xC5: return true;
    default: return false;
  }
}

// A reply the engine knows, for a transaction that no longer waits for it
// (it timed out): the record it names has moved on, so it must not touch it.
bool XPLX::IsLateReply(const unsigned char* p, int length) const {
  if (!IsReply(p, length)) return false;
  const unsigned char command = p[6];
  if (!mWaitingReply) return true;
  const unsigned char sent = mTxBuffer[6];
  const unsigned char awaited = sent == kZorvaPackingPacket[7] ? 0xC5 : static_cast<unsigned char>(sent | 0x80);
  if (command != awaited) return true;
  if (command >= 0x81 && command <= 0x84) return length >= 9 && p[8] != mTxBuffer[7];
  if (command == 0x89 && length >= 9) {
    const int nameLength = mTxBuffer[3] - 7;
    return length - 9 != nameLength || std::memcmp(p + 9, mTxBuffer + 7, static_cast<size_t>(nameLength)) != 0;
  }
  return false;
}

// A late CreditRequest reply still carries credit the device has granted:
// it counts for the channel it was asked for, while that is still open (a
// reply for a channel closed since never gets here, see IsVoidCreditReply).
void XPLX::CountLateGrant(const unsigned char* p, int length) {
  _ChannelInfo* ch = CreditRequestAnswered(p, length);
  if (ch && p[7] == 0 && ch->state.load() == kOpenState_Opened)
    ch->P2SCredit = AddCredit(ch->P2SCredit, GetBE16(p + 10));
}

// The channel a CreditRequest reply answers, its reply no longer due; null
// for another packet or a socket id no channel has.
_ChannelInfo* XPLX::CreditRequestAnswered(const unsigned char* p, int length) {
  if (length != 12 || p[6] != 0x84) return nullptr;
  _ChannelInfo* ch = SearchChannelInfo(p[8]);
  if (ch && ch->creditRequestsDue > 0) --ch->creditRequestsDue;
  return ch;
}

// A CreditRequest reply that belongs to a channel closed since its request
// went out (the device answers in order, so the first replies due on a
// socket id are those): its grant was for that channel, never for one
// opened after it under the same socket id. Taken off the count.
// When one of those replies was lost, the reply dropped here is in truth
// the first one due to the channel now on that socket id: it comes off that
// channel's count too, so the loss costs this one reply and the channel's
// close does not hand it on. (When the old reply was only late, the
// channel's own reply follows and still counts for it.)
bool XPLX::IsVoidCreditReply(const unsigned char* p, int length) {
  if (length != 12 || p[6] != 0x84) return false;
  uint16_t& due = mVoidCreditReplies[p[8]];
  if (due == 0) return false;
  --due;
  _ChannelInfo* ch = SearchChannelInfo(p[8]);
  if (ch && ch->creditRequestsDue > 0) --ch->creditRequestsDue;
  return true;
}

// A channel that closes with CreditRequests unanswered leaves their replies
// due on its socket id.
void XPLX::VoidCreditRequests(_ChannelInfo* ch) {
  const uint8_t sid = ch->sid.load();
  if (sid != 0 && ch->creditRequestsDue > 0) {
    mVoidCreditReplies[sid] = static_cast<uint16_t>(mVoidCreditReplies[sid] + ch->creditRequestsDue);
    _putlog(7, "XPLX::VoidCreditRequests  sid = 0x%02X  due = %d\n", sid, ch->creditRequestsDue);
  }
  ch->creditRequestsDue = 0;
}

// Every transport command takes a transport credit, which only the device's
// replies give back. With none left, replies to earlier commands are
// overdue: one still on its way is waited for, briefly; when none comes the
// link can send nothing more, and it is failed, so that the layers above
// see it broken and open it again.
bool XPLX::TransportCreditReady() {
  if (mPLXInfo.P2SCredit > 0) return true;
  if (mBusError.load() != 0) return false;
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(kOverdueReplyWaitMs);
  while (mPLXInfo.P2SCredit == 0 && mBusError.load() == 0) {
    const int err = LMRead(static_cast<int>(XGTimerRemainTimeUntilFired(deadline)));
    if ((err != 0 && err != 1) || XGTimerIsFiredWithEnd(deadline)) break;
  }
  if (mPLXInfo.P2SCredit > 0) return true;
  _putlog(7, "XPLX::TransportCreditReady  no transport credit: the link is broken\n");
  SetBusError(-1);
  return false;
}

// One packet of the transport channel: a reply that updates the records, or
// a command from the device. -1 breaks the link.
int XPLX::AnalyzePLXReply(const unsigned char* p, int length) {
  if (length < 7) return 0;   // a header without a command: nothing to do
  const unsigned char command = p[6];
  const unsigned char resultByte = length > 7 ? p[7] : 0;
  switch (command) {
    case 0x00:
      return 0;
    case 0x03: {
      _putlog(7, "XPLX::ReplyPLX_CreditCommand\n");
      if (length != 11) return -1;
      _ChannelInfo* ch = SearchChannelInfo(p[8]);
      const uint16_t grant = GetBE16(p + 9);
      unsigned char answer = 0;
      if (!ch)
        answer = 8;
      else if (static_cast<unsigned>(ch->P2SCredit) + grant > 65534)
        answer = 7;
      else
        ch->P2SCredit = static_cast<uint16_t>(ch->P2SCredit + grant);
      unsigned char reply[10];
      std::memcpy(reply, kCreditReplyPacket + 1, kCreditReplyPacket[0]);
      reply[7] = answer;
      reply[8] = p[7];
      reply[9] = p[8];
      return LMWrite(reply, sizeof(reply)) == 0 ? 0 : -1;
    }
    case 0x08:
      _putlog(7, "===== Recevied Exit command from printer =====\n");
      return -1;
    case 0x7F:
      _putlog(7, "===== Recevied Fatal error    channel = 0x%02X  err = 0x%02X =====\n", resultByte,
              length > 9 ? p[9] : 0);
      return -1;
    case 0x80:
      if (length != 9) {
        _putlog(7, "ReplyPLX_InitReply  err = %d\n", -1);
        return -1;
      }
      if (resultByte != 0) mPLXInfo.replyResult.store(-1);
      return 0;
    case 0x81: {
      _ChannelInfo* ch = length == 16 ? SearchChannelInfo(p[8]) : nullptr;
      if (!ch || (resultByte != 0 && resultByte != 4)) {
        _putlog(7, "ReplyPLX_OpenChannelReply  err = %d\n", -1);
        return -1;
      }
      if (resultByte == 0) {
        ch->P2SPacketSize = GetBE16(p + 10);
        // Never more than asked for: the read buffer holds the largest request.
        ch->S2PPacketSize = std::min(GetBE16(p + 12), ch->reqS2PPacketSize);
        ch->initCredit = GetBE16(p + 14);
        _putlog(7, "    SID             = 0x%02X\n", p[8]);
        _putlog(7, "    P2S packet size = %d\n", ch->P2SPacketSize);
        _putlog(7, "    S2P packet size = %d\n", ch->S2PPacketSize);
        _putlog(7, "    Init credit     = %d\n", ch->initCredit);
        ch->state.store(kOpenState_Opened);
      }
      return 0;
    }
    case 0x82:
      if (length != 10 || (resultByte != 0 && resultByte != 8)) {
        _putlog(7, "ReplyPLX_CloseChannelReply  err = %d\n", -1);
        return -1;
      }
      return 0;
    case 0x83:
      if (length != 10 || resultByte != 0 || !SearchChannelInfo(p[8])) {
        _putlog(7, "ReplyPLX_CreditReply  err = %d\n", -1);
        return -1;
      }
      return 0;
    case 0x84: {
      _ChannelInfo* ch = resultByte == 0 ? CreditRequestAnswered(p, length) : nullptr;
      if (!ch) {
        _putlog(7, "ReplyPLX_CreditRequestReply  error = %d\n", -1);
        return -1;
      }
      ch->P2SCredit = AddCredit(ch->P2SCredit, GetBE16(p + 10));
      return 0;
    }
    case 0x88:
      if (length != 8 || resultByte != 0) {
        _putlog(7, "ReplyPLX_ExitReply  err = %d\n", -1);
        return -1;
      }
      return 0;
    case 0x89: {
      if (length < 9) {
        _putlog(7, "ReplyPLX_GetSocketIDReply  err = %d\n", -1);
        return -1;
      }
      const size_t nameLength = static_cast<size_t>(length - 9);
      for (_ChannelInfo& ch : mChannels) {
        if (ch.state.load() == kOpenState_Closed) continue;
        if (std::strlen(ch.serviceName) != nameLength || std::memcmp(ch.serviceName, p + 9, nameLength) != 0)
          continue;
        // A socket id another channel already has would mix the two:
        // refused like a device's refusal.
        if (resultByte != 0 || SidInUse(p[8], &ch))
          ch.replyResult.store(-1);
        else
          ch.sid.store(p[8]);
        break;
      }
      return 0;
    }
    case 0xC5:
      if (length != 8) {
        _putlog(7, "ReplyPLX_ZorvaPackingReply  err = %d\n", -1);
        return -1;
      }
      if (resultByte != 0) mPLXInfo.replyResult.store(-1);
      return 0;
    default:
      _putlog(7, "XPLX::AnalyzePLXReply  Undefined Command Reply\n");
      return -1;
  }
}
