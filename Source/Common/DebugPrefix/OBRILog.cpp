#include "DebugPrefix/OBRILog.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

OBRILog s_log;

namespace {

constexpr size_t kMessageSize = 4096;  // 4095 characters and the zero byte

bool s_logInitialised = false;  // the console flag has been set once

void DefaultSyslogSink(int priority, const char* line) {
  syslog(priority, "%s", line);
}

std::atomic<OBRISyslogSink> s_syslogSink{&DefaultSyslogSink};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Control characters other than white space go; printable ASCII, tabs, line
// feeds, carriage returns and bytes 0x80-0xFF (UTF-8) stay.
bool KeepByte(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x20 && c != 0x7F);
}

// Cleans the `size` bytes of `in` into `out` (at least `size` + 1 bytes);
// zero bytes among them go like any other control character. An escape that opens "[Nm" or "[NNm" takes the
// whole colour sequence with it; any other escape goes alone.
void CleanText(const char* in, size_t size, char* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  size_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = p[i];
    if (KeepByte(c)) {
      out[n++] = static_cast<char>(c);
      continue;
    }
    if (c != 0x1B || i + 3 >= size || p[i + 1] != '[' || !IsDigit(p[i + 2])) continue;
    if (p[i + 3] == 'm')
      i += 3;
    else if (i + 4 < size && IsDigit(p[i + 3]) && p[i + 4] == 'm')
      i += 4;
  }
  out[n] = '\0';
}

unsigned long ThreadTag() {
  return static_cast<unsigned long>(pthread_self()) & 0xFFFFFFUL;
}

}  // namespace

OBRISyslogSink OBRISetSyslogSink(OBRISyslogSink sink) {
  return s_syslogSink.exchange(sink ? sink : &DefaultSyslogSink);
}

void OBRILog::InitLog(int level, bool console) {
  if (!s_logInitialised) {
    s_logInitialised = true;
    mConsole = console;
  }
  mLevel = level;
}

char* OBRILog::FormatTimeString(char* out, int hour, int min, int sec, long nsec) {
  std::snprintf(out, 1024, "%02d:%02d:%02d.%03d", hour, min, sec,
                static_cast<int>(nsec / 1000000));
  return out;
}

char* OBRILog::GetCurrentTimeString(char* out) {
  struct timespec ts = {0, 0};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  std::memset(&local, 0, sizeof local);
  localtime_r(&ts.tv_sec, &local);
  return FormatTimeString(out, local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec);
}

void OBRILog::PutLogV(int level, const char* format, va_list args) {
  if (format == nullptr || level > mLevel) return;

  // Only the formatted text is cleaned: a line costs its length, not the
  // buffer's (the daemon at level 7 writes many short lines).
  char message[kMessageSize];
  const int formatted = std::vsnprintf(message, sizeof message, format, args);
  if (formatted < 0) message[0] = '\0';
  const size_t length = formatted < 0 ? 0 : std::min(static_cast<size_t>(formatted), kMessageSize - 1);

  char cleaned[kMessageSize + 1];
  CleanText(message, length, cleaned);

  unsigned pid = static_cast<unsigned>(getpid());
  unsigned long tid = ThreadTag();

  // 4095 bytes of text plus the pid/thread prefix.
  char line[kMessageSize + 64];
  std::snprintf(line, sizeof line, "%06u:%06lX:  %s", pid, tid, cleaned);
  s_syslogSink.load()(level, line);

  if (mConsole) {
    char now[1024];
    GetCurrentTimeString(now);
    std::printf("%s %06u:%06lX:  %s\r\n", now, pid, tid, mConsoleRaw ? message : cleaned);
  }
}

void setlog(int level, bool console) {
  s_log.InitLog(level, console);
}

void _putlog(int level, const char* format, ...) {
  if (format == nullptr) return;
  try {
    va_list args;
    va_start(args, format);
    s_log.PutLogV(level, format, args);
    va_end(args);
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

int existDebugModeFile() {
  FILE* f = std::fopen(OBRI_DEBUG_MODE_FILE, "r");
  if (f == nullptr) return 0;
  std::fclose(f);
  return 1;
}
