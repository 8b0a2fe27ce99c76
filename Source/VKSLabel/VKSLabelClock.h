// The label layer's clock and pauses: its exchange time-outs, its polling
// pauses and its retries all go through here. By default the monotonic clock
// and real sleeps; a fuzzer or test may install a virtual clock, whose
// sleeps only move its time on, so time-outs pass without waiting.
#pragma once
#include "Primitives/XGTimer.h"

struct VKSLabelClock {
  XGTimerTime (*now)();
  void (*sleepMs)(int ms);
};

// Installs `clock` for the whole process (null: the real one again). Install
// it before any label engine runs.
void VKSLabelSetClock(const VKSLabelClock* clock);
XGTimerTime VKSLabelNow();
void VKSLabelSleep(int ms);
