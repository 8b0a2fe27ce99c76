// CVksLabelIO: the print-job write path (splitting the stream at send points,
// download commands, pacing) and the spool files of large downloads.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "DebugPrefix/OBRILog.h"
#include "Primitives/LocalAlloc.h"
#include "VKSLabel/CVksLabelIO.h"

#define UC(s) reinterpret_cast<const unsigned char*>(s)

namespace {

const VKSLabelBinCmd f_stBinCmdTable[2] = {
    {UC("~DY"), 3, 3, 2},
    {UC("~DE"), 3, 1, 1},
};

// Bounds the wait of a job start while the printer still prints the formats
// that were sent before an I/O error.
const int kStartSyncLimitMs = 300000;

bool StartsWith(const unsigned char* data, uint32_t len, const char* text) {
  size_t n = strlen(text);
  return len >= n && memcmp(data, text, n) == 0;
}

}  // namespace

bool CVksLabelIO::ELStartJob() {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!mInitialised) {
    _putlog(7, "CVksLabelIO::%s not init err\n", __func__);
    return false;
  }
  const XGTimerTime syncStart = VKSLabelNow();
  for (;;) {
    CmdSRStart(kPacingTimeoutMs);   // each attempt bounded: no hang on a silent printer
    int r = AdjustCmdSynchronus();
    CmdSREnd();
    if (r == 0) break;
    if (r == -1 || VKSLabelNow() - syncStart >= kStartSyncLimitMs) {
      _putlog(7, "CVksLabelIO::%s AdjustCmdSynchronus err\n", __func__);
      return false;
    }
    VKSLabelSleep(10);
  }
  if (!mPrintBuff) mPrintBuff = static_cast<unsigned char*>(LocalAlloc(0, kPrintBuffSize));
  if (!mBinBuff) mBinBuff = static_cast<unsigned char*>(LocalAlloc(0, kBinBuffSize));
  if (!mPrintBuff || !mBinBuff) {
    LocalFree(mPrintBuff);
    LocalFree(mBinBuff);
    mPrintBuff = mBinBuff = nullptr;
    return false;
  }
  DeleteBinFile();
  mCmdStart = 0;
  m_dwUsingBuffLen = m_dwPrintDataLen = 0;
  ResetBinData();
  mInForm = false;
  mSkipFlags = 0;
  mJobStarted = true;
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, 1);
  return true;
}

// Takes all `length` bytes of a job block: collects them and sends every send
// point reached. False when the printer could not be reached, or when data
// had to be dropped (malformed stream, spool failure): the job is then lost
// and every later write of it fails too. A failed send is never resumed: the
// writer cannot know how much of its block was taken, so whatever it writes
// next could only follow a gap. `written` then tells how much was taken.
// After a cancel the bytes are taken and dropped, and that is success.
bool CVksLabelIO::ELWrite(const unsigned char* data, uint32_t length, uint32_t* written,
                          int32_t timeoutMs) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!mInitialised || !mJobStarted) {
    _putlog(7, "CVksLabelIO::%s not init err\n", __func__);
    return false;
  }
  if (written) *written = 0;
  if (!data || !length || !written) {
    _putlog(7, "CVksLabelIO::%s  invalid parameter.\n", __func__);
    return false;
  }
  bool bRC = false;
  for (;;) {
    // Flags first: a block whose bytes were all taken while part of them was
    // dropped (the spool failed under it, say) must not pass for written.
    const uint32_t flags = mSkipFlags.load();
    if (flags) {
      // Dropped bytes count as taken. After a failed send the rest is
      // refused, nothing of it taken, unless the job was cancelled: then
      // nothing more is sent at all and the rest is dropped like any other.
      const bool refused = (flags & kSkipSendError) && !(flags & kSkipCancel);
      if (!refused) *written = length;
      DeleteBinFile();   // a dropped download leaves no spool file behind
      _putlog(7, "CVksLabelIO::%s - ***Driver data BUG***  Data Skip!\n", __func__);
      bRC = !refused && (flags & (kSkipDataError | kSkipSpoolError)) == 0;
      _putlog(bRC ? 7 : 3, "CVksLabelIO::%s - ***PrintData Skip***  SkipFlags=0x%X\n", __func__,
              flags);
      break;
    }
    if (*written == length) {
      bRC = true;
      break;
    }
    const uint32_t before = *written;
    if (SetPrintData(data, length, written)) {
      if (!SendCmd(timeoutMs)) {
        SetSkip(kSkipSendError);
        break;
      }
    } else if (*written == before && *written != length && !mSkipFlags.load()) {
      SetSkip(kSkipDataError);   // no progress: never spin
    }
  }
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, bRC);
  return bRC;
}

