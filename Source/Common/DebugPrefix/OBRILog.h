// The one logging call of both programs, and the process-wide logger behind it.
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
  static char* GetCurrentTimeString(char* out);
};

extern OBRILog s_log;

void setlog(int level, bool console);
void _putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int existDebugModeFile();
