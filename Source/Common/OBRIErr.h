// OBRI_Err: the result of every operation of both programs (0 success).
#pragma once
#include <cstdint>

typedef int32_t OBRI_Err;

// Plain OBRI_Err constants rather than enumerators: `throw kOBRIErr_Timeout`
// must throw an OBRI_Err, or the error handler would see a foreign type and
// report a fatal error instead.
constexpr OBRI_Err kOBRIErr_Success = 0;
constexpr OBRI_Err kOBRIErr_NotSupported = -1;   // operation not offered here
constexpr OBRI_Err kOBRIErr_NoDevice = -2;       // no (or not exactly one) device; empty command sets
constexpr OBRI_Err kOBRIErr_NoChannel = -3;      // channel not offered, or no handle kind fits
constexpr OBRI_Err kOBRIErr_Cancelled = -6;
constexpr OBRI_Err kOBRIErr_InvalidParam = -7;   // invalid parameter or wrong state
constexpr OBRI_Err kOBRIErr_NoMemory = -8;
constexpr OBRI_Err kOBRIErr_Timeout = -9;
constexpr OBRI_Err kOBRIErr_OpenMode = -10;      // invalid open mode, label set-up, unbound entry point
constexpr OBRI_Err kOBRIErr_LabelSize = -11;     // only as the translation of the label layer's -7
constexpr OBRI_Err kOBRIErr_AlreadyOpen = -12;   // already open or already running
constexpr OBRI_Err kOBRIErr_Other = -99;
