// The level-3 line the transport writes when an operation it called failed;
// a macro so the line names the file and line of the failure.
#pragma once
#include "DebugPrefix/OBRIErrorReport.h"
#include "DebugPrefix/OBRILog.h"

#define RNXPLX_LOG_FAILURE(func, err) \
  _putlog(3, "File :%s, Func :%s, Line :%d, err=%d\n", OBRIBaseName(__FILE__), func, __LINE__, (err))
