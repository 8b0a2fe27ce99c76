// The error-report convention: inside an operation a failure is thrown as an
// OBRI_Err value; one handler at the operation's end logs it and turns it (or
// any other exception) into the operation's result.
//
//   OBRI_Err X::Write(...) {
//     OBRI_Err err = 0;
//     try {
//       if (bad) OBRI_THROW(kOBRIErr_InvalidParam);  // logs the raise line
//       if (done) OBRI_THROW_QUIET(0);               // early success, no line
//     }
//     OBRI_CATCH(err)
//     return err;
//   }
#pragma once
#include "DebugPrefix/OBRILog.h"
#include "OBRIErr.h"

// The file's name without its directory.
const char* OBRIBaseName(const char* path);

// Writes the level-6 raise line.
void OBRIReportThrow(const char* file, const char* func, int line, OBRI_Err err);

// Classifies the exception being handled (call only inside a catch block),
// writes the catch line and returns the operation's result.
OBRI_Err OBRIReportCatch(const char* file, const char* func, int line);

#define OBRI_THROW(e)                                                  \
  do {                                                                 \
    OBRI_Err obriThrown_ = (e);                                        \
    OBRIReportThrow(__FILE__, __func__, __LINE__, obriThrown_);        \
    throw obriThrown_;                                                 \
  } while (0)

#define OBRI_THROW_QUIET(e) throw static_cast<OBRI_Err>(e)

#define OBRI_CATCH(result) \
  catch (...) { (result) = OBRIReportCatch(__FILE__, __func__, __LINE__); }