// Collects bytes up to the next send point. True when a send point is ready
// (print bytes in m_dwPrintDataLen, or a complete download command).
bool CVksLabelIO::SetPrintData(const unsigned char* data, uint32_t length, uint32_t* written) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  _putlog(7, "CVksLabelIO::%s DataLen:%d Written:%d.\n", __func__, length, written ? *written : 0);
  if (!data || !length || !written) {
    _putlog(7, "CVksLabelIO::%s invalid parameter.\n", __func__);
    return false;
  }
  if (mFormState == 2) {
    const bool exec = SetBinData(data, length, written);
    _putlog(7, "CVksLabelIO::%s --- dwWritten:%d  PrintExec=%d\n", __func__, *written, exec);
    return exec;
  }

  for (;;) {
    if (m_dwUsingBuffLen >= kPrintBuffSize) {
      // Send what lies before the unfinished command; a command that fills
      // the whole buffer can only be a download command.
      bool exec = false;
      m_dwPrintDataLen = mCmdStart;
      if (m_dwPrintDataLen > 0) {
        exec = true;
      } else if (AnalyzeCmd(kPrintBuffSize) == 2) {
        exec = SetBinData(data, length, written);
      } else {
        SetSkip(kSkipDataError);
        _putlog(7, "CVksLabelIO::%s PrinterDriver Data Error.\n", __func__);
      }
      _putlog(7, "CVksLabelIO::%s --- dwWritten:%d  PrintExec=%d\n", __func__, *written, exec);
      return exec;
    }
    if (*written == length) {
      int r = AnalyzeCmd(m_dwUsingBuffLen - mCmdStart);
      if (r == 2) return SetBinData(data, length, written);
      return r == 1;
    }
    const unsigned char c = data[(*written)++];
    mPrintBuff[m_dwUsingBuffLen++] = c;
    if (c != '^' && c != '~') continue;

    const uint32_t caret = m_dwUsingBuffLen - 1;
    int r = AnalyzeCmd(caret - mCmdStart);
    // A download command with bytes before it keeps its start: it is the
    // first byte not yet sent.
    if (!(r == 1 && mFormState == 2)) mCmdStart = caret;
    if (r == 0) continue;
    bool exec = false;
    if (r == 2) {
      exec = SetBinData(data, length, written);
    } else if (r == 1) {
      exec = true;
    } else if (r == -2) {
      SetSkip(kSkipDataError);
      _putlog(7, "CVksLabelIO::%s PrinterDriver Data Error.\n", __func__);
    }
    _putlog(7, "CVksLabelIO::%s Written:%d  PrintExec=%d\n", __func__, *written, exec);
    return exec;
  }
}

