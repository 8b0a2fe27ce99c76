// The maker's VRD4 packet variant on one opened USB printer interface.
//
// No transactions, no credits: channels come from a fixed table, every packet
// towards the device carries a 14-byte header and every packet back a 10-byte
// one. The first write after Open is preceded by the entry sequence and the
// DDS fill. Printer status arrives as unsolicited "@BDC ST2\r\n" reports,
// which the read side captures.
//
// A write thread and a read thread do all USB traffic. Each has a single
// request slot: a caller posts its request under the thread's lock and waits
// for completion on a one-slot CThread of its own direction. A reader whose
// message arrives while another request holds the read slot takes it at
// once. The first failure of each direction is sticky until the next Open;
// messages that arrived whole before a read failure are still handed out.
//
// There is no credit: when a channel's queue is full, the read side stops
// taking from the device while the channel is read (a reader inside, or one
// within kReaderGoneMs), and otherwise drops that channel's oldest message.
// While it holds back it checks now and then that the device is still there.
// A message that lost a packet is dropped whole, never handed out with a hole.
//
// Results: 0 success, 1 time-out where stated, -1 failure.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Primitives/XGTimer.h"
#include "RNXPLX/PLX/XPLXLM.h"
#include "RNXPLX/PLX/CallerScope.h"
#include "RNXPLX/PLX/_VRD4Channel.h"

class CThread;
class XThread;

class VRD4 {
 public:
  static constexpr int kHeaderSize = 14;          // towards the device
  static constexpr int kReplyHeaderSize = 10;     // from the device
  static constexpr int kWritePartSize = 16384;    // one packet being written
  static constexpr int kWritePayload = kWritePartSize - kHeaderSize;   // 16370
  static constexpr int kReadSize = 8192;          // one bulk read; also the largest packet from the device
  static constexpr int kReadPayload = kReadSize - kReplyHeaderSize;    // 8182
  // The packet being written, then the read area: room for a partial packet
  // kept at its front and a whole read after it, so a read is never cut to
  // nothing by rounding down to whole endpoint packets.
  static constexpr int kBufferSize = kWritePartSize + 2 * kReadSize;
  static constexpr int kDefaultTimeoutMs = 10000;
  static constexpr int kWaitSliceMs = 100;
  static constexpr int kBackOffCapMs = 100;
  static constexpr int kStatusReportMax = 256;
  static constexpr int kStatusFreshMs = 1100;
  static constexpr int kCloseTries = 50;
  static constexpr int kCloseStepMs = 50;
  // How long a timed-out write waits for the outcome of the packet it cancelled.
  static constexpr int kCancelWaitMs = 5000;
  // A channel whose last reader left longer ago than this is not read.
  static constexpr int kReaderGoneMs = 10000;
  // While the read side holds back it makes no transfer: it asks this often
  // whether the device is still there, so that waiting readers learn of an
  // unplug within a second.
  static constexpr int kPresenceCheckMs = 500;
  // A packet longer than the read area is skipped whole up to the size of
  // the host's own packets; a longer length is taken for noise.
  static constexpr int kMaxSkippedPacket = kWritePartSize;

  // TakePacket: the packet waits for room in its channel's queue.
  static constexpr int kPacketHeld = 1;

  // Read request kinds.
  enum : uint8_t { kReadNone = 0, kReadData = 1, kReadStatus = 2 };

  explicit VRD4(XPLXLM* adapter);
  virtual ~VRD4();
  VRD4(const VRD4&) = delete;
  VRD4& operator=(const VRD4&) = delete;

  // Starts the write thread and, unless writeOnly, the read thread.
  virtual int Open(bool writeOnly);
  // Stops the threads; callers still waiting get -1. Always 0.
  virtual int Close();
  virtual int Abort(bool, bool, bool);
  // Sends data (a null pointer with *size 0: one empty packet) as packets on
  // the channel; control goes on the last one. *size out: the bytes the
  // device took. A write whose time-out passes with bytes unsent gives 1 and
  // counts only the packets the device took; the rest is not sent. A packet
  // in flight at the time-out is cancelled and its outcome waited for; when
  // that stays unknown the write gives -1 with the packets known taken, and
  // later writes fail until the next Open.
  virtual int Write(_VRD4Channel* channel, const char* data, int* size, char control, int timeout);
  // The channel's next received message, or a piece of it; *control 1 when
  // the message has been handed out completely. Null buf with *size 0: the
  // size of the next message. A failed read leaves *size 0. After a read
  // failure the messages received whole go out first, then -1.
  virtual int Read(_VRD4Channel* channel, char* buf, int* size, char* control, int timeout);
  // The latest printer status report; null buf with *size 0: its size.
  // *size 0 on failure, as for Read.
  virtual int Status(_VRD4Channel* channel, char* buf, int* size, char* control, int timeout);
  virtual int GetPacketSize(_VRD4Channel* channel, int* writeSize, int* readSize);
  // The channel whose service name equals name, ignoring case.
  virtual int GetVRD4Channel(const char* name, _VRD4Channel** channel);
  // Handles come from callers: only the engine's own list elements are channels.
  bool IsOwnChannel(const _VRD4Channel* channel) const;
  virtual void RequestResetAtClose();
  virtual int WriteSub(_VRD4Channel* channel, const char* data, int* size, char control, int timeout);
  // Waits until the write thread has no write (a packet of a write whose
  // caller timed out may still be going out); 1 when the time-out passes.
  virtual int Flush(int timeout);

