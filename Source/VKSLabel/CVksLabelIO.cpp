// CVksLabelIO: construction, the exchange layer and the status queries, the
// echo resynchronisation and command execution. The print-job write path is
// in CVksLabelIOJob.cpp.
#include "VKSLabel/CVksLabelIO.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "DebugPrefix/OBRILog.h"
#include "Primitives/LocalAlloc.h"

#define UC(s) reinterpret_cast<const unsigned char*>(s)

namespace {

const unsigned char kSTX = 0x02;
const unsigned char kETX = 0x03;
const unsigned char kLF = 0x0A;
const uint32_t kReplyChunk = 512;       // one read of a reply
const uint32_t kReplyLineRoom = 4096;   // room for the line that carries a key
const uint32_t kEchoCmdLen = 28;
const uint32_t kEchoShortLen = 22;
const uint32_t kEchoReplyLen = 26;

const VKSLabelSRCmd f_stSRCmdTable[4] = {
    {UC("~H(SDS,R"), 8, UC("\x02^S(SDS,R,"), 10, kETX, kLF},
    {UC("~H(SPB,F"), 8, UC("\x02^S(SPB,F,"), 10, kETX, kLF},
    {UC("~H(SDS,R~H(SPB,F"), 16, UC("\x02^S(SPB,F,"), 10, kETX, kLF},
    {UC("~HS"), 3, UC("\x02" "000,"), 5, kETX, kLF},
};

const char f_szDefaultStatusCmd[] =
    "~H(SMA,S~H(SEA,E~H(QWN~H(CLM,P~H(IMF,V~H(QMN~H(QIQ~H(IMP,S~H(SPA,P~H(SPA,S~H(SPA,O~H(SEA,F";
const char f_szDefaultFirstKey[] = "\x02^S(SMA,S,";
const char f_szDefaultLastKey[] = "\x02^S(SEA,F,";

// A free-space figure for a trace line, whose field is a signed 32-bit one.
int LogValue(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

// Replaces an owned copy of `len` bytes.
bool ReplaceBytes(unsigned char** data, uint32_t* len, const unsigned char* src, uint32_t srcLen) {
  LocalFree(*data);
  *data = nullptr;
  *len = 0;
  unsigned char* copy = static_cast<unsigned char*>(LocalAlloc(0, srcLen));
  if (!copy) return false;
  memcpy(copy, src, srcLen);
  *data = copy;
  *len = srcLen;
  return true;
}

}  // namespace

// Position just behind the first occurrence of `key` in `data`, or null.
const unsigned char* CVksLabelIO::FindKeyAddress(const unsigned char* key, uint32_t keyLen,
                                                 const unsigned char* data, uint32_t dataLen) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  const unsigned char* found = nullptr;
  if (key && keyLen && data && dataLen && keyLen <= dataLen) {
    const unsigned char* last = data + (dataLen - keyLen);
    for (const unsigned char* p = data; p <= last; ++p) {
      p = static_cast<const unsigned char*>(memchr(p, key[0], last - p + 1));
      if (!p) break;
      if (memcmp(p, key, keyLen) == 0) {
        found = p + keyLen;
        break;
      }
    }
  }
  _putlog(7, "CVksLabelIO::%s --- \n", __func__);
  return found;
}

// The value behind `key` up to `delimiter` (or the end), NUL-terminated in
// `out`; its length. An empty key takes the data from its start.
uint32_t CVksLabelIO::GetKeyData(const unsigned char* key, uint32_t keyLen,
                                 const unsigned char* data, uint32_t dataLen, char* out,
                                 uint32_t outSize, unsigned char delimiter) {
  if (!key || !keyLen || !data || !dataLen || !out || !outSize) return 0;
  const unsigned char* from = data;
  uint32_t n = dataLen;
  if (key[0] != 0) {
    out[0] = 0;
    from = FindKeyAddress(key, keyLen, data, dataLen);
    if (!from) return 0;
    n = static_cast<uint32_t>(data + dataLen - from);
  }
  if (n > outSize - 1) n = outSize - 1;
  if (key[0] != 0) {
    const void* d = memchr(from, delimiter, n);
    if (d) n = static_cast<uint32_t>(static_cast<const unsigned char*>(d) - from);
  }
  memcpy(out, from, n);
  out[n] = 0;
  _putlog(7, "CVksLabelIO::%s --- dataSize %lu\n", __func__, static_cast<unsigned long>(n));
  return n;
}

