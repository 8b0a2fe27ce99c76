#include "OBRIUDCmdLabel.h"

#include <climits>
#include <cstring>
#include <new>

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDCommonFunction.h"
#include "RNXPLX/RNXPLX.h"
#include "VKSLabel/VKSLabelParser.h"

namespace {
OBRI_Err Translate(RNXPLXErr err) { return OBRIUDCommonFunction::ErrConvert(err); }
OBRI_Err Translate(VKSLPars_Err err) { return OBRIUDCommonFunction::ErrConvert(err); }

void Check(OBRI_Err err) {
  if (err != kOBRIErr_Success) OBRI_THROW(err);
}

VKSLParseInitParam ParserMode(OBRIUDCmdOpenMode mode) {
  switch (mode) {
    case kOBRIUDCmdOpenMode_Print: return kVKSLParse_PrintJob;
    case kOBRIUDCmdOpenMode_Command: return kVKSLParse_Command;
    default: OBRI_THROW_QUIET(kOBRIErr_OpenMode);
  }
}
}  // namespace

OBRIUDCmdLabel::OBRIUDCmdLabel() { mCommand = kOBRIUDCmd_Label; }

// Owners Close first; a parser still here is only freed (its spool files go
// with it), nothing is sent.
OBRIUDCmdLabel::~OBRIUDCmdLabel() { delete mLabelParser; }

// The raw link opens before the mode is judged, so an invalid mode closes it
// again. Any failure ends with Close: the handle is left holding nothing.
OBRI_Err OBRIUDCmdLabel::Open(const char* deviceURI, OBRIUDCmdOpenMode mode, int timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "Open");
  OBRI_Err err = kOBRIErr_Success;
  try {
    const OBRI_Err kept = KeepDeviceURI(deviceURI);
    if (kept != kOBRIErr_Success) OBRI_THROW(kept);
    mCancelled = false;
    mAbandoned = false;
    Check(Translate(mTransport->Initialize(mDeviceURI)));
    Check(Translate(mTransport->LMOpen(&mRawLink, kLMOpenOpt_Printer, timeoutMs)));
    mLabelParser = new (std::nothrow) VKSLabelParser(this, &static_write_callback, &static_read_callback);
    if (mLabelParser == nullptr) OBRI_THROW(kOBRIErr_NoMemory);
    const VKSLParseInitParam parserMode = ParserMode(mode);
    Check(Translate(mLabelParser->Init(parserMode)));
  }
  OBRI_CATCH(err)
  if (err != kOBRIErr_Success) Close();
  _putlog(7, "OBRIUDCmdLabel %s--- %d \n", "Open", err);
  return err;
}

// Ends the layer's work first: in print-job mode that sends what the job
// still holds, through the raw link that is still open; a Cancel may stop
// that. The handle is closed in any case; the result tells whether those
// last bytes went out (-99 when they did not), so a job that lost its end
// does not pass for printed.
OBRI_Err OBRIUDCmdLabel::Close() {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "Close");
  OBRI_Err err = kOBRIErr_Success;
  if (mLabelParser != nullptr) err = Translate(mLabelParser->Terminate());
  std::lock_guard<std::mutex> link(mLinkLock);
  delete mLabelParser;
  mLabelParser = nullptr;
  CloseRawLink();
  _putlog(7, "OBRIUDCmdLabel %s--- %d \n", "Close", err);
  return err;
}

// The layer takes the whole block or fails. Once Cancel has run, the layer
// skips what it is given and would call it taken: every write then reports
// the cancel (-6), also one that Cancel stopped in its transfer, so no job
// passes for printed.
OBRI_Err OBRIUDCmdLabel::WriteLocked(const char* data, int* size, int timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "Write");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (data == nullptr || *size < 0) OBRI_THROW(kOBRIErr_InvalidParam);
    if (mLabelParser == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    if (mCancelled) OBRI_THROW(kOBRIErr_Cancelled);
    // Nothing to take: the layer would call an empty block malformed.
    if (*size == 0) OBRI_THROW_QUIET(kOBRIErr_Success);
    uint32_t n = static_cast<uint32_t>(*size);
    err = Translate(mLabelParser->Write(reinterpret_cast<const unsigned char*>(data), &n, timeoutMs));
    if (mCancelled) err = kOBRIErr_Cancelled;
    Check(err);
    *size = static_cast<int>(n);
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdLabel %s--- %d \n", "Write", err);
  return err;
}

