/*
 * Puts result codes on top of the label stream engine: each call runs its body under Traced, so a
 * thrown code becomes the return value. Write and Read take the print-job or command path
 * according to the mode Init stored. Both paths leave the printer's reply in mReply and mReplyLen,
 * and Read hands it out in two steps: first its size with null data, then the bytes. The engine is
 * allocated without throwing, so every path checks it for null.
 */
#include "VKSLabel/VKSLabelParser.h"

#include <cstring>
#include <new>

#include "DebugPrefix/OBRILog.h"
#include "VKSLabel/CVksLabelIO.h"

namespace {

// The parser's error convention: a member throws its code and this runs it,
// writing the entry and exit traces and turning what was thrown into the
// result (anything that is not a code is a failure). Only trace lines.
template <typename Body>
VKSLPars_Err Traced(const char* func, Body body) {
  _putlog(7, "VKSLabelParser %s+++\n", func);
  VKSLPars_Err err = kVKSLPars_Success;
  // In nested calls, such as Write running WriteDriver, each level logs its own pair; the inner
  // code is returned and Check throws it again, so the outer call returns the same code.
  try {
    body();
  } catch (VKSLPars_Err e) {
    err = e;
  } catch (...) {
    err = kVKSLPars_Failure;
  }
  _putlog(7, "VKSLabelParser%s--- %d \n", func, err);
  return err;
}

// Writes the member's error line and throws its code.
[[noreturn]] void Fail(const char* line, const char* func, VKSLPars_Err err) {
  // This only works inside a Traced body, which catches the thrown code; anywhere else the code
  // would leave the function as an exception.
  _putlog(7, line, func);
  throw err;
}

void Check(VKSLPars_Err err) {
  if (err != kVKSLPars_Success) throw err;
}

}  // namespace

// mEngine stays null if allocation fails; Init then reports InitFailed.
VKSLabelParser::VKSLabelParser(void* owner, VKSLWriteCallback writeCb, VKSLReadCallback readCb)
    : mInitialised(0),
      mMode(kVKSLParse_PrintJob),
      mEngine(new (std::nothrow) CVksLabelIO(owner, writeCb, readCb)),
      mReplyLen(0) {
  memset(mReply, 0, sizeof mReply);
}

VKSLabelParser::~VKSLabelParser() { delete mEngine; }

VKSLPars_Err VKSLabelParser::Init(VKSLParseInitParam mode) {
  return Traced(__func__, [&] {
    std::lock_guard<std::mutex> job(mJobLock);
    // A second Init is refused before the engine is touched.
    if (mInitialised) Fail("VKSLabelParser %s double init err\n", "Init", kVKSLPars_AlreadyInit);
    if (!mEngine || !mEngine->ELInit())
      Fail("VKSLabelParser %s ELInit err\n", "Init", kVKSLPars_InitFailed);
    if (mode == kVKSLParse_PrintJob && !mEngine->ELStartJob())
      Fail("VKSLabelParser %s ELStartJob err\n", "Init", kVKSLPars_Failure);
    mMode = mode;
    mInitialised = 1;
  });
}

VKSLPars_Err VKSLabelParser::Terminate() {
  return Traced(__func__, [&] {
    std::lock_guard<std::mutex> job(mJobLock);
    // The job ends even when its last bytes could not be sent.
    const bool ended = !mInitialised || mMode != kVKSLParse_PrintJob || mEngine->ELEndJob();
    mInitialised = 0;
    if (!ended) Fail("VKSLabelParser %s ELEndJob err\n", "Terminate", kVKSLPars_Failure);
  });
}

VKSLPars_Err VKSLabelParser::Write(const unsigned char* data, uint32_t* count,
                                   int32_t timeoutMs) {
  return Traced(__func__, [&] {
    std::lock_guard<std::mutex> job(mJobLock);
    if (!count) throw kVKSLPars_Failure;
    // A mode other than the two known ones matches neither branch, so Write succeeds and leaves
    // count unchanged.
    if (mMode == kVKSLParse_PrintJob) Check(WriteDriver(data, count, timeoutMs));
    else if (mMode == kVKSLParse_Command) Check(WriteUtility(data, count, timeoutMs));
  });
}

VKSLPars_Err VKSLabelParser::Read(unsigned char* data, uint32_t* count, int32_t timeoutMs) {
  return Traced(__func__, [&] {
    std::lock_guard<std::mutex> job(mJobLock);
    if (!count) throw kVKSLPars_Failure;
    if (mMode == kVKSLParse_PrintJob) Check(ReadDriver(data, count, timeoutMs));
    else if (mMode == kVKSLParse_Command) Check(ReadUtility(data, count));
  });
}

