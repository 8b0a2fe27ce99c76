/*
 * Formats every backend message onto standard error through one writer. The public calls differ
 * only in the prefix kind, whether an error number's text is added, and whether the process then
 * ends with status 1.
 */
#include "BackendMessage.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* Prefix(msgtype type) {
  switch (type) {
    case kMsgError: return "**** ERROR **** : ";
    case kMsgWarning: return "**** WARNING **** : ";
    case kMsgInfo: return "**** INFO **** : ";
    // kMsgPlain falls here, so its text starts the line bare.
    default: return "";
  }
}

// Prefix, text, the system's text for a non-zero error number, line end.
void err_doit(int error, msgtype type, const char* format, va_list args) {
  std::fputs(Prefix(type), stderr);
  std::vfprintf(stderr, format, args);
  if (error != 0) std::fprintf(stderr, " : %s", std::strerror(error));
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

}  // namespace

void err_msg(msgtype type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  err_doit(0, type, format, args);
  va_end(args);
}

void err_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  err_doit(0, kMsgError, format, args);
  va_end(args);
  std::exit(1);
}

void err_system(const char* format, ...) {
  // Read before any output, because the writes below may change errno.
  int error = errno;
  va_list args;
  va_start(args, format);
  err_doit(error, kMsgError, format, args);
  va_end(args);
  std::exit(1);
}
