// One channel of the VRD4 packet variant. Channels are fixed by a table; the
// engine builds one element per row. The channel's queue is filled by the
// engine's read thread and read by the channel's caller.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Primitives/XGTimer.h"
#include "RNXPLX/PLX/ReplyRingQueue.h"

// A row of gVRD4ChannelTable; the table ends at the row whose socket id is
// negative.
struct _VRD4ChannelTableRow {
  int32_t socketID;
  const char* serviceName;
  bool endOfMessageAlways;   // every received packet ends a message
};

extern const _VRD4ChannelTableRow gVRD4ChannelTable[];

struct _VRD4Channel {
  _VRD4Channel* next = nullptr;
  int32_t socketID = 0;
  ReplyRingQueue* replyQueue = nullptr;          // owned
  const _VRD4ChannelTableRow* row = nullptr;
  // Readers of one channel take turns: the queue has room for one reader.
  std::mutex readerLock;
  // Callers inside a read of this channel, and when the last one left (0:
  // none since Open). A full queue of a channel that is read holds the
  // device's data back; one that nobody reads loses its oldest message.
  std::atomic<int> readers{0};
  std::atomic<XGTimerTime> lastRead{0};
  // Read thread only: a packet of the message arriving was lost, so the rest
  // of that message is dropped up to its end.
  bool dropUntilEnd = false;
};