// Judges the command of `cmdLen` bytes at the command start: 0 nothing to do,
// 1 send point, 2 store a download command (it starts the buffer), -1
// malformed, -2 download header incomplete.
int CVksLabelIO::AnalyzeCmd(uint32_t cmdLen) {
  if (cmdLen <= 2) return 0;
  const unsigned char* cmd = mPrintBuff + mCmdStart;
  if (StartsWith(cmd, cmdLen, "^XA")) {
    mFormState = 1;
    return 0;
  }
  if (StartsWith(cmd, cmdLen, "^XZ")) {
    mFormState = 0;
    m_dwPrintDataLen = mCmdStart + cmdLen;
    return 1;
  }
  uint32_t pos = 0;
  int32_t d = FindBinCmdTbl(cmd, cmdLen, &pos);
  int rc = 0;
  if (d > 0) {
    m_dwBinDataLen = static_cast<uint32_t>(d);
    mBinMode = 0;
    m_dwUsingBinBuffLen = 0;
    mFormState = 2;
    if (mCmdStart > 0) {
      m_dwPrintDataLen = mCmdStart;
      rc = 1;
    } else {
      rc = 2;
    }
  } else if (d == -1) {
    SetSkip(kSkipDataError);
    rc = -1;
  } else if (d == -2) {
    _putlog(7, "CVksLabelIO::%s - BinaryData incomplete. Len:%d\n", __func__, cmdLen);
    rc = -2;
  }
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, rc);
  return rc;
}

int32_t CVksLabelIO::FindBinCmdTbl(const unsigned char* data, uint32_t length,
                                   uint32_t* position) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (position) *position = 0;
  if (!data || length < 3 || !position) {
    _putlog(7, "CVksLabelIO::%s  invalid parameter.\n", __func__);
    return 0;
  }
  int32_t rc = 0;
  for (const VKSLabelBinCmd& row : f_stBinCmdTable) {
    rc = FindBinCmd(&row, data, length, position);
    if (rc != 0) break;
  }
  _putlog(7, "CVksLabelIO::%s --- nRC %d\n", __func__, rc);
  return rc;
}

// Full length of a download command of `row` in `data` (header plus payload
// size), 0 none, -1 malformed (a bad size, or one that with its header does
// not fit a signed 32-bit length), -2 the header is not complete yet.
int32_t CVksLabelIO::FindBinCmd(const VKSLabelBinCmd* row, const unsigned char* data,
                                uint32_t length, uint32_t* position) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (position) *position = 0;
  if (!row || !data || !position || length < row->keywordLen) {
    _putlog(7, "CVksLabelIO::%s invalid param err\n", __func__);
    return 0;
  }
  const unsigned char* key = FindKeyAddress(row->keyword, row->keywordLen, data, length);
  if (!key) {
    _putlog(7, "CVksLabelIO::%s not found\n", __func__);
    return 0;
  }
  key -= row->keywordLen;
  *position = static_cast<uint32_t>(key - data);
  const unsigned char* p = key + row->keywordLen;
  const unsigned char* end = data + length;

  auto incomplete = [&] {
    _putlog(7, "CVksLabelIO::%s incomplete.\n", "FindBinCmd");
    return -2;
  };
  auto fatal = [&](int32_t rc) {
    _putlog(7, "CVksLabelIO::%s fatal err\n", "FindBinCmd");
    return rc;
  };
  for (uint32_t commas = 0; commas < row->commasBeforeSize; ++p) {
    if (end - p < 3) return incomplete();
    if (*p == ',') ++commas;
  }
  uint64_t size = 0;
  for (;; ++p) {
    if (p == end) return fatal(-2);
    if (*p == ',') break;
    if (*p < '0' || *p > '9') return fatal(-1);
    if (size <= INT32_MAX) size = size * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (size == 0) return fatal(-1);
  for (uint32_t commas = 0; commas < row->commasToData; ++p) {
    if (p == end) return incomplete();
    if (*p == ',') ++commas;
  }
  const uint64_t total = static_cast<uint64_t>(p - key) + size;
  if (total > INT32_MAX) return fatal(-1);   // would not fit the signed length
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, static_cast<int32_t>(total));
  return static_cast<int32_t>(total);
}