CVksLabelIO::CVksLabelIO(void* owner, VKSLWriteCallback writeCb, VKSLReadCallback readCb)
    : mErr(),
      mOwner(owner),
      mWriteCb(writeCb),
      mReadCb(readCb),
      mCmdTimeout(0),
      mInitialised(false),
      mJobStarted(false),
      mSkipFlags(0),
      mPrintBuff(nullptr),
      m_dwUsingBuffLen(0),
      mCmdStart(0),
      m_dwPrintDataLen(0),
      mBinBuff(nullptr),
      m_dwUsingBinBuffLen(0),
      m_dwBinDataLen(0),
      mBinMode(0),
      mCmdStartTime(0),
      mFormState(0),
      mInForm(false),
      mCmdLock(),
      mStatusCmd{nullptr, 0},
      mLastKey{nullptr, 0},
      mFirstKey{nullptr, 0} {
  SetStatusCommand(UC(f_szDefaultStatusCmd), sizeof f_szDefaultStatusCmd - 1,
                   UC(f_szDefaultFirstKey), sizeof f_szDefaultFirstKey - 1,
                   UC(f_szDefaultLastKey), sizeof f_szDefaultLastKey - 1);
}

CVksLabelIO::~CVksLabelIO() {
  LocalFree(mPrintBuff);
  LocalFree(mBinBuff);
  LocalFree(mStatusCmd.data);
  LocalFree(mFirstKey.data);
  LocalFree(mLastKey.data);
  DeleteBinFile();   // also a download that never completed
  if (mInitialised) DeleteCriticalSection(&mCmdLock);
}

bool CVksLabelIO::ELInit() {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (mInitialised) {
    _putlog(7, "CVksLabelIO::%s double init err\n", __func__);
    return false;
  }
  if (!mWriteCb || !mReadCb) {
    _putlog(7, "CVksLabelIO::%s invalid param err\n", __func__);
    return false;
  }
  if (InitializeCriticalSection(&mCmdLock) != 0) return false;
  mInitialised = true;
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, 1);
  return true;
}

void CVksLabelIO::CmdSRStart(int32_t timeoutMs) {
  EnterCriticalSection(&mCmdLock);
  mCmdTimeout = timeoutMs;
  mCmdStartTime = VKSLabelNow();
}

void CVksLabelIO::CmdSREnd() {
  mCmdTimeout = 0;
  LeaveCriticalSection(&mCmdLock);
}

// Elapsed time on the monotonic clock, compared as signed 64-bit values: a
// negative time-out has expired at once.
bool CVksLabelIO::IsCmdTimeOut() {
  return VKSLabelNow() - mCmdStartTime > static_cast<int64_t>(mCmdTimeout);
}

bool CVksLabelIO::IsFatalError() { return mErr.ioError || mErr.replyError; }

bool CVksLabelIO::WriteData(const unsigned char* data, uint32_t length, uint32_t* written,
                            int32_t timeoutMs) {
  if (written) *written = 0;
  if (!mWriteCb) {
    _putlog(7, "CVksLabelIO::%s WriteData  ERROR_INVALID_FUNCTION.\n", __func__);
    return false;
  }
  if (!data || !length || !written) {
    _putlog(7, "CVksLabelIO::%s invalid parameter.\n", __func__);
    return false;
  }
  bool ok = mWriteCb(mOwner, data, length, written, timeoutMs);
  if (*written > length) *written = length;   // a callback that overstates
  ok = ok && *written == length;
  if (!ok) mErr.ioError = 1;
  return ok;
}

