// The one logging call of both programs, and the process-wide logger behind it.
//
// A message whose level is at most the log level goes to the system log as
// "%06u:%06lX:  %s" (pid, low 24 bits of the thread id, the text with control
// characters and colour sequences removed); with console echo it also goes to
// standard output as "%s %06u:%06lX:  %s\r\n" led by the local time.
#pragma once
#include <cstdarg>

// Debug marker file: its presence raises the daemon's log level to 7.
#define OBRI_DEBUG_MODE_FILE "/opt/zorva/obriDebugMode.txt"

struct OBRILog {
  bool mConsoleRaw = true;   // console line carries the formatted text, not the cleaned one
  bool mConsole = false;     // echo on standard output
  int mLevel = 6;            // highest level still written

  void InitLog(int level, bool console);
  void PutLogV(int level, const char* format, va_list args);
  // Local wall-clock time "%02d:%02d:%02d.%03d" into `out` (1024 bytes).
  static char* GetCurrentTimeString(char* out);
  // The same format for a given local time and nanoseconds.
  static char* FormatTimeString(char* out, int hour, int min, int sec, long nsec);
};

extern OBRILog s_log;

void setlog(int level, bool console);
void _putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 1 when the debug marker file can be opened for reading, else 0.
int existDebugModeFile();

// Where system-log lines go: by default syslog(priority, "%s", line). Tests
// install their own sink to see the lines (there may be no system log).
// Returns the sink that was installed before; null restores the default.
typedef void (*OBRISyslogSink)(int priority, const char* line);
OBRISyslogSink OBRISetSyslogSink(OBRISyslogSink sink);