// Stores bytes of the current download command (memory or spool file). True
// when the command is complete.
bool CVksLabelIO::SetBinData(const unsigned char* data, uint32_t length, uint32_t* written) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!data || !length || !written) {
    _putlog(7, "CVksLabelIO::%s invalid param\n", __func__);
    return false;
  }
  if (mBinMode == 0) {
    // First store: the command's first bytes sit at the print buffer's start.
    mBinMode = m_dwBinDataLen > kBinBuffSize ? 2 : 1;
    uint32_t n = m_dwUsingBuffLen < m_dwBinDataLen ? m_dwUsingBuffLen : m_dwBinDataLen;
    if (mBinMode == 2) {
      if (!WriteBinFile(mPrintBuff, n)) {
        SetSkip(kSkipSpoolError);
        _putlog(7, "CVksLabelIO::%s *** File_Output failed. ***\n", __func__);
      }
    } else {
      memcpy(mBinBuff, mPrintBuff, n);
    }
    m_dwUsingBinBuffLen = n;
    memmove(mPrintBuff, mPrintBuff + n, m_dwUsingBuffLen - n);
    m_dwUsingBuffLen -= n;
    mCmdStart = 0;
  }
  if (m_dwUsingBinBuffLen == m_dwBinDataLen) {
    _putlog(7, "CVksLabelIO::%s BainaryData completed.\n", __func__);
    return true;
  }
  uint32_t k = length - *written;
  if (k == 0) {   // the rest comes with the next block
    _putlog(7, "CVksLabelIO::%s  *** Input Param Error. BUG ? ***\n", __func__);
    return false;
  }
  if (k > m_dwBinDataLen - m_dwUsingBinBuffLen) k = m_dwBinDataLen - m_dwUsingBinBuffLen;
  if (mBinMode == 1) {
    memcpy(mBinBuff + m_dwUsingBinBuffLen, data + *written, k);
  } else if (!(mSkipFlags.load() & kSkipSpoolError) && !WriteBinFile(data + *written, k)) {
    SetSkip(kSkipSpoolError);
    _putlog(7, "CVksLabelIO::SetBinData  *** File_Output failed. ***\n");
  }
  *written += k;
  m_dwUsingBinBuffLen += k;
  bool complete = m_dwUsingBinBuffLen == m_dwBinDataLen;
  _putlog(7, "CVksLabelIO::%s --- bRC %d StoredLen:%d BinDataLen=%d Written:%d\n", __func__,
          complete, m_dwUsingBinBuffLen, m_dwBinDataLen, *written);
  return complete;
}

// Polls the printer every 10 ms until it can take `binDataLen` bytes of
// storage (0: only a free buffer). True with the exchange lock held. A cancel
// is checked before every poll and once more before returning.
bool CVksLabelIO::WaitPrinterReady(int32_t binDataLen, bool* cancelled) {
  *cancelled = false;
  for (;;) {
    if (IsJobCancel()) {
      *cancelled = true;
      return false;
    }
    GiveWay();
    CmdSRStart(kPacingTimeoutMs);
    int r = CheckPrinterBuffer(binDataLen);
    if (r == 1) {
      if (!IsJobCancel()) return true;
      CmdSREnd();
      *cancelled = true;
      return false;
    }
    CmdSREnd();
    if (r < 0) {
      _putlog(7, "CVksLabelIO::%s err %d.\n", __func__, r);
      return false;
    }
    VKSLabelSleep(10);
  }
}

// A job that streams takes the exchange lock again the moment it has left
// it, so a status request waiting for the lock would get it only when the job
// pauses. The requests that wait now get their turn between two sends; later
// ones wait for the next, so a stream of them cannot stall the job, and the
// bound keeps a request that is slow to be scheduled from holding it up.
void CVksLabelIO::GiveWay() {
  const uint32_t asked = mStatusAsked.load();
  for (int waited = 0; waited < kGiveWayMs; ++waited) {
    if (static_cast<int32_t>(asked - mStatusServed.load()) <= 0) return;
    VKSLabelSleep(1);
  }
}

void CVksLabelIO::DropSentBytes(uint32_t count) {
  memmove(mPrintBuff, mPrintBuff + count, m_dwUsingBuffLen - count);
  m_dwUsingBuffLen -= count;
  mCmdStart = mCmdStart >= count ? mCmdStart - count : 0;
  m_dwPrintDataLen = m_dwPrintDataLen >= count ? m_dwPrintDataLen - count : 0;
}