// A null buffer asks for the size of the pending reply; with a buffer the
// count must be exactly that size.
OBRI_Err OBRIUDCmdLabel::ReadLocked(char* buf, int* size, int timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "Read");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (mLabelParser == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    uint32_t n = static_cast<uint32_t>(*size);
    Check(Translate(mLabelParser->Read(reinterpret_cast<unsigned char*>(buf), &n, timeoutMs)));
    if (n > static_cast<uint32_t>(INT_MAX)) OBRI_THROW(kOBRIErr_Other);
    *size = static_cast<int>(n);
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdLabel %s--- %d \n", "Read", err);
  return err;
}

// Sends the status command and returns its normalised reply; *size is the
// buffer's capacity on the way in.
OBRI_Err OBRIUDCmdLabel::GetStatus(char* buf, int* size, int timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "GetStatus");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (buf == nullptr || size == nullptr || *size < 0) OBRI_THROW(kOBRIErr_InvalidParam);
    if (mLabelParser == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    uint32_t n = static_cast<uint32_t>(*size);
    Check(Translate(mLabelParser->GetStatus(reinterpret_cast<unsigned char*>(buf), &n, timeoutMs)));
    if (n == 0 || n > static_cast<uint32_t>(*size)) OBRI_THROW(kOBRIErr_Other);
    *size = static_cast<int>(n);
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdLabel %s--- %d size %d\n", "GetStatus", err, size ? *size : 0);
  return err;
}

// Mode 1 gives the layer the status command and its two reply keys; every
// string is checked before anything changes.
OBRI_Err OBRIUDCmdLabel::IOCTL(OBRI_IOCTLMode mode, void* param) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "IOCTL");
  OBRI_Err err = kOBRIErr_Success;
  try {
    if (mode != kOBRIIOCTL_StatusCommand) OBRI_THROW_QUIET(kOBRIErr_Success);
    const OBRIUDStatusCommandInfo* info = static_cast<const OBRIUDStatusCommandInfo*>(param);
    auto empty = [](const char* s) { return s == nullptr || s[0] == '\0'; };
    if (mLabelParser == nullptr || info == nullptr || empty(info->statusCommand) ||
        empty(info->firstReplyKey) || empty(info->lastReplyKey))
      OBRI_THROW(kOBRIErr_InvalidParam);
    auto bytes = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    auto length = [](const char* s) { return static_cast<uint32_t>(std::strlen(s)); };
    Check(Translate(mLabelParser->SetStatusCommand(
        bytes(info->statusCommand), length(info->statusCommand), bytes(info->firstReplyKey),
        length(info->firstReplyKey), bytes(info->lastReplyKey), length(info->lastReplyKey))));
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdLabel %s--- %d\n", "IOCTL", err);
  return err;
}

// Runs while another thread may be blocked in a transfer of the job. The
// layer's cancel bit goes first: the layer checks it before every transfer,
// so once the raw link's transfers in flight are cancelled nothing more of
// the job is sent. The result is the raw link's.
OBRI_Err OBRIUDCmdLabel::Cancel() {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "Cancel");
  OBRI_Err err = kOBRIErr_Success;
  try {
    std::lock_guard<std::mutex> link(mLinkLock);
    if (mLabelParser == nullptr || mTransport == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    mCancelled = true;
    mLabelParser->Cancel();
    Check(Translate(mTransport->LMCancel(mRawLink)));
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDCmdLabel %s--- %d\n", "Cancel", err);
  return err;
}

// The job ends as a cancel ends it, and its end sends nothing held. A raw
// transfer in progress is cut, and the printer gets the soft reset that
// clears what it got of it; with none in progress the printer is left alone,
// and the layer's waits end at their next turn. No transfer starts after
// this, so none can slip in behind the check.
void OBRIUDCmdLabel::Abandon() {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "Abandon");
  if (mLabelParser != nullptr && mTransport != nullptr) {
    mAbandoned = true;
    mCancelled = true;
    mLabelParser->Cancel();
    if (mTransfers.load() > 0) mTransport->LMCancel(mRawLink);
  }
  _putlog(7, "OBRIUDCmdLabel %s---\n", "Abandon");
}

