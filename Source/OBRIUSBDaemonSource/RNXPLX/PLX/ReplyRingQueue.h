// The messages a packet engine has received on one channel, waiting for the
// channel's reader. Packets arrive as fragments; a fragment with the
// end-of-message flag completes a message. 16 slots, so at most 15 complete
// messages wait.
//
// One writer (the engine's I/O thread) and one reader (the channel's caller)
// may work at once without a lock: each moves only its own position, and
// publishes it after the slot's list is complete. Init and Clear need both
// sides quiet.
#pragma once
#include <atomic>
#include <cstdint>

// One received fragment: one LocalAlloc block of its size plus 16 bytes.
struct _ReplyDataList {
  _ReplyDataList* next;
  int32_t size;
  // the fragment's bytes follow the record
  unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

class ReplyRingQueue {
 public:
  static constexpr int kSlotCount = 16;

  ReplyRingQueue();
  virtual ~ReplyRingQueue();
  ReplyRingQueue(const ReplyRingQueue&) = delete;
  ReplyRingQueue& operator=(const ReplyRingQueue&) = delete;

  // Links the ring on fresh memory; frees nothing.
  void Init();
  // Frees every fragment and starts again at the first slot.
  void Clear();
  // Appends one fragment; endOfMessage completes the message. 0, or -1 for a
  // null pointer, a full ring or no memory (nothing stored).
  int Write(const void* data, int size, bool endOfMessage);
  // The oldest complete message, or as much of it as fits in *size bytes.
  // *size 0 or less: a peek, *size gets the message's size. 1 when the
  // message has been handed out completely, 0 when part of it remains (or on
  // a peek), -1 when no complete message waits (*size untouched).
  int Read(char* buf, int* size);
  // Reader side: frees the oldest complete message unread. false when none waits.
  bool DropOldest();
  // Writer side: frees the fragments of the message still arriving, so that
  // a message that lost part of its data is never completed.
  void DiscardPartial();
  bool HasData() const;
  // The ring holds 15 complete messages: Write refuses until one is taken.
  bool IsFull() const;
  bool IsPendingFlush() const;
  bool IsEmpty() const;

 private:
  struct RingSlot {
    RingSlot* next;
    _ReplyDataList* list;
  };

  static void FreeList(_ReplyDataList* list);

  std::atomic<RingSlot*> mWriteSlot;
  std::atomic<RingSlot*> mReadSlot;
  RingSlot mRing[kSlotCount];
};