void CVksLabelIO::ResetBinData() {
  m_dwUsingBinBuffLen = m_dwBinDataLen = 0;
  mBinMode = 0;
  mFormState = 0;
}

// Sends the print bytes up to the send point once the printer has room.
bool CVksLabelIO::SendCmd(int32_t timeoutMs) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (mSkipFlags.load()) return true;
  if (m_dwBinDataLen > 0 && m_dwUsingBinBuffLen == m_dwBinDataLen) return SendBinCmd(timeoutMs);
  if (m_dwPrintDataLen == 0 || m_dwUsingBuffLen < m_dwPrintDataLen) {
    _putlog(7, "*** CVksLabelIO::%s - invalid value. m_dwPrintDataLen=%d m_dwUsingBuffLen=%d ***\n",
            __func__, m_dwPrintDataLen, m_dwUsingBuffLen);
    return false;
  }
  bool cancelled = false;
  if (!WaitPrinterReady(0, &cancelled)) return cancelled;
  uint32_t sent = 0;
  bool ok = WriteData(mPrintBuff, m_dwPrintDataLen, &sent, timeoutMs);
  if (ok) mInForm = mFormState == 1;
  CmdSREnd();
  if (ok) DropSentBytes(m_dwPrintDataLen);
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}

// Sends the complete download command once the printer reports storage for
// it: from memory in one write, from the spool file in 1 MiB writes. A
// download that fails is lost (a spool file is removed), and the job with it;
// a spool file that cannot be read back says why in the log.
bool CVksLabelIO::SendBinCmd(int32_t timeoutMs) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (m_dwBinDataLen == 0 || m_dwUsingBinBuffLen != m_dwBinDataLen) {
    _putlog(7, "*** CVksLabelIO::%s - invalid value. m_dwBinDataLen=%d m_dwUsingBinBuffLen=%d ***\n",
            __func__, m_dwBinDataLen, m_dwUsingBinBuffLen);
    return false;
  }
  const bool spooled = mBinMode == 2;
  uint32_t chunk = m_dwBinDataLen;
  auto fail = [&](bool result) {
    if (spooled) {
      DeleteBinFile();
      if (!result) SetSkip(kSkipSpoolError);
    }
    return result;
  };
  if (spooled) {
    chunk = kBinBuffSize;
    char path[64];
    snprintf(path, sizeof path, "%s", mBinFile.GetPath());
    const char* failed = nullptr;
    if (mBinFile.Close() != 0)
      failed = "not closed";
    else if (mReadBinFile.Open(path) != 0)
      failed = "not opened for reading back";
    if (failed) {
      _putlog(3, "CVksLabelIO::%s spool file %s %s: %s\n", __func__, path, failed,
              strerror(errno));
      std::remove(path);
      return fail(false);
    }
  }
  bool cancelled = false;
  if (!WaitPrinterReady(static_cast<int32_t>(m_dwBinDataLen), &cancelled)) return fail(cancelled);
  while (m_dwBinDataLen > 0) {
    if (IsJobCancel()) {
      CmdSREnd();
      return fail(true);
    }
    if (spooled) {
      if (chunk > m_dwBinDataLen) chunk = m_dwBinDataLen;
      errno = 0;
      unsigned int got = mReadBinFile.Read(reinterpret_cast<char*>(mBinBuff), chunk);
      if (got != chunk) {
        const int error = errno;
        CmdSREnd();
        _putlog(3, "CVksLabelIO::%s spool file %s read back %u of %u bytes: %s\n", __func__,
                mReadBinFile.GetPath(), got, chunk,
                error != 0 ? strerror(error) : "the file ended early");
        _putlog(7, "CVksLabelIO::%s Return  ReadFile failed dwREAD %ld.\n", __func__,
                static_cast<long>(got));
        return fail(false);
      }
    }
    uint32_t sent = 0;
    if (!WriteData(mBinBuff, chunk, &sent, timeoutMs)) {
      CmdSREnd();
      _putlog(7, "CVksLabelIO::%s Return  WriteData failed.\n", __func__);
      return fail(false);
    }
    m_dwBinDataLen -= chunk;
  }
  CmdSREnd();
  if (spooled) DeleteBinFile();
  ResetBinData();
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, 1);
  return true;
}

