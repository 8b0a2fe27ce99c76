/*
 * Carries one request frame to a daemon socket and reads back its header and payload, with bounded
 * waits and size checks. Exchange sends through OBRISerialDataConverter, then reads the fixed
 * header and the payload with ReceiveExactly. ReceiveExactly polls the socket in short slices, so
 * a deadline or the stop flag can end the wait. mOpen lets Close and the destructor close the
 * socket only once. mRefused marks a failure in which the service closed the connection before any
 * reply header came, and ConnectAndExchange retries only that case under one overall deadline.
 */
#include "OBRIClientConnection.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "Primitives/XGTimer.h"
#include "Socket/OBRISerialDataConverter.h"

#include <unistd.h>

#include <algorithm>

namespace {

// Bounds only the sending of the request frame; the reply has its own wait.
const int kSendTimeoutMs = 10000;
const int kSliceMs = 0;  // the socket stretches 0 to a one-second wait
const useconds_t kRefusedRetryPauseUs = 100000;  // as the socket's connect retries

}  // namespace

int OBRIClientReplyWait(int timeoutMs) {
  // The daemon's default waits (device lookup, idle connection) stay below this.
  if (timeoutMs < 0) return 600000;
  // A 5000 ms time-out gives 35000 ms; values within 30000 of INT_MAX saturate instead of
  // overflowing.
  return timeoutMs > 0x7FFFFFFF - 30000 ? 0x7FFFFFFF : timeoutMs + 30000;
}

OBRIClientConnection::OBRIClientConnection() : mSocket(false), mOpen(false), mRefused(false) {}

OBRIClientConnection::~OBRIClientConnection() { Close(); }

OBRI_Err OBRIClientConnection::Connect(const char* path, int ms) {
  // Clears a refusal left from an earlier attempt.
  mRefused = false;
  OBRI_Err err = mSocket.Open(path, ms);
  mOpen = err == 0;
  return err;
}

void OBRIClientConnection::Close() {
  // Closing only when open lets Close run again from the retry loop and from the destructor.
  if (mOpen) mSocket.Close();
  mOpen = false;
}

OBRI_Err OBRIClientConnection::ReceiveExactly(char* buffer, unsigned int size, bool bounded,
                                              XGTimerTime deadline,
                                              const std::atomic<bool>* stop) {
  unsigned int done = 0;
  while (done < size) {
    if (stop != nullptr && stop->load()) return kOBRIErr_Cancelled;
    // Only a bounded wait looks at the deadline; otherwise the loop waits for data, an error or
    // stop.
    if (bounded && XGTimerIsFiredWithEnd(deadline)) return kOBRIErr_Timeout;
    unsigned int length = size - done;
    // Read may deliver fewer bytes than asked and reports how many through length.
    OBRI_Err err = mSocket.Read(buffer + done, length, -1, kSliceMs);
    // A timed-out slice is no error: the loop goes round to check stop and the deadline again.
    if (err == kOBRIErr_Timeout) continue;
    if (err != 0) return err;
    done += length;
  }
  return 0;
}

OBRI_Err OBRIClientConnection::Exchange(OBRIUDOperationTable operation, const char* payload,
                                        unsigned int size, OBRI_Err& result,
                                        std::vector<char>& reply, unsigned int maxReply,
                                        int waitMs, const std::atomic<bool>* stop) {
  reply.clear();
  // Starts as kOBRIErr_Other, so a failed exchange never reports the daemon's success.
  result = kOBRIErr_Other;
  mRefused = false;
  OBRI_Err err = 0;
  bool answered = false;
  try {
    if (!mOpen) OBRI_THROW(kOBRIErr_InvalidParam);
    err = OBRISerialDataConverter::SendUDData(payload, size, operation, 0, &mSocket, -1,
                                              kSendTimeoutMs);
    if (err != 0) OBRI_THROW(err);
    bool bounded = waitMs >= 0;
    // One deadline covers the header and the payload together: with waitMs 35000 the payload gets
    // whatever the header left of 35 s.
    XGTimerTime deadline = XGTimerGetTimeFromCurrent(bounded ? waitMs : 0);
    unsigned char wire[kOBRIUDHeaderSize];
    err = ReceiveExactly(reinterpret_cast<char*>(wire), sizeof(wire), bounded, deadline, stop);
    if (err != 0) OBRI_THROW(err);
    // The service has answered from here on, so a later failure is no refusal.
    answered = true;
    OBRIUDHeader header = OBRIUDHeaderDecode(wire);
    // The reply must answer this request and fit what the request can get.
    if (header.operation != operation || header.dataSize > maxReply) OBRI_THROW(kOBRIErr_Other);
    // maxReply was checked above, so a header cannot grow the buffer past what the caller allows.
    reply.resize(header.dataSize);
    if (header.dataSize > 0) {
      err = ReceiveExactly(reply.data(), header.dataSize, bounded, deadline, stop);
      if (err != 0) OBRI_THROW(err);
    }
    result = header.err;
  }
  OBRI_CATCH(err)
  // A reset after part of the answer is no refusal: the request was read.
  mRefused = err != 0 && !answered && mSocket.PeerClosedUnread();
  return err;
}

OBRI_Err OBRIClientConnection::ConnectAndExchange(const char* path, int connectMs,
                                                  OBRIUDOperationTable operation,
                                                  const char* payload, unsigned int size,
                                                  OBRI_Err& result, std::vector<char>& reply,
                                                  unsigned int maxReply, int waitMs,
                                                  const std::atomic<bool>* stop) {
  // One deadline spans all attempts; each Connect gets what is left, clamped at 0 once it has
  // passed.
  const XGTimerTime deadline = XGTimerGetTimeFromCurrent(connectMs);
  for (;;) {
    const XGTimerTime left = std::max<XGTimerTime>(XGTimerRemainTimeUntilFired(deadline), 0);
    OBRI_Err err = Connect(path, static_cast<int>(left));
    if (err == 0) err = Exchange(operation, payload, size, result, reply, maxReply, waitMs, stop);
    // Retries only a refusal; success, any other failure, the end of the deadline or a set stop
    // flag returns the last error.
    if (err == 0 || !mRefused || XGTimerIsFiredWithEnd(deadline) || (stop && stop->load()))
      return err;
    // The refused socket is closed before the pause so the next Connect opens a fresh one.
    Close();
    usleep(kRefusedRetryPauseUs);
  }
}
