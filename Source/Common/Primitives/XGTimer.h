// Millisecond time values for deadlines and elapsed times.
//
// The values come from the monotonic clock, so stepping the wall clock
// neither stretches nor fires a pending deadline. They are only compared
// with each other; they are not times of day.
//
// Idiom: end = XGTimerGetTimeFromCurrent(ms) once, then repeat the work until
// XGTimerIsFiredWithEnd(end); XGTimerRemainTimeUntilFired(end) gives the rest.
#pragma once
#include <cstdint>

typedef int64_t XGTimerTime;  // milliseconds

// The current time; 0 when the clock cannot be read.
XGTimerTime XGTimerGetCurrent();
// A deadline `ms` from now (a negative `ms` gives a time already past).
XGTimerTime XGTimerGetTimeFromCurrent(int ms);
// Milliseconds left until `end`, never negative.
XGTimerTime XGTimerRemainTimeUntilFired(XGTimerTime end);
// True when `end` is not later than now.
bool XGTimerIsFiredWithEnd(XGTimerTime end);
// Milliseconds since `start`, never negative.
XGTimerTime XGTimerElapseTimeFromStart(XGTimerTime start);
// True when at least `ms` have passed since `start`.
bool XGTimerIsFiredWithStart(XGTimerTime start, int ms);
