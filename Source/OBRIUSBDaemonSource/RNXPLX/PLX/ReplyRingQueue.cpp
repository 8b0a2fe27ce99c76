/*
 * Builds the 16-slot ring as a circular list of slots, each holding a linked list of fragments.
 * The writer appends to the write slot and moves on at the end of a message. The reader drains the
 * read slot and moves past it. One slot always stays unused, so equal positions mean empty and
 * write->next == read means full. Each fragment is one LocalAlloc block with its bytes right after
 * the 16-byte header.
 */
#include "RNXPLX/PLX/ReplyRingQueue.h"

#include <cstring>

#include "Primitives/LocalAlloc.h"

ReplyRingQueue::ReplyRingQueue() { Init(); }

ReplyRingQueue::~ReplyRingQueue() { Clear(); }

void ReplyRingQueue::Init() {
  for (int i = 0; i < kSlotCount; ++i) {
    // Slot i links to i + 1, and the last slot links back to slot 0.
    mRing[i].next = &mRing[(i + 1) % kSlotCount];
    mRing[i].list = nullptr;
  }
  mWriteSlot.store(&mRing[0], std::memory_order_release);
  mReadSlot.store(&mRing[0], std::memory_order_release);
}

void ReplyRingQueue::FreeList(_ReplyDataList* list) {
  while (list) {
    _ReplyDataList* next = list->next;
    LocalFree(list);
    list = next;
  }
}

void ReplyRingQueue::Clear() {
  mWriteSlot.store(&mRing[0], std::memory_order_release);
  mReadSlot.store(&mRing[0], std::memory_order_release);
  for (int i = 0; i < kSlotCount; ++i) {
    FreeList(mRing[i].list);
    mRing[i].list = nullptr;
  }
}

// Writer side: touches only the write slot's list, then publishes the move.
int ReplyRingQueue::Write(const void* data, int size, bool endOfMessage) {
  if (!data) return -1;
  RingSlot* slot = mWriteSlot.load(std::memory_order_relaxed);
  // Example: with the write slot at 15 and the read slot at 0, slot 15's next is 0, so slots 0 to
  // 14 hold 15 waiting messages.
  if (slot->next == mReadSlot.load(std::memory_order_acquire)) return -1;  // 15 waiting
  // A negative size stores an empty fragment that keeps the negative count. Readers count it as 0
  // bytes.
  const unsigned int bytes = size > 0 ? static_cast<unsigned int>(size) : 0;
  auto* fragment = static_cast<_ReplyDataList*>(LocalAlloc(0, bytes + 16));
  if (!fragment) return -1;
  fragment->next = nullptr;
  fragment->size = size;
  if (size > 0) std::memcpy(fragment->Bytes(), data, bytes);
  _ReplyDataList** tail = &slot->list;
  while (*tail) tail = &(*tail)->next;
  *tail = fragment;
  if (endOfMessage) {
    // The next slot is free (not the read slot), so its list is the writer's.
    slot->next->list = nullptr;
    mWriteSlot.store(slot->next, std::memory_order_release);
  }
  return 0;
}

// Reader side: touches only the read slot's list, then publishes the move.
int ReplyRingQueue::Read(char* buf, int* size) {
  // Without data the read slot is the write slot, whose list still belongs to the writer.
  if (!size || !HasData()) return -1;
  RingSlot* slot = mReadSlot.load(std::memory_order_relaxed);
  if (!slot->list) {
    *size = 0;
    return -1;
  }
  int count = 0;
  // A peek sums the fragment sizes without removing any. Example: fragments of 10 and 5 give 15.
  if (*size <= 0) {
    for (_ReplyDataList* f = slot->list; f; f = f->next) count += f->size > 0 ? f->size : 0;
    *size = count;
    return 0;
  }
  int room = *size;
  while (slot->list) {
    _ReplyDataList* f = slot->list;
    const int have = f->size > 0 ? f->size : 0;
    // Example: with room 12 and fragments of 10 and 5, the first is copied whole and freed,
    // leaving room 2. Two bytes of the second are copied, its last 3 move to its front, and the
    // call returns 0.
    if (have <= room) {
      if (have > 0) std::memcpy(buf + count, f->Bytes(), static_cast<size_t>(have));
      count += have;
      room -= have;
      slot->list = f->next;
      LocalFree(f);
      continue;
    }
    std::memcpy(buf + count, f->Bytes(), static_cast<size_t>(room));
    std::memmove(f->Bytes(), f->Bytes() + room, static_cast<size_t>(have - room));
    f->size = have - room;
    count += room;
    room = 0;
    break;
  }
  *size = count;
  // Part of the message remains, so the read position stays and the next call continues it.
  if (slot->list) return 0;
  mReadSlot.store(slot->next, std::memory_order_release);
  return 1;
}

// Reader side, as Read.
bool ReplyRingQueue::DropOldest() {
  if (!HasData()) return false;
  RingSlot* slot = mReadSlot.load(std::memory_order_relaxed);
  FreeList(slot->list);
  slot->list = nullptr;
  mReadSlot.store(slot->next, std::memory_order_release);
  return true;
}

// Writer side, as Write: the write slot's list is the writer's own.
void ReplyRingQueue::DiscardPartial() {
  // The position does not move, so the next fragment starts a fresh message in the same slot.
  RingSlot* slot = mWriteSlot.load(std::memory_order_relaxed);
  FreeList(slot->list);
  slot->list = nullptr;
}

bool ReplyRingQueue::IsFull() const {
  return mWriteSlot.load(std::memory_order_acquire)->next == mReadSlot.load(std::memory_order_acquire);
}

bool ReplyRingQueue::HasData() const {
  return mReadSlot.load(std::memory_order_acquire) != mWriteSlot.load(std::memory_order_acquire);
}

bool ReplyRingQueue::IsPendingFlush() const {
  // True while fragments of an unfinished message wait in the write slot.
  return mWriteSlot.load(std::memory_order_acquire)->list != nullptr;
}

bool ReplyRingQueue::IsEmpty() const { return !HasData() && !IsPendingFlush(); }
