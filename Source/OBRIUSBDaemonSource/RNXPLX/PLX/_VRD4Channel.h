// One channel of the VRD4 packet variant. Channels are fixed by a table; the
// engine builds one element per row. The channel's queue is filled by the
// engine's read thread and read by the channel's caller.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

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
  // The last write on this channel timed out while its data were still with
  // the write thread; the channel's next write waits for it.
  std::atomic<bool> flushPending{false};
};
