/*
 * Sends the label layer's time reads and pauses to an installed clock when one is set, otherwise
 * to the monotonic timer and usleep.
 */
#include "VKSLabel/VKSLabelClock.h"

#include <unistd.h>

namespace {
const VKSLabelClock* gClock = nullptr;
}  // namespace

void VKSLabelSetClock(const VKSLabelClock* clock) { gClock = clock; }

XGTimerTime VKSLabelNow() { return gClock ? gClock->now() : XGTimerGetCurrent(); }

void VKSLabelSleep(int ms) {
  if (gClock) gClock->sleepMs(ms);
  else usleep(static_cast<useconds_t>(ms) * 1000);
}