// Reads until a chunk ends with `endChar` (any chunk when it is 0). The pause
// between empty reads grows from 1 to 50 ms so a quiet printer is not polled
// hard; after data it starts again at 1 ms.
bool CVksLabelIO::ReadData(unsigned char* buffer, uint32_t size, uint32_t* length,
                           unsigned char endChar, int32_t timeoutMs) {
  if (!mReadCb) {
    _putlog(7, "CVksLabelIO::%s ReadData ERROR_INVALID_FUNCTION.\n", __func__);
    return false;
  }
  if (!buffer || !size || !length) {
    _putlog(7, "CVksLabelIO::%s ReadData  invalid parameter.\n", __func__);
    return false;
  }
  *length = 0;
  unsigned char* pos = buffer;
  uint32_t remaining = size;
  int pause = 1;
  for (;;) {
    // A transfer never outlives the exchange's own time-out.
    int32_t t = timeoutMs;
    if (t > 0) {
      int64_t left = static_cast<int64_t>(mCmdTimeout) - (VKSLabelNow() - mCmdStartTime);
      if (left < t) t = left < 1 ? 1 : static_cast<int32_t>(left);
    }
    uint32_t got = 0;
    if (!mReadCb(mOwner, pos, remaining, &got, t) || got > remaining) {
      _putlog(7, "CVksLabelIO::%s ReadData Failed.\n", __func__);
      return false;
    }
    if (got > 0) {
      *length += got;
      if (endChar == 0 || pos[got - 1] == endChar) return true;
      _putlog(7, "*** CVksLabelIO::%s - Warning.  Lastdata:%02X ***\n", __func__, pos[got - 1]);
      if (remaining <= got) {
        _putlog(7, "*** CVksLabelIO::%s - ReadBuffer full. dwBuffLen=%d ***\n", __func__, size);
        return true;
      }
      pos += got;
      remaining -= got;
      pause = 1;
    } else if (endChar == 0) {
      return true;
    }
    if (IsCmdTimeOut()) {
      *length = 0;
      return false;
    }
    if (got == 0) {
      VKSLabelSleep(pause);
      pause = pause * 2 > 50 ? 50 : pause * 2;
    }
  }
}

// Sends `row`'s command and reads replies until its key has arrived (with
// `keepKey`, until the line that carries the key has ended). Everything
// received so far is searched, so a key split across reads is found. With a
// `startKey`, bytes before it (stale lines) are dropped; without one, bytes
// before the key are the reply. The reply goes to `out` when one is given.
// A reply that ends without its start key fails at once; the link is still
// in step then, so it is not marked with an I/O error.
bool CVksLabelIO::GetMultiCmdReplyValue(const VKSLabelSRCmd* row, uint32_t* written,
                                        unsigned char* out, uint32_t outSize, uint32_t* length,
                                        bool keepKey, const unsigned char* startKey,
                                        uint32_t startKeyLen) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!row || !length || !row->key || !row->keyLen) {
    _putlog(7, "CVksLabelIO::%s invalid parameter.\n", __func__);
    return false;
  }
  *length = 0;
  const bool copy = out && outSize;
  if (copy) _putlog(7, "CVksLabelIO::%s  Request Reply data.\n", __func__);
  if (!startKey) startKeyLen = 0;

  // Bytes received and not yet judged: a chunk, the tail that may begin a
  // key, and the line behind a key that is still arriving.
  const uint32_t hold = row->keyLen > startKeyLen ? row->keyLen : startKeyLen;
  const uint32_t cap = kReplyChunk + hold + kReplyLineRoom;
  unsigned char* pend = static_cast<unsigned char*>(LocalAlloc(0, cap));
  uint32_t plen = 0;
  bool startSeen = startKeyLen == 0;
  bool warned = false;

  auto commit = [&](uint32_t n) {
    if (copy && n) {
      uint32_t room = outSize - *length;
      if (n > room) {
        if (!warned)
          _putlog(7, "*** CVksLabelIO::%s  - Warning.  Buffer overflow ***.\n", "GetMultiCmdReplyValue");
        warned = true;
        n = room;
      }
      memcpy(out + *length, pend, n);
      *length += n;
    }
  };
  auto drop = [&](uint32_t n) {
    memmove(pend, pend + n, plen - n);
    plen -= n;
  };
  // The reply ends with the key found at `k` (and, with `keepKey`, its line).
  auto replyEnded = [&](const unsigned char* k) {
    return !keepKey || row->key[row->keyLen - 1] == row->end ||
           memchr(k, row->end, pend + plen - k) != nullptr;
  };

  uint32_t sent = 0;
  bool ok = pend && WriteData(row->cmd, row->cmdLen, &sent, mCmdTimeout);
  if (written) *written = sent;
  bool done = false;
  bool lacksStart = false;
  unsigned char chunk[kReplyChunk];
  while (ok && !done) {
    if (IsCmdTimeOut()) {
      _putlog(7, "CVksLabelIO::%s  Request I/O TimeOver.\n", __func__);
      ok = false;
      break;
    }
    uint32_t got = 0;
    if (!ReadData(chunk, sizeof chunk, &got, row->end, mCmdTimeout)) {
      ok = false;
      break;
    }
    if (got == 0) continue;
    if (got > cap - plen) {   // the keyed line ran past its room
      if (startSeen) {          // take it as it is
        commit(plen);
        done = true;
        break;
      }
      drop(plen);               // nothing of it is the reply
    }
    memcpy(pend + plen, chunk, got);
    plen += got;

    if (!startSeen) {
      const unsigned char* s = FindKeyAddress(startKey, startKeyLen, pend, plen);
      if (!s) {
        const unsigned char* k = FindKeyAddress(row->key, row->keyLen, pend, plen);
        if (k && replyEnded(k)) {
          lacksStart = true;
          ok = false;
          break;
        }
        // Keep the key's line while it arrives, else the tail that may begin a key.
        const uint32_t tail = hold - 1;
        drop(k ? static_cast<uint32_t>(k - row->keyLen - pend) : plen - (plen < tail ? plen : tail));
        continue;
      }
      drop(static_cast<uint32_t>(s - startKeyLen - pend));
      startSeen = true;
    }
    const unsigned char* k = FindKeyAddress(row->key, row->keyLen, pend, plen);
    if (!k) {
      uint32_t keep = plen < row->keyLen - 1 ? plen : row->keyLen - 1;
      commit(plen - keep);
      drop(plen - keep);
      continue;
    }
    uint32_t keyAt = static_cast<uint32_t>(k - row->keyLen - pend);
    if (!keepKey) {
      commit(keyAt);
      done = true;
    } else if (replyEnded(k)) {
      commit(plen);
      done = true;
    } else {
      commit(keyAt);   // the line is still arriving
      drop(keyAt);
    }
  }
  LocalFree(pend);
  if (!ok && !lacksStart) {
    mErr.ioError = 1;
    _putlog(7, "*** CVksLabelIO::%s I/O Error.\n", __func__);
  }
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}

