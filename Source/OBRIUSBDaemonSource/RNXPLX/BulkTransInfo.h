// One direction of bulk traffic of an access object: its transfer, allocated
// once, and what the transferring thread and a cancelling thread share.
#pragma once
#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "RNXPLX/LibusbOwners.h"

struct BulkTransInfo {
  LibusbTransferPtr mTransfer;
  libusb_transfer_cb_fn mCallBack = nullptr;
  int mDone = 0;                 // set by the callback; read and written atomically
  uint32_t mCancelled = 0;       // the last transfer ended as cancelled; atomic access

  std::mutex mDirectionLock;     // one transfer of this direction at a time
  std::mutex mStateLock;         // guards mInFlight, and submit against cancel
  std::condition_variable mEnded;
  bool mInFlight = false;        // submitted and not yet seen to end by its thread
};
