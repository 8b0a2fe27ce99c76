/*
 * Turns the monotonic clock into milliseconds and works out deadlines and elapsed times from it,
 * with differences clamped at zero.
 */
#include "Primitives/XGTimer.h"

#include <ctime>

XGTimerTime XGTimerGetCurrent() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  // Example: 12 s and 345678901 ns give 12345 ms; the nanoseconds are cut off, not rounded.
  return static_cast<XGTimerTime>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

XGTimerTime XGTimerGetTimeFromCurrent(int ms) {
  return XGTimerGetCurrent() + ms;
}

XGTimerTime XGTimerRemainTimeUntilFired(XGTimerTime end) {
  XGTimerTime rest = end - XGTimerGetCurrent();
  return rest < 0 ? 0 : rest;
}

bool XGTimerIsFiredWithEnd(XGTimerTime end) {
  return XGTimerRemainTimeUntilFired(end) == 0;
}

XGTimerTime XGTimerElapseTimeFromStart(XGTimerTime start) {
  XGTimerTime elapsed = XGTimerGetCurrent() - start;
  return elapsed < 0 ? 0 : elapsed;
}

bool XGTimerIsFiredWithStart(XGTimerTime start, int ms) {
  return XGTimerElapseTimeFromStart(start) >= ms;
}