// One query and the value of its reply line.
bool CVksLabelIO::GetCmdReplyValue(const VKSLabelSRCmd* row, char* out, uint32_t outSize,
                                   uint32_t* valueLen) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (valueLen) *valueLen = 0;
  if (!row || !out || !outSize || !valueLen) {
    _putlog(7, "CVksLabelIO::%s invalid parameter.\n", __func__);
    return false;
  }
  unsigned char reply[kReplyChunk];
  uint32_t len = 0;
  bool ok = GetMultiCmdReplyValue(row, nullptr, reply, sizeof reply, &len, true, row->key,
                                  row->keyLen);
  if (ok) {
    uint32_t n = GetKeyData(row->key, row->keyLen, reply, len, out, outSize, row->delimiter);
    if (n == 0) {
      const std::string cmd(reinterpret_cast<const char*>(row->cmd), row->cmdLen);
      const std::string key(reinterpret_cast<const char*>(row->key), row->keyLen);
      _putlog(7, "CVksLabelIO::%s - SendCmd=%s SendCmdLen=%d\n", __func__, cmd.c_str(),
              row->cmdLen);
      _putlog(7, "CVksLabelIO::%s - Correct_ReplyHeader=%s Correct_ReplyHeaderLen=%d\n", __func__,
              key.c_str(), row->keyLen);
      ok = false;
      mErr.ioError = 1;
    }
    *valueLen = n;
  }
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}

// True when the printer's receive buffer is full (or its answer is unusable).
bool CVksLabelIO::IsPrinterBuffFull(const char* value, uint32_t valueLen) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  char own[8];
  if (!value) {
    if (!GetCmdReplyValue(&f_stSRCmdTable[1], own, sizeof own, &valueLen) || valueLen == 0)
      return true;
    value = own;
  }
  bool full = true;
  if (valueLen == 1 && value[0] == 'F') {
    full = false;
  } else if (!(valueLen == 1 && value[0] == 'T')) {
    mErr.replyError = 1;
    _putlog(7, "***** CVksLabelIO::%s - Printer Reply Value Error *****\n", __func__);
  }
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, full);
  return full;
}

