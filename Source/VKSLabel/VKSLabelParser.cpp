#include "VKSLabel/VKSLabelParser.h"

#include <cstring>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "VKSLabel/CVksLabelIO.h"

namespace {

// The parser's own error convention: codes are thrown inside a member and
// turned into its result once at its end; anything else is a failure. Only
// trace lines are written.
VKSLPars_Err CaughtResult() {
  try {
    throw;
  } catch (VKSLPars_Err e) {
    return e;
  } catch (...) {
    return kVKSLPars_Failure;
  }
}

void Fail(const char* line, const char* func, VKSLPars_Err err) {
  _putlog(7, line, func);
  throw err;
}

void Exit(const char* func, VKSLPars_Err err) {
  _putlog(7, "VKSLabelParser%s--- %d \n", func, err);
}

}  // namespace

VKSLabelParser::VKSLabelParser(void* owner, VKSLWriteCallback writeCb, VKSLReadCallback readCb)
    : mInitialised(0),
      mMode(kVKSLParse_PrintJob),
      mEngine(new (std::nothrow) CVksLabelIO(owner, writeCb, readCb)),
      mReplyLen(0) {
  memset(mReply, 0, sizeof mReply);
}

VKSLabelParser::~VKSLabelParser() { delete mEngine; }

VKSLPars_Err VKSLabelParser::Init(VKSLParseInitParam mode) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    std::lock_guard<std::mutex> job(mJobLock);
    if (mInitialised) Fail("VKSLabelParser %s double init err\n", __func__, kVKSLPars_AlreadyInit);
    if (!mEngine || !mEngine->ELInit())
      Fail("VKSLabelParser %s ELInit err\n", __func__, kVKSLPars_InitFailed);
    if (mode == kVKSLParse_PrintJob && !mEngine->ELStartJob())
      Fail("VKSLabelParser %s ELStartJob err\n", __func__, kVKSLPars_Failure);
    mMode = mode;
    mInitialised = 1;
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::Terminate() {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    std::lock_guard<std::mutex> job(mJobLock);
    if (mInitialised && mMode == kVKSLParse_PrintJob && !mEngine->ELEndJob())
      Fail("VKSLabelParser %s ELEndJob err\n", __func__, kVKSLPars_Failure);
    mInitialised = 0;
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::Write(const unsigned char* data, uint32_t* count,
                                   int32_t timeoutMs) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    std::lock_guard<std::mutex> job(mJobLock);
    if (!count) throw kVKSLPars_Failure;
    if (mMode == kVKSLParse_PrintJob) err = WriteDriver(data, count, timeoutMs);
    else if (mMode == kVKSLParse_Command) err = WriteUtility(data, count, timeoutMs);
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::Read(unsigned char* data, uint32_t* count, int32_t timeoutMs) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    std::lock_guard<std::mutex> job(mJobLock);
    if (!count) throw kVKSLPars_Failure;
    if (mMode == kVKSLParse_PrintJob) err = ReadDriver(data, count, timeoutMs);
    else if (mMode == kVKSLParse_Command) err = ReadUtility(data, count);
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::WriteDriver(const unsigned char* data, uint32_t* count,
                                         int32_t timeoutMs) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    uint32_t written = 0;
    if (!mEngine || !mEngine->ELWrite(data, *count, &written, timeoutMs))
      Fail("VKSLabelParser%s ELSplWrite err\n", __func__, kVKSLPars_Failure);
    *count = written;
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::WriteUtility(const unsigned char* data, uint32_t* count,
                                          int32_t timeoutMs) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    mReplyLen = 0;
    memset(mReply, 0, sizeof mReply);
    uint32_t n = *count;
    if (!mEngine || !mEngine->ELExecCmd(data, &n, mReply, sizeof mReply, &mReplyLen, timeoutMs))
      Fail("VKSLabelParser%s ELSplWrite err\n", __func__, kVKSLPars_Failure);
    *count = n;
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::ReadDriver(unsigned char* data, uint32_t* count, int32_t timeoutMs) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    if (!data) {
      *count = 0;
      mReplyLen = 0;
      memset(mReply, 0, sizeof mReply);
      if (!mEngine || !mEngine->ELRead(mReply, sizeof mReply, &mReplyLen, timeoutMs))
        Fail("VKSLabelParser%s ELSplRead err\n", __func__, kVKSLPars_Failure);
      *count = mReplyLen;
    } else {
      if (*count != mReplyLen) throw kVKSLPars_SizeMismatch;
      memcpy(data, mReply, mReplyLen);
      // Consumed: a second read must not hand out the same length again.
      memset(mReply, 0, mReplyLen);
      mReplyLen = 0;
    }
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::ReadUtility(unsigned char* data, uint32_t* count) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    if (!data) {
      *count = mReplyLen;
    } else {
      if (*count != mReplyLen) throw kVKSLPars_SizeMismatch;
      memcpy(data, mReply, mReplyLen);
      memset(mReply, 0, mReplyLen);
      mReplyLen = 0;
    }
  } catch (...) {
    err = CaughtResult();
  }
  Exit(__func__, err);
  return err;
}

VKSLPars_Err VKSLabelParser::GetStatus(unsigned char* data, uint32_t* count, int32_t timeoutMs) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = kVKSLPars_Success;
  try {
    if (!count) throw kVKSLPars_Failure;
    uint32_t len = 0;
    if (!mEngine || !mEngine->ELGetStatus(data, *count, &len, timeoutMs))
      Fail("VKSLabelParser%s ELGetStatus err\n", __func__, kVKSLPars_Failure);
    *count = len;
  } catch (...) {
    err = CaughtResult();
  }
  _putlog(7, "VKSLabelParser%s--- %d size %u\n", __func__, err, count ? *count : 0u);
  return err;
}

VKSLPars_Err VKSLabelParser::Cancel() {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  if (mEngine) mEngine->ELSetCancel();
  Exit(__func__, kVKSLPars_Success);
  return kVKSLPars_Success;
}

VKSLPars_Err VKSLabelParser::SetStatusCommand(const unsigned char* cmd, uint32_t cmdLen,
                                              const unsigned char* firstKey, uint32_t firstKeyLen,
                                              const unsigned char* lastKey, uint32_t lastKeyLen) {
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  VKSLPars_Err err = mEngine && mEngine->SetStatusCommand(cmd, cmdLen, firstKey, firstKeyLen,
                                                          lastKey, lastKeyLen)
                         ? kVKSLPars_Success
                         : kVKSLPars_SizeMismatch;
  Exit(__func__, err);
  return err;
}