  static void* staticWriteTask(void* engine);
  static void* staticReadTask(void* engine);

 private:
  void InitParameter();
  void ReleaseChannelList();
  _VRD4Channel* SearchChannel(int socketID) const;

  // Write side.
  void WriteTask();
  int WriteTask1Time();
  int WriteVRD4Entry();
  int LMWrite(const char* data, int count, long* moved = nullptr);
  int SendPacket(const char* packet, int32_t payload, bool last);
  int CancelTimedOutWrite();

  // Read side.
  int ReadSub(uint8_t kind, _VRD4Channel* channel, char* buf, int* size, char* control, int timeout);
  int ReadRequestToThread(uint8_t kind, _VRD4Channel* channel, int timeout);
  bool ReadStillPosted(uint32_t seq) const;
  // What a read request waits for is already there.
  bool ReadSatisfied(uint8_t kind, const _VRD4Channel* channel, uint32_t statusStart);
  bool StatusHeld(uint32_t startCount, int32_t* size);
  void ReadTask();
  int ReadTask_Normal(_VRD4Channel* channel, uint32_t seq);
  int ReadTask_PrinterStatus(uint32_t seq);
  int ReadTask_Analyze();
  bool HoldingDeviceIsPresent();
  int LMRead(char* buf, int capacity);
  int AnalyzeReadData(int count);
  int TakePacket(const char* p, int length);
  bool MakeRoom(_VRD4Channel* channel);
  static bool ChannelIsRead(const _VRD4Channel* channel);
  void DropMessageOf(const char* p, uint32_t length);
  void AnalyzePrinterStatus(int count);
  void DummyRead();
  void SetReadError(int err);

  XPLXLM* mAdapter;
  _VRD4Channel* mChannelList = nullptr;
  char* mBuffer = nullptr;
  char* mReadBuffer = nullptr;
  int32_t mReadKept = 0;         // bytes kept at the read buffer's front: a partial packet, or held packets
  bool mReadHeld = false;        // the kept bytes start with a packet for a full queue
  int32_t mReadSkip = 0;         // bytes of a dropped packet still to come
  XGTimerTime mPresenceCheckAt = 0;   // read thread only: the next presence check while holding back

  XThread* mWriteThread = nullptr;
  CThread* mWriteLock = nullptr;
  std::atomic<bool> mWritePending{false};
  // The write request; handed over and progressed under mWriteLock. The
  // caller's data are read, and sent packets counted, only while it stands.
  _VRD4Channel* mWriteChannel = nullptr;
  const char* mWriteData = nullptr;
  int32_t mWriteCount = 0;
  int32_t mWriteDone = 0;        // bytes whose transfer has ended well
  bool mWriteAllSent = false;    // the last packet's transfer has ended well
  bool mWriteStands = false;     // the caller still waits for the request
  bool mWriteCancelled = false;  // its deadline passed: no further packet starts
  bool mWriteInFlight = false;   // a packet of it is being transferred
  char mWriteControl = 0;
  std::atomic<int32_t> mWriteError{0};

  XThread* mReadThread = nullptr;
  CThread* mReadLock = nullptr;
  std::atomic<uint8_t> mReadRequest{kReadNone};
  std::atomic<_VRD4Channel*> mReadChannel{nullptr};
  std::atomic<uint32_t> mReadSeq{0};   // identifies the posting, so a late completion never ends a newer one
  std::atomic<int32_t> mReadError{0};

  bool mReady = false;
  std::atomic<bool> mOpened{false};
  std::atomic<bool> mResetAtClose{false};
  std::atomic<bool> mWriting{false};
  std::atomic<bool> mReading{false};
  bool mEntryWritten = false;          // write thread only
  std::atomic<bool> mStatusPosted{false};

  // The last captured status report; written by the read thread, copied out
  // by callers.
  mutable std::mutex mStatusLock;
  XGTimerTime mStatusTime = 0;
  uint32_t mStatusCount = 0;
  int32_t mStatusSize = 0;
  char mStatusReport[kStatusReportMax] = {};

  std::atomic<int> mCallers{0};
};