// Free storage (bytes) and the buffer state in one exchange. False when the
// exchange failed or the printer's value is not a number (reply error set).
bool CVksLabelIO::GetPrinterDriveSpace(uint64_t* space, bool* full) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  *full = true;
  *space = 0;
  const VKSLabelSRCmd* row = &f_stSRCmdTable[2];
  const VKSLabelSRCmd* spaceRow = &f_stSRCmdTable[0];
  unsigned char reply[kReplyChunk];
  uint32_t len = 0;
  if (!GetMultiCmdReplyValue(row, nullptr, reply, sizeof reply, &len, true, spaceRow->key,
                             spaceRow->keyLen) ||
      len == 0) {
    _putlog(7, "CVksLabelIO::%s - Return. failed\n", __func__);
    return false;
  }
  char value[12];
  uint32_t n = GetKeyData(row->key, row->keyLen, reply, len, value, sizeof value, kETX);
  if (n > 0) *full = IsPrinterBuffFull(value, n);
  n = GetKeyData(spaceRow->key, spaceRow->keyLen, reply, len, value, sizeof value, kETX);
  uint64_t v = 0;   // at most 11 digits: no overflow
  for (uint32_t i = 0; i < n; ++i) {
    if (value[i] < '0' || value[i] > '9') {
      mErr.replyError = 1;
      _putlog(7, "***** CVksLabelIO::%s - Printer Reply Value Error *****\n", __func__);
      _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, -5);
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  *space = v;
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, LogValue(v));
  return true;
}

int CVksLabelIO::CheckPrinterBuffer(int32_t binDataLen) {
  _putlog(7, "CVksLabelIO::%s +++ BinDataLen:%d\n", __func__, binDataLen);
  int sync = AdjustCmdSynchronus();
  if (sync == -2) return 0;   // formats of the earlier job still printing: wait
  if (sync != 0) {
    _putlog(7, "CVksLabelIO::%s - Fatal Error. Return.\n", __func__);
    return -1;
  }
  if (IsCmdTimeOut()) {
    _putlog(7, "CVksLabelIO::%s  I/O TimeOver.\n", __func__);
    return -2;
  }
  bool notReady;
  if (binDataLen > 0) {
    uint64_t space = 0;
    bool full = true;
    GetPrinterDriveSpace(&space, &full);
    // Both sides unsigned and 64 bits wide: a large free space stays large.
    notReady = full || space < static_cast<uint64_t>(binDataLen);
    if (notReady)
      _putlog(7, "CVksLabelIO::%s - DriveSpace/PrinterBuffer is not enough. Return PrinterBuffLen %d\n",
              __func__, LogValue(space));
  } else {
    notReady = IsPrinterBuffFull(nullptr, 0);
  }
  if (IsFatalError()) {
    _putlog(7, "CVksLabelIO::%s - Fatal Error.\n", __func__);
    return -1;
  }
  int rc = notReady ? 0 : 1;
  _putlog(7, "CVksLabelIO::%s --- nRC %d\n", __func__, rc);
  return rc;
}

bool CVksLabelIO::GetLabelFormatNum(uint32_t* count) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!count) {
    _putlog(7, "CVksLabelIO::%s Param Err\n", __func__);
    return false;
  }
  *count = 0;
  const VKSLabelSRCmd* row = &f_stSRCmdTable[3];
  unsigned char reply[kReplyChunk];
  uint32_t len = 0;
  bool ok = GetMultiCmdReplyValue(row, nullptr, reply, sizeof reply, &len, true, row->key,
                                  row->keyLen) &&
            len > 0 && ParseLabelFormatNum(reply, len, count);
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}

// The host-status line carries the number of formats still in the printer's
// receive buffer at characters 9 to 11 behind its key.
bool CVksLabelIO::ParseLabelFormatNum(const unsigned char* reply, uint32_t length,
                                      uint32_t* count) {
  *count = 0;
  if (length <= 11) {
    _putlog(7, "CVksLabelIO::%s Param Err\n", __func__);
    return false;
  }
  char value[29];
  bool ok = false;
  const VKSLabelSRCmd* row = &f_stSRCmdTable[3];
  if (GetKeyData(row->key, row->keyLen, reply, length, value, sizeof value, kETX) >= 28) {
    ok = true;
    for (int i = 9; i <= 11; ++i) {
      if (value[i] < '0' || value[i] > '9') ok = false;
      else *count = *count * 10 + static_cast<uint32_t>(value[i] - '0');
    }
    if (!ok) *count = 0;
    _putlog(7, "CVksLabelIO::%s LabelFormatValue\n", __func__);
  }
  _putlog(7, "CVksLabelIO::%s --- pdwCmdNum %d, bRC %d\n", __func__, *count, ok);
  return ok;
}