// Ends the job: sends the bytes still held (not after a cancel, nor after a
// failed send, where they would follow a gap), frees the buffers and removes
// any spool file. False when those last bytes did not reach the printer: the
// job then did not print whole. The job has ended either way.
bool CVksLabelIO::ELEndJob() {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!mInitialised) {
    _putlog(7, "CVksLabelIO::%s not init err\n", __func__);
    return false;
  }
  bool flushed = true;
  if (mJobStarted && m_dwUsingBuffLen > 0 && mPrintBuff &&
      !(mSkipFlags.load() & (kSkipCancel | kSkipSendError))) {
    uint32_t sent = 0;
    CmdSRStart(kPacingTimeoutMs);
    flushed = WriteData(mPrintBuff, m_dwUsingBuffLen, &sent, kPacingTimeoutMs);
    CmdSREnd();
  }
  LocalFree(mPrintBuff);
  LocalFree(mBinBuff);
  mPrintBuff = mBinBuff = nullptr;
  m_dwUsingBuffLen = m_dwPrintDataLen = mCmdStart = 0;
  DeleteBinFile();
  ResetBinData();
  mJobStarted = false;
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, flushed);
  return flushed;
}

void CVksLabelIO::ELSetCancel() {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  SetSkip(kSkipCancel);
  _putlog(7, "CVksLabelIO::%s ---\n", __func__);
}

bool CVksLabelIO::IsJobCancel() { return (mSkipFlags.load() & kSkipCancel) != 0; }

bool CVksLabelIO::IsPrintDataSkip() { return mSkipFlags.load() != 0; }

// Opens the spool file of the current download. Without one the job cannot
// print whole, and the write that needed it fails: that is said in the log
// with the reason, above the layer's traces.
bool CVksLabelIO::CreateBinFile(unsigned int tries) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  bool ok = false;
  int reason = 0;
  for (unsigned int i = 0; i < tries && !ok; ++i) {
    ok = mBinFile.Open(true) != -1;
    if (!ok) {
      reason = errno;
      VKSLabelSleep(5);
    }
  }
  if (!ok)
    _putlog(3, "CVksLabelIO::%s no spool file in %s: %s\n", __func__, VKSL_SPOOL_DIR,
            strerror(reason));
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}

// Appends a block of the download to its spool file. A block that does not
// go in whole (a full file system, say) loses the job: the log says why, once,
// as no later block of the download is spooled.
bool CVksLabelIO::WriteBinFile(const unsigned char* data, unsigned int length) {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  if (!data || !length) {
    _putlog(7, "CVksLabelIO::%s invalid param err\n", __func__);
    return false;
  }
  if (!CreateBinFile(10)) return false;
  errno = 0;
  const long n = mBinFile.Write(reinterpret_cast<const char*>(data), length);
  const bool ok = n == static_cast<long>(length);
  if (!ok) {
    const int error = errno;
    _putlog(3, "CVksLabelIO::%s spool file %s took %ld of %u bytes: %s\n", __func__,
            mBinFile.GetPath(), n < 0 ? 0L : n, length,
            error != 0 ? strerror(error) : "nothing more was written");
  }
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}

// Removes the spool file of this engine, whether it was being written or
// read back.
bool CVksLabelIO::DeleteBinFile() {
  _putlog(7, "CVksLabelIO::%s +++\n", __func__);
  mReadBinFile.Close();
  bool ok = mReadBinFile.Delete() == 0;
  if (mBinFile.IsOpen()) {
    char path[64];
    snprintf(path, sizeof path, "%s", mBinFile.GetPath());
    mBinFile.Close();
    if (std::remove(path) != 0) ok = false;
  } else {
    mBinFile.Close();
  }
  _putlog(7, "CVksLabelIO::%s --- bRC %d\n", __func__, ok);
  return ok;
}
