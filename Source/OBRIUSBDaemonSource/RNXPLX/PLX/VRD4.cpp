#include "RNXPLX/PLX/VRD4.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "Primitives/LocalAlloc.h"
#include "Primitives/XThread.h"

const _VRD4ChannelTableRow gVRD4ChannelTable[] = {
    {2, "ZORVA-CTRL", true},
    {0x21, "ZORVA-XCTRL", false},
    {-1, nullptr, false},
};

namespace {

// Written once before the first packet after Open.
const unsigned char kVRD4EnterCommand[27] = {0x00, 0x00, 0x00, 0x1B, 0x01, 0x40, 'Q', 'J', 'V',
                                             ' ',  '1',  '2',  '8',  '4',  '.',  '4', '\n', '@',
                                             'Q',  'J',  'V',  '\t', '\t', '\t', '\t', '\t', '\n'};
constexpr char kMagic[4] = {'V', 'R', 'D', '4'};
constexpr char kStatusHeader[] = "@BDC ST2\r\n";
constexpr int kStatusHeaderSize = 10;
constexpr unsigned char kDDSFillByte = 0x11;
constexpr int kDummyReadPauseMs = 10;

void SleepMs(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

// Back-off of every waiting loop: 2, 4, 8 ... ms, capped.
void ZVSleepTimeIncrease(int* sleep, int cap) {
  if (*sleep == 0) *sleep = 2;
  SleepMs(*sleep);
  *sleep = std::min(*sleep * 2, cap);
}

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetBE32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

// Data and count fit: a pointer needs at least one byte, no pointer none.
bool DataFits(const char* data, int count) { return data ? count >= 1 : count == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and reset

VRD4::VRD4(XPLXLM* adapter) {
  InitParameter();
  mAdapter = adapter;
  mWriteLock = new (std::nothrow) CThread(1, nullptr);
  mReadLock = new (std::nothrow) CThread(1, nullptr);

  // Each row's element goes to the front, so the list ends with the first row.
  bool queuesMade = true;
  for (const _VRD4ChannelTableRow* row = gVRD4ChannelTable; row->socketID >= 0; ++row) {
    _VRD4Channel* channel = new (std::nothrow) _VRD4Channel;
    if (!channel) continue;
    channel->socketID = row->socketID;
    channel->row = row;
    channel->replyQueue = new (std::nothrow) ReplyRingQueue;
    channel->next = mChannelList;
    mChannelList = channel;
    if (!channel->replyQueue) {
      queuesMade = false;
      break;
    }
  }
  if (!queuesMade) ReleaseChannelList();

  mReady = mAdapter && mWriteLock && mReadLock && mWriteLock->InitCheck() == 0 && mReadLock->InitCheck() == 0 &&
           mChannelList && queuesMade;
  if (!mReady) {
    delete mWriteLock;
    delete mReadLock;
    mWriteLock = mReadLock = nullptr;
  }
}

VRD4::~VRD4() {
  Close();
  CallerScope::WaitForNone(mCallers);
  delete mWriteLock;
  delete mReadLock;
  ReleaseChannelList();
}

void VRD4::ReleaseChannelList() {
  while (mChannelList) {
    _VRD4Channel* next = mChannelList->next;
    delete mChannelList->replyQueue;
    delete mChannelList;
    mChannelList = next;
  }
}

void VRD4::InitParameter() {
  mBuffer = mReadBuffer = nullptr;
  mReadKept = 0;
  mReadHeld = false;
  mReadSkip = 0;
  mPresenceCheckAt = 0;
  mWriteThread = mReadThread = nullptr;
  mWritePending.store(false);
  mWriteChannel = nullptr;
  mWriteData = nullptr;
  mWriteCount = mWriteDone = 0;
  mWriteAllSent = mWriteStands = mWriteCancelled = mWriteInFlight = false;
  mWriteControl = 0;
  mWriteError.store(0);
  mReadRequest.store(kReadNone);
  mReadChannel.store(nullptr);
  mReadError.store(0);
  mOpened.store(false);
  mResetAtClose.store(false);
  mWriting.store(false);
  mReading.store(false);
  mEntryWritten = false;
  mStatusPosted.store(false);
  std::lock_guard<std::mutex> status(mStatusLock);
  mStatusTime = 0;
  mStatusCount = 0;
  mStatusSize = 0;
  for (_VRD4Channel* c = mChannelList; c; c = c->next) {
    c->lastRead.store(0);
    c->dropUntilEnd = false;
  }
}

// Handles come from callers: only our own list elements are channels.
bool VRD4::IsOwnChannel(const _VRD4Channel* channel) const {
  for (const _VRD4Channel* c = mChannelList; c; c = c->next)
    if (c == channel) return true;
  return false;
}

_VRD4Channel* VRD4::SearchChannel(int socketID) const {
  for (_VRD4Channel* c = mChannelList; c; c = c->next)
    if (c->socketID == socketID) return c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Open and close

int VRD4::Open(bool writeOnly) {
  _putlog(7, "VRD4::Open+++   writeOnly = %d\n", writeOnly ? 1 : 0);
  if (!mReady || mOpened.load()) {
    _putlog(7, "VRD4::Open---  err = %d\n", -1);
    return -1;
  }
  InitParameter();
  mWriteLock->ClearAllState();
  mReadLock->ClearAllState();

  int err = 0;
  mBuffer = static_cast<char*>(LocalAlloc(0, kBufferSize));
  if (!mBuffer) {
    err = -1;
  } else {
    mReadBuffer = mBuffer + kWritePartSize;
    mWriteThread = new (std::nothrow) XThread(0, nullptr);
    if (!writeOnly) mReadThread = new (std::nothrow) XThread(0, nullptr);
    if (!mWriteThread || (!writeOnly && !mReadThread)) err = -1;
  }
  if (err == 0) {
    mOpened.store(true);
    if (mWriteThread->Open(staticWriteTask, this) != 0 ||
        (!writeOnly && mReadThread->Open(staticReadTask, this) != 0)) {
      mOpened.store(false);
      err = -1;
    }
  }
  if (err != 0) Close();
  _putlog(7, "VRD4::Open---  err = %d\n", err);
  return err;
}

int VRD4::Close() {
  _putlog(7, "VRD4::Close+++\n");
  const bool wasOpen = mOpened.exchange(false);

  if (mWriteThread) {
    mWriteThread->CloseRequest();
    mWriteLock->Lock();
    mWriteLock->CancelOnly(0);
    mWriteLock->Unlock();
  }
  if (mReadThread) {
    mReadThread->CloseRequest();
    mReadLock->Lock();
    mReadLock->CancelOnly(0);
    mReadLock->Unlock();
  }

  if (wasOpen) {
    bool aborted = false;
    for (int i = 0; i < kCloseTries; ++i) {
      if (!mWriting.load() && !mReading.load() && (aborted || !mResetAtClose.load())) break;
      if (!aborted) {
        Abort(true, true, true);
        aborted = true;
      }
      SleepMs(kCloseStepMs);
    }
  }

  // The threads end once their transfer in progress has (bounded by the
  // adapter's bulk time-out); callers leave at their next check.
  if (mWriteThread) mWriteThread->CloseComplete();
  if (mReadThread) mReadThread->CloseComplete();
  CallerScope::WaitForNone(mCallers);
  delete mWriteThread;
  delete mReadThread;
  mWriteThread = mReadThread = nullptr;
  mWriteData = nullptr;
  LocalFree(mBuffer);
  mBuffer = mReadBuffer = nullptr;
  mReadKept = 0;
  mReadHeld = false;
  mReadSkip = 0;
  for (_VRD4Channel* c = mChannelList; c; c = c->next)
    if (c->replyQueue) c->replyQueue->Clear();
  _putlog(7, "VRD4::Close---\n");
  return 0;
}

int VRD4::Abort(bool, bool, bool) { return 0; }

void VRD4::RequestResetAtClose() { mResetAtClose.store(true); }

int VRD4::GetVRD4Channel(const char* name, _VRD4Channel** channel) {
  if (!name || !*name || !channel) return -1;
  for (_VRD4Channel* c = mChannelList; c; c = c->next) {
    if (strcasecmp(c->row->serviceName, name) == 0) {
      *channel = c;
      return 0;
    }
  }
  return -1;
}

int VRD4::GetPacketSize(_VRD4Channel* channel, int* writeSize, int* readSize) {
  if (!writeSize || !readSize || !IsOwnChannel(channel)) return -1;
  *writeSize = kWritePayload;
  *readSize = kReadPayload;
  return 0;
}

// ---------------------------------------------------------------------------
// Writing: the caller's side

int VRD4::Write(_VRD4Channel* channel, const char* data, int* size, char control, int timeout) {
  CallerScope inside(mCallers);
  if (!IsOwnChannel(channel)) {
    if (size) *size = 0;
    return -1;
  }
  return WriteSub(channel, data, size, control, timeout);
}

// The count is exactly what the device took: a packet counts once its
// transfer has moved it whole while the caller still waits, and a packet in
// flight at the deadline is cancelled and its outcome waited for. A caller
// that leaves withdraws its request, so the write thread neither reads its
// data nor sends another packet of it.
int VRD4::WriteSub(_VRD4Channel* channel, const char* data, int* size, char control, int timeout) {
  CallerScope inside(mCallers);
  _putlog(7, "VRD4::WriteSub+++   size = %d\n", size ? *size : -1);
  const int count = size ? *size : 0;
  if (size) *size = 0;
  if (mWriteError.load() != 0 || !size || !DataFits(data, count) || !IsOwnChannel(channel)) {
    _putlog(7, "VRD4::WriteSub--- err = %d\n", -1);
    return -1;
  }
  if (timeout < 1) timeout = kDefaultTimeoutMs;
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(timeout);

  // Another write still goes out: wait for the slot. Running out of time
  // here took nothing, so it stays a time-out.
  int sleep = 0;
  while (mWritePending.load() && mOpened.load()) {
    if (XGTimerIsFiredWithEnd(deadline)) {
      _putlog(7, "VRD4::WriteSub--- err = %d\n", 1);
      return 1;
    }
    ZVSleepTimeIncrease(&sleep, kBackOffCapMs);
  }
  if (!mOpened.load()) {
    _putlog(7, "VRD4::WriteSub--- err = %d\n", -1);
    return -1;
  }

  int err = -1;
  mWriteLock->Lock();
  if (!mWritePending.load()) {
    mWriteChannel = channel;
    mWriteData = data;
    mWriteCount = count;
    mWriteDone = 0;
    mWriteAllSent = false;
    mWriteStands = true;
    mWriteCancelled = false;
    mWriteInFlight = false;
    mWriteControl = control;
    mWriteThread->Lock();
    mWritePending.store(true);
    mWriteThread->SignalOnlyWithSignalFlag();
    mWriteThread->Unlock();

    for (;;) {
      if (!mWritePending.load()) {
        err = mOpened.load() ? mWriteError.load() : -1;
        break;
      }
      if (!mOpened.load()) break;
      if (XGTimerIsFiredWithEnd(deadline)) {
        err = CancelTimedOutWrite();
        break;
      }
      if (mWriteLock->WaitOnly(0, kWaitSliceMs) == CThread::kFailed) break;
    }
    mWriteStands = false;
    mWriteData = nullptr;
    // However the write ends, the count is what the device took.
    *size = err == 0 ? count : mWriteDone;
  }
  mWriteLock->Unlock();
  _putlog(7, "VRD4::WriteSub--- err = %d  size = %d\n", err, *size);
  return err;
}

// The write's deadline has passed; the write lock is held. No further
// packet starts, and a packet in flight is cancelled and its outcome waited
// for (bounded), so that the count holds exactly what the device took. An
// outcome still unknown then fails the writes until the next Open: a client
// resuming from the count could send those bytes twice. 0 when everything
// went out (the last packet may have ended just now), 1 when bytes are left
// unsent, -1 when the outcome is unknown or the packet broke the link.
int VRD4::CancelTimedOutWrite() {
  mWriteCancelled = true;
  if (mWriteInFlight) {
    const XGTimerTime bound = XGTimerGetTimeFromCurrent(kCancelWaitMs);
    bool waitFailed = false;
    while (mWriteInFlight && !waitFailed && mOpened.load() && !XGTimerIsFiredWithEnd(bound)) {
      // Cancelled again while it lasts: the transfer may have started only
      // after the previous cancel.
      mWriteLock->Unlock();
      mAdapter->KillWrite();
      mWriteLock->Lock();
      if (mWriteInFlight) waitFailed = mWriteLock->WaitOnly(0, kWaitSliceMs) == CThread::kFailed;
    }
    if (mWriteInFlight) {
      int32_t none = 0;
      mWriteError.compare_exchange_strong(none, -1);
      _putlog(3, "VRD4::WriteSub  the cancelled packet's outcome is unknown: writes fail until reopened\n");
    }
    if (mWriteError.load() != 0) return -1;
  }
  return mWriteAllSent ? 0 : 1;
}

int VRD4::Flush(int timeout) {
  CallerScope inside(mCallers);
  _putlog(7, "VRD4::Flush+++\n");
  int err = 0;
  if (mWriteError.load() != 0) {
    err = -1;
  } else {
    if (timeout < 1) timeout = kDefaultTimeoutMs;
    const XGTimerTime deadline = XGTimerGetTimeFromCurrent(timeout);
    int sleep = 0;
    while (mWritePending.load() && mOpened.load() && !XGTimerIsFiredWithEnd(deadline))
      ZVSleepTimeIncrease(&sleep, kBackOffCapMs);
    if (!mOpened.load())
      err = -1;
    else if (mWritePending.load())
      err = 1;
    else if (mWriteError.load() != 0)
      err = -1;   // the earlier write failed after its caller had left
  }
  _putlog(7, "VRD4::Flush--- err = %d\n", err);
  return err;
}

// ---------------------------------------------------------------------------
// Writing: the write thread

void* VRD4::staticWriteTask(void* engine) {
  static_cast<VRD4*>(engine)->WriteTask();
  return nullptr;
}

void VRD4::WriteTask() {
  mWriteThread->Start();
  while (!mWriteThread->IsClosing()) {
    mWriteThread->Lock();
    mWriteThread->WaitOnlyWithSignalFlag(0);
    const bool pending = mWritePending.load();
    mWriteThread->Unlock();
    if (!pending || mWriteThread->IsClosing()) continue;

    const int err = WriteTask1Time();
    int32_t none = 0;
    if (err != 0) mWriteError.compare_exchange_strong(none, err);
    mWriteLock->Lock();
    mWriteData = nullptr;
    mWritePending.store(false);
    mWriteLock->SignalOnly(0);
    mWriteLock->Unlock();
  }
  mWriteThread->Stop();
}

// One posted write: the entry once per Open, then the data in packets.
int VRD4::WriteTask1Time() {
  mWriteLock->Lock();
  _VRD4Channel* channel = mWriteChannel;
  const int32_t count = mWriteCount;
  const char control = mWriteControl;
  const bool fits = DataFits(mWriteData, count);
  const bool stands = mWriteStands;
  mWriteLock->Unlock();

  _putlog(7, "VRD4::WriteTask1Time+++  channel = 0x%X  size = %d  control = %d\n",
          channel ? static_cast<unsigned>(channel->socketID) : 0u, count, control);
  if (!mOpened.load() || !stands) {
    // Withdrawn before it started: nothing of it goes out.
    const int err = mOpened.load() ? 0 : -1;
    _putlog(7, "VRD4::WriteTask1Time---  err = %d\n", err);
    return err;
  }
  mWriting.store(true);
  int err = fits && channel ? 0 : -1;
  if (err == 0 && !mEntryWritten) err = WriteVRD4Entry();

  char* packet = mBuffer;
  if (err == 0 && count == 0) {
    mWriteLock->Lock();
    const bool waiting = mWriteStands && !mWriteCancelled;
    mWriteInFlight = waiting;
    mWriteLock->Unlock();
    if (waiting) {
      std::memcpy(packet, kMagic, 4);
      packet[4] = static_cast<char>(channel->socketID);
      packet[5] = 1;
      PutBE32(packet + 6, kHeaderSize);
      PutBE32(packet + 10, kReadSize);
      err = SendPacket(packet, 0, true);
      _putlog(7, "VRD4::WriteTask1Time  LMWrite(EOM=1) 001  err = %d\n", err);
    }
  }
  while (err == 0 && count > 0) {
    // The caller's data are read only while it still waits for them.
    mWriteLock->Lock();
    const bool waiting = mWriteStands && !mWriteCancelled;
    const int32_t remain = mWriteCount - mWriteDone;
    const int32_t payload = std::min<int32_t>(remain, kWritePayload);
    mWriteInFlight = waiting && payload > 0;
    if (mWriteInFlight) std::memcpy(packet + kHeaderSize, mWriteData + mWriteDone, static_cast<size_t>(payload));
    mWriteLock->Unlock();
    if (!waiting || payload <= 0) break;

    std::memcpy(packet, kMagic, 4);
    packet[4] = static_cast<char>(channel->socketID);
    packet[5] = payload == remain ? control : 0;
    PutBE32(packet + 6, static_cast<uint32_t>(payload + kHeaderSize));
    PutBE32(packet + 10, kReadSize);
    err = SendPacket(packet, payload, payload == remain);
  }
  mWriting.store(false);
  _putlog(7, "VRD4::WriteTask1Time---  err = %d\n", err);
  return err;
}

// One packet's transfer, its outcome told to a caller that may wait for it.
// The packet counts when the device took it whole, also when the transfer
// then reported a failure (a cancel that came too late), and only while the
// caller waits. A transfer the caller cancelled that took the packet whole
// or moved nothing leaves the stream's framing intact: no failure.
int VRD4::SendPacket(const char* packet, int32_t payload, bool last) {
  long moved = 0;
  int err = LMWrite(packet, payload + kHeaderSize, &moved);
  const bool whole = moved == payload + kHeaderSize;
  mWriteLock->Lock();
  if (whole && mWriteStands) {
    mWriteDone += payload;
    if (last) mWriteAllSent = true;
  }
  if (err == kRNXPLXErr_Cancel && mWriteCancelled && (whole || moved == 0)) err = 0;
  if (err != 0) {
    // Sticky before the caller learns the outcome: nothing may follow a
    // packet that broke the framing.
    int32_t none = 0;
    mWriteError.compare_exchange_strong(none, err);
  }
  mWriteInFlight = false;
  mWriteLock->SignalOnly(0);
  mWriteLock->Unlock();
  return err;
}

int VRD4::WriteVRD4Entry() {
  mEntryWritten = true;
  _putlog(7, "VRD4::WriteVRD4Entry+++\n");
  int err = LMWrite(reinterpret_cast<const char*>(kVRD4EnterCommand), sizeof(kVRD4EnterCommand));
  if (err == 0) {
    std::memset(mBuffer, kDDSFillByte, kWritePartSize);
    const uint32_t dds = mAdapter->GetVRD4DDSSize();
    _putlog(7, "VRD4::WriteVRD4Entry GetVRD4DDSSize = %d   0x%X\n", static_cast<int>(dds), dds);
    for (uint32_t left = dds; err == 0 && left > 0;) {
      const int piece = static_cast<int>(std::min<uint32_t>(left, kWritePartSize));
      err = LMWrite(mBuffer, piece);
      left -= static_cast<uint32_t>(piece);
    }
  }
  _putlog(7, "VRD4::WriteVRD4Entry---  err = %d\n", err);
  return err;
}

// One bulk OUT transfer of exactly count bytes; a transfer that moved fewer
// bytes lost the rest of a packet, so it fails. *moved: the bytes moved,
// whatever the result.
int VRD4::LMWrite(const char* data, int count, long* moved) {
  if (moved) *moved = 0;
  if (!mOpened.load()) return -1;
  long size = count;
  const RNXPLXErr err = mAdapter->Write(data, &size);
  if (moved) *moved = size;
  if (err != kRNXPLXErr_Success) return err;
  return size == count ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Reading: the caller's side

int VRD4::Read(_VRD4Channel* channel, char* buf, int* size, char* control, int timeout) {
  CallerScope inside(mCallers);
  return ReadSub(kReadData, channel, buf, size, control, timeout);
}

int VRD4::Status(_VRD4Channel* channel, char* buf, int* size, char* control, int timeout) {
  CallerScope inside(mCallers);
  return ReadSub(kReadStatus, channel, buf, size, control, timeout);
}

int VRD4::ReadSub(uint8_t kind, _VRD4Channel* channel, char* buf, int* size, char* control, int timeout) {
  _putlog(7, "VRD4::ReadSub+++  readRequest = %d   timeout = %d\n", kind, timeout);
  if (control) *control = 0;
  const bool argsFit = size && (buf ? *size >= 1 && control : *size == 0);
  // A failed link still hands out the messages that came whole before it
  // failed; a status read has nothing of the kind.
  if (!mOpened.load() || !mReadThread || !argsFit || (kind == kReadData && !IsOwnChannel(channel)) ||
      (kind == kReadStatus && mReadError.load() != 0)) {
    if (size) *size = 0;
    _putlog(7, "VRD4::ReadSub--- err = %d\n", -1);
    return -1;
  }
  // A time-out below 1 leaves a deadline that has passed already.
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(timeout);
  int err = -1;

  if (kind == kReadData) {
    // Counted before the turn is taken: a full queue waits for this reader.
    channel->readers.fetch_add(1);
    std::unique_lock<std::mutex> reader(channel->readerLock);
    int sleep = 0;
    for (;;) {
      if (!channel->replyQueue->HasData()) {
        err = ReadRequestToThread(kReadData, channel, timeout);
        // The request may have brought messages the read side held back,
        // although the link has failed: they go out before the failure.
        if (err != 0 && !channel->replyQueue->HasData()) break;
      }
      if (channel->replyQueue->HasData()) {
        const int got = channel->replyQueue->Read(buf, size);
        if (got == 1 && control) *control = 1;
        err = got < 0 ? -1 : 0;
        break;
      }
      if (XGTimerIsFiredWithEnd(deadline)) {
        err = -1;
        break;
      }
      ZVSleepTimeIncrease(&sleep, kBackOffCapMs);
    }
    reader.unlock();
    channel->lastRead.store(XGTimerGetCurrent());
    channel->readers.fetch_sub(1);
  } else {
    if (control) *control = 1;
    err = 0;
    if (!buf) mStatusPosted.store(false);
    if (!mStatusPosted.load()) {
      err = ReadRequestToThread(kReadStatus, channel, timeout);
      if (err == 0) mStatusPosted.store(true);
    }
    if (err == 0) {
      std::lock_guard<std::mutex> status(mStatusLock);
      if (!buf) {
        *size = mStatusSize;
      } else if (*size >= mStatusSize) {
        std::memset(buf, 0, static_cast<size_t>(*size));
        std::memcpy(buf, mStatusReport, static_cast<size_t>(mStatusSize));
        *size = mStatusSize;
        mStatusPosted.store(false);
      } else {
        err = -1;
      }
    }
  }
  if (err != 0) *size = 0;   // nothing was read
  _putlog(7, "VRD4::ReadSub--- err = %d\n", err);
  return err;
}

// Posts a read request in the read thread's single slot and waits for it.
// The read lock is released while backing off, so the thread can complete
// the request that holds the slot.
int VRD4::ReadRequestToThread(uint8_t kind, _VRD4Channel* channel, int timeout) {
  _putlog(7, "VRD4::ReadRequestToThread+++\n");
  if (timeout < 1) timeout = kDefaultTimeoutMs;
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(timeout);
  int err = -1;
  bool posted = false;
  uint32_t seq = 0;
  int sleep = 0;
  uint32_t statusStart = 0;
  if (kind == kReadStatus) {
    std::lock_guard<std::mutex> status(mStatusLock);
    statusStart = mStatusCount;
  }

  mReadLock->Lock();
  while (!mReadThread->IsClosing() && mOpened.load()) {
    if (!posted) {
      mReadThread->Lock();
      if (mReadRequest.load() == kReadNone) {
        seq = mReadSeq.load() + 1;
        mReadSeq.store(seq);
        mReadChannel.store(channel);
        mReadRequest.store(kind);
        mReadThread->SignalOnlyWithSignalFlag();
        posted = true;
      }
      mReadThread->Unlock();
      if (!posted) {
        // Another request holds the slot, and the thread serving it may
        // have brought what this one waits for.
        if (ReadSatisfied(kind, channel, statusStart)) {
          err = 0;
          break;
        }
        if (XGTimerIsFiredWithEnd(deadline)) break;
        mReadLock->Unlock();
        ZVSleepTimeIncrease(&sleep, kBackOffCapMs);
        mReadLock->Lock();
        continue;
      }
    }
    if (!ReadStillPosted(seq)) {
      err = mOpened.load() ? mReadError.load() : -1;
      break;
    }
    if (XGTimerIsFiredWithEnd(deadline)) break;
    if (mReadLock->WaitOnly(0, kWaitSliceMs) == CThread::kFailed) break;
  }
  if (posted) {
    // Withdraws a request that the thread is still serving.
    mReadThread->Lock();
    if (ReadStillPosted(seq)) {
      mReadRequest.store(kReadNone);
      mReadChannel.store(nullptr);
    }
    mReadThread->Unlock();
  }
  mReadLock->Unlock();
  _putlog(7, "VRD4::ReadRequestToThread--- err = %d\n", err);
  return err;
}

bool VRD4::ReadStillPosted(uint32_t seq) const {
  return mReadRequest.load() != kReadNone && mReadSeq.load() == seq;
}

bool VRD4::ReadSatisfied(uint8_t kind, const _VRD4Channel* channel, uint32_t statusStart) {
  int32_t size = 0;
  return kind == kReadData ? channel->replyQueue->HasData() : StatusHeld(statusStart, &size);
}

// A report is held that is new since startCount was noted, or fresh.
bool VRD4::StatusHeld(uint32_t startCount, int32_t* size) {
  std::lock_guard<std::mutex> status(mStatusLock);
  *size = mStatusSize;
  const bool fresh = startCount != 0 && !XGTimerIsFiredWithStart(mStatusTime, kStatusFreshMs);
  return mStatusSize >= 1 && (mStatusCount != startCount || fresh);
}

// ---------------------------------------------------------------------------
// Reading: the read thread

void* VRD4::staticReadTask(void* engine) {
  static_cast<VRD4*>(engine)->ReadTask();
  return nullptr;
}

void VRD4::SetReadError(int err) {
  int32_t none = 0;
  mReadError.compare_exchange_strong(none, err);
}

void VRD4::ReadTask() {
  mReadThread->Start();
  DummyRead();
  while (!mReadThread->IsClosing()) {
    mReadThread->Lock();
    mReadThread->WaitOnlyWithSignalFlag(0);
    const uint8_t kind = mReadRequest.load();
    _VRD4Channel* channel = mReadChannel.load();
    const uint32_t seq = mReadSeq.load();
    mReadThread->Unlock();
    if (kind == kReadNone || mReadThread->IsClosing()) continue;

    // Once the link has failed a request makes no transfer (LMRead), so it
    // ends at once, after moving only packets held back before the failure.
    mReading.store(true);
    const int err = kind == kReadData ? ReadTask_Normal(channel, seq) : ReadTask_PrinterStatus(seq);
    mReading.store(false);
    if (err != 0) SetReadError(err);
    mReadLock->Lock();
    mReadThread->Lock();
    if (ReadStillPosted(seq)) {
      mReadRequest.store(kReadNone);
      mReadChannel.store(nullptr);
    }
    mReadThread->Unlock();
    mReadLock->SignalOnly(0);
    mReadLock->Unlock();
  }
  mReadThread->Stop();
}

int VRD4::ReadTask_Normal(_VRD4Channel* channel, uint32_t seq) {
  _putlog(7, "VRD4::ReadTask_Normal+++  channel->SID = %d\n", channel ? channel->socketID : -1);
  int err = channel ? 0 : -1;
  int sleep = 0;
  while (err == 0 && !mReadThread->IsClosing() && ReadStillPosted(seq) && !channel->replyQueue->HasData()) {
    const int got = ReadTask_Analyze();
    if (got < 0)
      err = -1;
    else if (got == 0)
      ZVSleepTimeIncrease(&sleep, kBackOffCapMs);
    else
      sleep = 0;
  }
  _putlog(7, "VRD4::ReadTask_Normal--- err = %d\n", err);
  return err;
}

int VRD4::ReadTask_PrinterStatus(uint32_t seq) {
  _putlog(7, "VRD4::ReadTask_PrinterStatus+++\n");
  uint32_t startCount;
  {
    std::lock_guard<std::mutex> status(mStatusLock);
    startCount = mStatusCount;
  }
  int err = 0;
  int sleep = 0;
  int32_t size = 0;
  while (!mReadThread->IsClosing() && ReadStillPosted(seq)) {
    const int got = ReadTask_Analyze();
    if (got < 0) {
      err = -1;
      break;
    }
    if (StatusHeld(startCount, &size)) break;
    if (got == 0)
      ZVSleepTimeIncrease(&sleep, kBackOffCapMs);
    else
      sleep = 0;
  }
  _putlog(7, "VRD4::ReadTask_PrinterStatus--- err = %d  mStatusSize = %d\n", err, size);
  return err;
}

// One bulk read after the partial packet kept from the last one, analysed.
// The count read, or -1. Packets held for a full queue are offered again
// instead, and no new read is made until they are taken: 0 while they wait.
// Meanwhile no transfer would tell that the device has gone, so it is asked
// now and then; and once the link has failed, held packets that find no
// room end the request.
int VRD4::ReadTask_Analyze() {
  if (mReadHeld) {
    const int kept = mReadKept;
    if (AnalyzeReadData(kept) != 0) return -1;
    if (mReadKept != kept) return 1;
    if (mReadError.load() != 0 || !HoldingDeviceIsPresent()) return -1;
    return 0;
  }
  const int room = kBufferSize - kWritePartSize - mReadKept;
  const int got = LMRead(mReadBuffer + mReadKept, std::min(room, kReadSize));
  if (got <= 0) return got;
  return AnalyzeReadData(mReadKept + got) == 0 ? got : -1;
}

// The presence check of a read side that holds back, at most every
// kPresenceCheckMs: a device found gone sets the read error.
bool VRD4::HoldingDeviceIsPresent() {
  if (!XGTimerIsFiredWithEnd(mPresenceCheckAt)) return true;
  mPresenceCheckAt = XGTimerGetTimeFromCurrent(kPresenceCheckMs);
  if (mAdapter->IsDevicePresent()) return true;
  _putlog(3, "VRD4::ReadTask_Analyze  the device has gone while the reads are held back\n");
  SetReadError(-1);
  return false;
}

// One bulk IN transfer; -1 (and the read error) when it failed. None is
// made once the link has failed.
int VRD4::LMRead(char* buf, int capacity) {
  if (!mOpened.load() || mReadError.load() != 0) return -1;
  long size = mAdapter->BulkInCapacity(capacity);
  if (mAdapter->Read(buf, &size) != kRNXPLXErr_Success) {
    SetReadError(-1);
    return -1;
  }
  return static_cast<int>(size);
}

// Takes every complete packet of the count bytes at the read buffer's front.
// A partial packet, or the packets from one whose queue is full, stay at the
// front for the next call. Bytes that are no packet end the walk and are
// dropped (a transfer that starts with anything else is offered to the
// status capture). A packet longer than the read area is skipped whole, and
// the message it belongs to is dropped.
int VRD4::AnalyzeReadData(int count) {
  int pos = 0;
  if (mReadSkip > 0) {
    pos = std::min(mReadSkip, count);
    mReadSkip -= pos;
  } else if (mReadKept == 0 && std::memcmp(mReadBuffer, kMagic, static_cast<size_t>(std::min(count, 4))) != 0) {
    AnalyzePrinterStatus(count);
    return 0;
  }
  int err = 0;
  mReadHeld = false;
  while (pos < count) {
    const char* p = mReadBuffer + pos;
    const int rest = count - pos;
    if (std::memcmp(p, kMagic, static_cast<size_t>(std::min(rest, 4))) != 0) {
      pos = count;
      break;
    }
    if (rest < kReplyHeaderSize) break;
    const uint32_t length = GetBE32(p + 6);
    if (length < static_cast<uint32_t>(kReplyHeaderSize) || length > static_cast<uint32_t>(kReadSize)) {
      _putlog(7, "VRD4::AnalyzeReadData  packet length %u dropped\n", length);
      if (length >= static_cast<uint32_t>(kReplyHeaderSize)) DropMessageOf(p, length);
      if (length < static_cast<uint32_t>(kReplyHeaderSize) || length > static_cast<uint32_t>(kMaxSkippedPacket)) {
        pos = count;
        break;
      }
      const int here = std::min(rest, static_cast<int>(length));
      mReadSkip = static_cast<int>(length) - here;
      pos += here;
      continue;
    }
    if (static_cast<int>(length) > rest) break;
    const int taken = TakePacket(p, static_cast<int>(length));
    if (taken < 0) {
      err = -1;
      break;
    }
    if (taken == kPacketHeld) {
      mReadHeld = true;
      break;
    }
    pos += static_cast<int>(length);
  }
  mReadKept = count - pos;
  if (mReadKept > 0 && pos > 0) std::memmove(mReadBuffer, mReadBuffer + pos, static_cast<size_t>(mReadKept));
  _putlog(7, "VRD4::AnalyzeReadData---  err = %d\n", err);
  return err;
}

// One complete packet to its channel's queue: 0 (taken, or dropped: a
// packet for a socket id that is not ours, or the rest of a message that
// lost a packet), kPacketHeld when the queue is full and its channel is
// read, -1 when it cannot be stored.
int VRD4::TakePacket(const char* p, int length) {
  const unsigned char sid = static_cast<unsigned char>(p[4]);
  _putlog(7, "VRD4::AnalyzeReadData  SID = 0x%02X\n", sid);
  _VRD4Channel* channel = SearchChannel(sid);
  if (!channel || !channel->replyQueue) return 0;
  const bool end = channel->row->endOfMessageAlways || (p[5] & 1) != 0;
  if (channel->dropUntilEnd) {
    channel->dropUntilEnd = !end;
    return 0;
  }
  if (channel->replyQueue->IsFull() && !MakeRoom(channel)) return kPacketHeld;
  return channel->replyQueue->Write(p + kReplyHeaderSize, length - kReplyHeaderSize, end);
}

// A reader is inside a read of the channel, or left one a short time ago.
bool VRD4::ChannelIsRead(const _VRD4Channel* channel) {
  if (channel->readers.load() > 0) return true;
  const XGTimerTime last = channel->lastRead.load();
  return last != 0 && !XGTimerIsFiredWithStart(last, kReaderGoneMs);
}

// A full queue of a channel that nobody reads loses its oldest message; a
// read one keeps it (false). Dropping is the reader's part of the queue, so
// it is done holding the readers' turn.
bool VRD4::MakeRoom(_VRD4Channel* channel) {
  if (ChannelIsRead(channel) || !channel->readerLock.try_lock()) return false;
  const bool dropped = !ChannelIsRead(channel) && channel->replyQueue->DropOldest();
  channel->readerLock.unlock();
  if (dropped)
    _putlog(6, "VRD4::AnalyzeReadData  SID = 0x%02X  queue full and not read: oldest message dropped\n",
            static_cast<unsigned>(channel->socketID));
  return dropped;
}

// A packet of the channel that cannot be taken: the message it belongs to
// has a hole, so its part already queued and its remaining packets go too.
void VRD4::DropMessageOf(const char* p, uint32_t length) {
  const unsigned char sid = static_cast<unsigned char>(p[4]);
  _VRD4Channel* channel = SearchChannel(sid);
  if (!channel || !channel->replyQueue) return;
  _putlog(6, "VRD4::AnalyzeReadData  SID = 0x%02X  packet of %u bytes too long: its message is dropped\n",
          static_cast<unsigned>(sid), length);
  channel->replyQueue->DiscardPartial();
  channel->dropUntilEnd = !(channel->row->endOfMessageAlways || (p[5] & 1) != 0);
}

void VRD4::AnalyzePrinterStatus(int count) {
  if (count < kStatusHeaderSize + 3 || std::memcmp(mReadBuffer, kStatusHeader, kStatusHeaderSize) != 0) return;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(mReadBuffer);
  const int size = (u[10] | (u[11] << 8)) + 12;
  if (size > kStatusReportMax || size > count) return;
  std::lock_guard<std::mutex> status(mStatusLock);
  std::memcpy(mStatusReport, mReadBuffer, static_cast<size_t>(size));
  mStatusSize = size;
  mStatusTime = XGTimerGetCurrent();
  if (++mStatusCount == 0) mStatusCount = 1;
}

// Discards what the device had queued before the engine opened, keeping
// status reports.
void VRD4::DummyRead() {
  for (;;) {
    const int got = LMRead(mReadBuffer, kReadSize);
    if (got <= 0 || mReadThread->IsClosing()) break;
    AnalyzePrinterStatus(got);
    SleepMs(kDummyReadPauseMs);
  }
}