// Echo command "^XA^H(E<stamp>L^XZ" and its expected reply; the stamp is the
// local time of day and the echo's sequence number.
void CVksLabelIO::SetEchoCmd(unsigned char* cmd, unsigned char* reply) {
  mErr.echoSeq = static_cast<uint16_t>(mErr.echoSeq + 1);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt;
  localtime_r(&ts.tv_sec, &lt);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d_%04x", lt.tm_hour, lt.tm_min, lt.tm_sec,
           static_cast<int>(ts.tv_nsec / 1000000), mErr.echoSeq);
  char text[40];
  snprintf(text, sizeof text, "^XA^H(E%.17sL^XZ", stamp);
  memcpy(cmd, text, kEchoCmdLen);
  reply[0] = kSTX;
  memcpy(reply + 1, text + 3, kEchoShortLen);   // "^H(E", stamp, "L"
  reply[23] = kETX;
  reply[24] = 0x0D;
  reply[25] = kLF;
}

int CVksLabelIO::AdjustCmdSynchronus() {
  if (!mErr.ioError) return 0;
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  uint32_t formats = 0;
  if (!GetLabelFormatNum(&formats)) {
    _putlog(7, "CVksLabelIO::%s error %d\n", __func__, -1);
    return -1;
  }
  if (formats > 0) {
    _putlog(7, "CVksLabelIO::%s Processing format command.\n", __func__);
    return -2;
  }
  unsigned char cmd[kEchoCmdLen];
  unsigned char reply[kEchoReplyLen];
  SetEchoCmd(cmd, reply);
  // Inside a format only the echo itself is sent, without format start and end.
  VKSLabelSRCmd row = {mInForm ? cmd + 3 : cmd, mInForm ? kEchoShortLen : kEchoCmdLen,
                       reply, kEchoReplyLen, 0, kLF};
  uint32_t len = 0;
  int rc = GetMultiCmdReplyValue(&row, nullptr, nullptr, 0, &len, false, nullptr, 0) ? 0 : -1;
  mErr.ioError = rc == 0 ? 0 : 1;
  _putlog(7, "CVksLabelIO::%s --- nRC %d\n", __func__, rc);
  return rc;
}

bool CVksLabelIO::ELGetStatus(unsigned char* buffer, uint32_t size, uint32_t* length,
                              int32_t timeoutMs) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!mInitialised) return false;
  _putlog(7, "CVksLabelIO::%s timeout %d\n", __func__, timeoutMs);
  mStatusAsked.fetch_add(1);
  CmdSRStart(timeoutMs);
  mStatusServed.fetch_add(1);
  bool ok = GetStatus(buffer, size, length);
  CmdSREnd();
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}

bool CVksLabelIO::GetStatus(unsigned char* buffer, uint32_t size, uint32_t* length) {
  if (length) *length = 0;
  if (!buffer || !size || !length || mErr.replyError || !mStatusCmd.data || !mLastKey.data ||
      !mFirstKey.data) {
    _putlog(7, "CVksLabelIO::%s - Param Err or After Printer Reply Value Error\n", __func__);
    return false;
  }
  if (IsCmdTimeOut()) {
    _putlog(7, "CVksLabelIO::%s  I/O TimeOver.\n", __func__);
    return false;
  }
  VKSLabelSRCmd row = {mStatusCmd.data, mStatusCmd.len, mLastKey.data, mLastKey.len, kETX, kLF};
  return GetMultiCmdReplyValue(&row, nullptr, buffer, size, length, true, mFirstKey.data,
                               mFirstKey.len) &&
         NormalizeStatus(buffer, length);
}

// The status reply starts at its first key; bytes before it are dropped.
bool CVksLabelIO::NormalizeStatus(unsigned char* buffer, uint32_t* length) {
  if (*length <= mFirstKey.len) return false;
  const unsigned char* k = FindKeyAddress(mFirstKey.data, mFirstKey.len, buffer, *length);
  if (!k) return false;
  uint32_t at = static_cast<uint32_t>(k - mFirstKey.len - buffer);
  if (at > 0) {
    memmove(buffer, buffer + at, *length - at);
    *length -= at;
    _putlog(7, "CVksLabelIO::%s - Return\n", __func__);
  }
  return true;
}