VKSLPars_Err VKSLabelParser::WriteDriver(const unsigned char* data, uint32_t* count,
                                         int32_t timeoutMs) {
  return Traced(__func__, [&] {
    uint32_t written = 0;
    const bool ok = mEngine && mEngine->ELWrite(data, *count, &written, timeoutMs);
    *count = written;   // on failure too: how much of the block the layer took
    if (!ok) Fail("VKSLabelParser%s ELSplWrite err\n", "WriteDriver", kVKSLPars_Failure);
  });
}

VKSLPars_Err VKSLabelParser::WriteUtility(const unsigned char* data, uint32_t* count,
                                          int32_t timeoutMs) {
  return Traced(__func__, [&] {
    // n carries the byte count in and the engine's count out. mReply is cleared first, so a failed
    // command leaves no earlier reply for Read to hand out.
    mReplyLen = 0;
    memset(mReply, 0, sizeof mReply);
    uint32_t n = *count;
    if (!mEngine || !mEngine->ELExecCmd(data, &n, mReply, sizeof mReply, &mReplyLen, timeoutMs))
      Fail("VKSLabelParser%s ELSplWrite err\n", "WriteUtility", kVKSLPars_Failure);
    *count = n;
  });
}

// With bytes: hands out the pending reply once; it is then gone, so a second
// read of the same count is a mismatch rather than invented zero bytes.
void VKSLabelParser::TakeReply(unsigned char* data, uint32_t count) {
  // For example, after a 37-byte reply, Read(buf, 37) copies it and clears it; a repeated
  // Read(buf, 37) then finds mReplyLen 0 and throws SizeMismatch.
  if (count != mReplyLen) throw kVKSLPars_SizeMismatch;
  memcpy(data, mReply, mReplyLen);
  memset(mReply, 0, mReplyLen);
  mReplyLen = 0;
}

VKSLPars_Err VKSLabelParser::ReadDriver(unsigned char* data, uint32_t* count, int32_t timeoutMs) {
  return Traced(__func__, [&] {
    // With bytes, this is the second step and nothing is read from the printer. Without bytes, any
    // unread reply is discarded before the engine fills mReply again.
    if (data) return TakeReply(data, *count);
    *count = 0;
    mReplyLen = 0;
    memset(mReply, 0, sizeof mReply);
    if (!mEngine || !mEngine->ELRead(mReply, sizeof mReply, &mReplyLen, timeoutMs))
      Fail("VKSLabelParser%s ELSplRead err\n", "ReadDriver", kVKSLPars_Failure);
    *count = mReplyLen;
  });
}

VKSLPars_Err VKSLabelParser::ReadUtility(unsigned char* data, uint32_t* count) {
  return Traced(__func__, [&] {
    // Command mode never reads from the printer here: WriteUtility has already stored the reply.
    if (data) TakeReply(data, *count);
    else *count = mReplyLen;
  });
}

VKSLPars_Err VKSLabelParser::GetStatus(unsigned char* data, uint32_t* count, int32_t timeoutMs) {
  // This runs outside Traced and without the job lock, so a status query is not held up by a
  // running Write. On failure, count keeps its input value, and that value is what gets logged.
  _putlog(7, "VKSLabelParser %s+++\n", __func__);
  uint32_t len = 0;
  VKSLPars_Err err = kVKSLPars_Success;
  if (!count) {
    err = kVKSLPars_Failure;
  } else if (!mEngine || !mEngine->ELGetStatus(data, *count, &len, timeoutMs)) {
    _putlog(7, "VKSLabelParser%s ELGetStatus err\n", __func__);
    err = kVKSLPars_Failure;
  } else {
    *count = len;
  }
  _putlog(7, "VKSLabelParser%s--- %d size %u\n", __func__, err, count ? *count : 0u);
  return err;
}

VKSLPars_Err VKSLabelParser::Cancel() {
  return Traced(__func__, [&] {
    // No lock is taken, so Cancel can reach the engine while a Write holds the job lock.
    if (mEngine) mEngine->ELSetCancel();
  });
}

VKSLPars_Err VKSLabelParser::SetStatusCommand(const unsigned char* cmd, uint32_t cmdLen,
                                              const unsigned char* firstKey, uint32_t firstKeyLen,
                                              const unsigned char* lastKey, uint32_t lastKeyLen) {
  return Traced(__func__, [&] {
    // A null engine gives the same result as a refused command.
    if (!mEngine ||
        !mEngine->SetStatusCommand(cmd, cmdLen, firstKey, firstKeyLen, lastKey, lastKeyLen))
      throw kVKSLPars_SizeMismatch;
  });
}
