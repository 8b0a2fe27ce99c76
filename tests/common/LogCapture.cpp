/*
 * Collects system-log lines into one process-wide vector through a replaced sink; SetUp saves the
 * logger state and previous sink before installing it, TearDown puts both back, and Prefix
 * rebuilds each line's pid:thread prefix.
 */
#include "LogCapture.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

std::vector<LoggedLine>& LogCaptureTest::Lines() {
  // A function-local static, so CaptureSink and the tests share one vector.
  static std::vector<LoggedLine> lines;
  return lines;
}

namespace {
void CaptureSink(int priority, const char* line) {
  LogCaptureTest::Lines().push_back({priority, line});
}
}  // namespace

void LogCaptureTest::SetUp() {
  mSaved = s_log;
  s_log.mLevel = 6;
  s_log.mConsole = false;
  Lines().clear();
  mSavedSink = OBRISetSyslogSink(&CaptureSink);
}

void LogCaptureTest::TearDown() {
  OBRISetSyslogSink(mSavedSink);
  s_log = mSaved;
  Lines().clear();
}

std::string LogCaptureTest::Prefix() {
  char buf[64];
  // Only the low 24 bits of the thread ID appear, as six hex digits.
  std::snprintf(buf, sizeof buf, "%06u:%06lX:  ", static_cast<unsigned>(getpid()),
                static_cast<unsigned long>(pthread_self()) & 0xFFFFFFUL);
  return buf;
}
