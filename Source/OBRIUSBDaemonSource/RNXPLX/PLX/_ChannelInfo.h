// One channel of the IEEE 1284.4 engine; the transport channel (socket 0)
// uses the same record. Values that the worker and the callers read across
// threads without the channel's lock are atomic; the rest is either worker
// only or handed over through the channel's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Primitives/CThread.h"
#include "Primitives/XGTimer.h"
#include "RNXPLX/PLX/ReplyRingQueue.h"

// Data channels: closed, socket id being asked for, channel being opened, open.
// The transport channel (link state) uses 0, 3 and 4 (closing).
enum : uint8_t {
  kOpenState_Closed = 0,
  kOpenState_Reserve = 1,
  kOpenState_DoOpen = 2,
  kOpenState_Opened = 3,
  kOpenState_Closing = 4,
};

// Work posted for the worker.
enum : uint8_t {
  kRequest_None = 0,
  kRequest_Open = 1,
  kRequest_Close = 2,
  kRequest_Write = 3,
  kRequest_Read = 4,
};

struct _ChannelInfo {
  static constexpr int kServiceNameMax = 40;

  _ChannelInfo* next = nullptr;                 // ring order; the transport channel is not in the ring
  std::atomic<_ChannelInfo*> self{nullptr};     // the record itself while a caller holds the channel
  std::atomic<uint8_t> sid{0};                  // PSID and SSID; 0 none
  uint16_t P2SCredit = 0;                       // packets the host may still send
  uint16_t S2PCredit = 0;                       // packets granted to the device, not yet received
  uint16_t initCredit = 0;
  uint16_t P2SPacketSize = 0;                   // header included
  uint16_t S2PPacketSize = 0;
  std::atomic<uint8_t> state{kOpenState_Closed};
  std::atomic<bool> busy{false};                // a caller is inside an operation
  std::atomic<uint8_t> request{kRequest_None};
  std::atomic<uint32_t> requestSeq{0};          // which posting `request` belongs to
  std::atomic<int32_t> result{0};
  std::atomic<int32_t> replyResult{0};          // -1 after a refusing reply
  CThread* lock = nullptr;                      // owned; slot 0 carries the completion
  // Held by a caller for its whole operation. `lock` is released while the
  // caller waits for the worker, so without this a second caller of the
  // same channel could post over the first one's request.
  std::mutex operationLock;
  XGTimerTime deadline = 0;
  int32_t sleepTime = 0;                        // credit-request back-off
  uint16_t creditRequestsDue = 0;               // CreditRequests sent whose replies are still due (worker only)
  bool eomEveryPacket = false;
  bool forceRecvEOM = false;
  uint16_t reqP2SPacketSize = 0;
  uint16_t reqS2PPacketSize = 0;
  ReplyRingQueue replyQueue;
  const char* writeData = nullptr;
  int32_t writeRemain = 0;
  bool writeEOM = false;
  char serviceName[kServiceNameMax + 1] = {};
};
