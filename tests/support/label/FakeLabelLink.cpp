/*
 * Each static callback recovers the link from its owner pointer and forwards the transfer to the
 * printer model. One-shot failures armed by FailNextWrite or FailNextRead apply first, and a write
 * hook runs afterwards. The lock guards only these settings, and the printer is called outside it.
 */
#include "FakeLabelLink.h"

bool FakeLabelLink::WriteCallback(void* owner, const unsigned char* data, uint32_t size,
                                  uint32_t* done, int32_t) {
  FakeLabelLink* self = static_cast<FakeLabelLink*>(owner);
  bool fail = false;
  uint32_t pass = size;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(self->mLock);
    if (self->mFailMatch && self->mFailMatch(data, size)) {
      fail = true;
      pass = self->mFailPass < size ? self->mFailPass : size;
      // Clearing the match makes the failure one-shot. Example: passBytes 10 on a 64-byte write
      // delivers 10 bytes, reports done 10 and returns false.
      self->mFailMatch = nullptr;
    }
    hook = self->mAfterWrite;
  }
  if (pass > 0) self->mPrinter.Receive(data, pass);
  *done = pass;
  // The hook runs outside mLock, so it may arm the next failure or change the hook without
  // deadlocking.
  if (hook) hook();
  return !fail;
}

bool FakeLabelLink::ReadCallback(void* owner, unsigned char* buffer, uint32_t size,
                                 uint32_t* done, int32_t) {
  FakeLabelLink* self = static_cast<FakeLabelLink*>(owner);
  {
    std::lock_guard<std::mutex> l(self->mLock);
    if (self->mFailRead) {
      self->mFailRead = false;
      *done = 0;
      // A failed read takes no reply bytes from the printer; they stay for the next read.
      return false;
    }
  }
  *done = static_cast<uint32_t>(self->mPrinter.Send(buffer, size));
  return true;
}

void FakeLabelLink::FailNextWrite(WriteMatch match, uint32_t passBytes) {
  std::lock_guard<std::mutex> l(mLock);
  mFailMatch = std::move(match);
  mFailPass = passBytes;
}

void FakeLabelLink::FailNextRead() {
  std::lock_guard<std::mutex> l(mLock);
  mFailRead = true;
}

void FakeLabelLink::SetAfterWrite(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(mLock);
  mAfterWrite = std::move(hook);
}
