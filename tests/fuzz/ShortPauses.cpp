// The packet engines pause between tries and back off while a device is
// quiet, up to half a second at a time (a failed Init is tried again after
// 500 ms). Those pauses are about time, not about the device's bytes: in the
// packet fuzzers every pause of the process is cut to at most 50
// microseconds, so an input that makes an engine retry costs about as much
// as one that does not. Time-outs still run on the clock.
#include <time.h>
#include <unistd.h>

extern "C" int usleep(useconds_t microseconds) {
  constexpr useconds_t kLongestPause = 50;
  const useconds_t pause = microseconds < kLongestPause ? microseconds : kLongestPause;
  struct timespec wait = {0, static_cast<long>(pause) * 1000};
  return nanosleep(&wait, nullptr);
}
