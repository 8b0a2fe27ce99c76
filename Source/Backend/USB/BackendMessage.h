// Messages on standard error, the print system's view of the backend: a
// fixed prefix per kind, the text, and a line end.
#pragma once

enum msgtype : int {
  kMsgError = 0,    // "**** ERROR **** : "
  kMsgWarning = 1,  // "**** WARNING **** : "
  kMsgInfo = 2,     // "**** INFO **** : "
  kMsgPlain = 3,    // no prefix
};

void err_msg(msgtype type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An error message; ends the process with status 1.
[[noreturn]] void err_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An error message followed by the text of the current errno; ends the
// process with status 1.
[[noreturn]] void err_system(const char* format, ...) __attribute__((format(printf, 1, 2)));