bool CVksLabelIO::SetStatusCommand(const unsigned char* cmd, uint32_t cmdLen,
                                   const unsigned char* firstKey, uint32_t firstKeyLen,
                                   const unsigned char* lastKey, uint32_t lastKeyLen) {
  _putlog(7, "CVksLabelIO %s+++\n", __func__);
  bool ok = cmd && cmdLen && firstKey && firstKeyLen && lastKey && lastKeyLen;
  if (ok) {
    // A status query on another thread must never see the strings half replaced.
    const bool locked = mInitialised;
    if (locked) CmdSRStart(0);
    ok = ReplaceBytes(&mStatusCmd.data, &mStatusCmd.len, cmd, cmdLen) &&
         ReplaceBytes(&mFirstKey.data, &mFirstKey.len, firstKey, firstKeyLen) &&
         ReplaceBytes(&mLastKey.data, &mLastKey.len, lastKey, lastKeyLen);
    if (locked) CmdSREnd();
  }
  _putlog(7, "CVksLabelIO%s--- (bool)%d \n", __func__, ok);
  return ok;
}

bool CVksLabelIO::ELExecCmd(const unsigned char* cmd, uint32_t* length, unsigned char* reply,
                            uint32_t replySize, uint32_t* replyLength, int32_t timeoutMs) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!mInitialised) {
    _putlog(7, "CVksLabelIO::%s not init err\n", __func__);
    return false;
  }
  CmdSRStart(timeoutMs);
  bool ok = ExecCmd(cmd, length, reply, replySize, replyLength);
  CmdSREnd();
  return ok;
}

bool CVksLabelIO::ExecCmd(const unsigned char* cmd, uint32_t* length, unsigned char* reply,
                          uint32_t replySize, uint32_t* replyLength) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (mJobStarted) {
    _putlog(7, "CVksLabelIO::%s - Already printing. Busy!!!\n", __func__);
    return false;
  }
  if (!cmd || !length || mErr.replyError || *length > UINT32_MAX - kEchoCmdLen) {
    _putlog(7, "CVksLabelIO::%s - Param Err or After Printer Reply Value Error\n", __func__);
    return false;
  }
  const uint32_t cmdLen = *length;
  // A download command among the commands must be complete; the printer then
  // needs the storage for it.
  uint32_t pos = 0;
  int32_t d = FindBinCmdTbl(cmd, cmdLen, &pos);
  if (d > 0 && cmdLen - pos < static_cast<uint32_t>(d)) d = -3;
  if (d < 0) {
    _putlog(7, "CVksLabelIO::%s - SendCmd invalid. Return nBinDataLen %d\n", __func__, d);
    return false;
  }
  for (;;) {
    if (IsCmdTimeOut()) {
      _putlog(7, "CVksLabelIO::%s  I/O TimeOver.\n", __func__);
      return false;
    }
    int r = CheckPrinterBuffer(d);
    if (r == 1) break;
    if (r < 0) {
      _putlog(7, "CVksLabelIO::%s err %d.\n", __func__, r);
      return false;
    }
    VKSLabelSleep(10);
  }
  unsigned char* buf = static_cast<unsigned char*>(LocalAlloc(0, cmdLen + kEchoCmdLen));
  if (!buf) {
    _putlog(7, "CVksLabelIO::%s - Memory allocate Error.\n", __func__);
    return false;
  }
  unsigned char expected[kEchoReplyLen];
  memcpy(buf, cmd, cmdLen);
  SetEchoCmd(buf + cmdLen, expected);
  VKSLabelSRCmd row = {buf, cmdLen + kEchoCmdLen, expected, kEchoReplyLen, 0, kLF};
  uint32_t sent = 0;
  bool ok = GetMultiCmdReplyValue(&row, &sent, reply, replySize, replyLength, false, nullptr, 0);
  LocalFree(buf);
  // The caller's count: the echo is the layer's own.
  *length = ok ? cmdLen : (sent < cmdLen ? sent : cmdLen);
  _putlog(7, "CVksLabelIO::%s --- bRC\n", __func__);
  return ok;
}

bool CVksLabelIO::ELRead(unsigned char* buffer, uint32_t size, uint32_t* length,
                         int32_t timeoutMs) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!mInitialised) {
    _putlog(7, "CVksLabelIO::%s not init err\n", __func__);
    return false;
  }
  if (!buffer || !size || !length) {
    _putlog(7, "CVksLabelIO::%s - invalid parameter.\n", __func__);
    return false;
  }
  // Under the exchange lock, so a read never takes a status exchange's reply.
  CmdSRStart(timeoutMs);
  bool ok = ReadData(buffer, size, length, 0, timeoutMs);
  CmdSREnd();
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}
