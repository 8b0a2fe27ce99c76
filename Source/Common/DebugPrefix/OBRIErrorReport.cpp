/*
 * Backs the throw and catch macros. Each logs the file's base name, function and line, and the
 * catch side rethrows the live exception to turn it into an OBRI_Err.
 */
#include "DebugPrefix/OBRIErrorReport.h"

#include <cstring>

const char* OBRIBaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void OBRIReportThrow(const char* file, const char* func, int line, OBRI_Err err) {
  _putlog(6, "--Throw Exception-- File :%s, Func :%s, Line :%d, err=%d\n",
          OBRIBaseName(file), func, line, err);
}

OBRI_Err OBRIReportCatch(const char* file, const char* func, int line) {
  try {
    // Rethrows the exception being handled so its type can be tested; outside a catch block this
    // calls std::terminate.
    throw;
  } catch (OBRI_Err e) {
    // Timeouts log at level 6 and other non-zero codes at level 3, while 0 (an early success)
    // writes nothing.
    if (e == kOBRIErr_Timeout)
      _putlog(6, "--Catch Exception-- File :%s, Func :%s, Line :%d, err=%d(Timeout Error)\n",
              OBRIBaseName(file), func, line, e);
    else if (e != 0)
      _putlog(3, "--Catch Exception-- File :%s, Func :%s, Line :%d, err=%d\n",
              OBRIBaseName(file), func, line, e);
    return e;
  } catch (...) {
    _putlog(2, "--Catch Exception-- File :%s, Func :%s, Line :%d, fatal err.\n",
            OBRIBaseName(file), func, line);
    return kOBRIErr_Other;
  }
}