bool OBRIUDCmdLabel::StartTransfer() {
  mTransfers.fetch_add(1);
  if (!mAbandoned.load()) return true;
  mTransfers.fetch_sub(1);
  return false;
}

bool OBRIUDCmdLabel::static_write_callback(void* owner, const unsigned char* data, uint32_t size,
                                           uint32_t* done, int32_t timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "static_write_callback");
  OBRI_Err err = static_cast<OBRIUDCmdLabel*>(owner)->write_callback(data, size, done, timeoutMs);
  _putlog(7, "OBRIUDCmdLabel %s--- %d\n", "static_write_callback", err);
  return err == kOBRIErr_Success;
}

bool OBRIUDCmdLabel::static_read_callback(void* owner, unsigned char* buffer, uint32_t size,
                                          uint32_t* done, int32_t timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++ bufSize %d\n", "static_read_callback", static_cast<int>(size));
  OBRI_Err err = static_cast<OBRIUDCmdLabel*>(owner)->read_callback(buffer, size, done, timeoutMs);
  _putlog(7, "OBRIUDCmdLabel %s--- %d\n", "static_read_callback", err);
  return err == kOBRIErr_Success;
}

// One bulk OUT transfer. The bytes that went out are reported also on
// failure.
OBRI_Err OBRIUDCmdLabel::write_callback(const unsigned char* data, uint32_t size, uint32_t* done,
                                        int32_t timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "write_callback");
  if (size > 511) _putlog(7, "write big data. size is %d \n", static_cast<int>(size));
  OBRI_Err err = kOBRIErr_InvalidParam;
  int32_t n = 0;
  if (done != nullptr && size <= static_cast<uint32_t>(INT32_MAX)) {
    *done = 0;
    if (!StartTransfer()) {
      err = kOBRIErr_Cancelled;
    } else {
      n = static_cast<int32_t>(size);
      err = Translate(mTransport->LMWrite(mRawLink, data, &n, timeoutMs));
      mTransfers.fetch_sub(1);
      if (n < 0) n = 0;
      *done = static_cast<uint32_t>(n);
    }
  }
  _putlog(7, "OBRIUDCmdLabel %s--- %d \n", "write_callback", err);
  return err;
}

// One bulk IN transfer. Bytes that arrived before the transfer timed out are
// handed over as a short read rather than dropped.
OBRI_Err OBRIUDCmdLabel::read_callback(unsigned char* buffer, uint32_t size, uint32_t* done,
                                       int32_t timeoutMs) {
  _putlog(7, "OBRIUDCmdLabel %s+++\n", "read_callback");
  if (size > 511) _putlog(7, "read big data. size is %d \n", static_cast<int>(size));
  OBRI_Err err = kOBRIErr_InvalidParam;
  int32_t n = 0;
  if (done != nullptr && size <= static_cast<uint32_t>(INT32_MAX)) {
    *done = 0;
    if (!StartTransfer()) {
      err = kOBRIErr_Cancelled;
    } else {
      n = static_cast<int32_t>(size);
      err = Translate(mTransport->LMRead(mRawLink, buffer, &n, timeoutMs));
      mTransfers.fetch_sub(1);
      if (err == kOBRIErr_Timeout && n > 0 && static_cast<uint32_t>(n) < size) err = kOBRIErr_Success;
      _putlog(7, "read_callback  actSize %d\n", n);
      *done = n < 0 ? 0 : static_cast<uint32_t>(n);
    }
  }
  _putlog(7, "OBRIUDCmdLabel %s--- %d \n", "read_callback", err);
  return err;
}
