/*
 * Sends the writes, reads and close of one open channel as request frames on the connection that
 * opened it, each carrying the daemon's command handle. Write and Read encode an OBRIUDInData
 * request into a LocalAlloc block and pass it through Request, which runs one Exchange on the
 * owned connection. They then check the reply's leading 32-bit count against what was offered or
 * asked for. Once a connection-level failure or an inconsistent count sets mBroken, every later
 * Request answers kOBRIErr_Other without touching the socket.
 */
#include "OBRIClientChannel.h"

#include <cstring>

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDInData.h"
#include "Primitives/LocalAlloc.h"

namespace {

// Frees the encoded request with LocalFree, so each throw after encoding still releases the block.
struct LocalFreeDeleter {
  void operator()(char* block) const { LocalFree(block); }
};
typedef std::unique_ptr<char, LocalFreeDeleter> LocalBlock;

// Callers check that the reply holds at least four bytes before calling, and memcpy avoids any
// alignment demand on the vector's bytes.
uint32_t ReadU32(const std::vector<char>& reply) {
  uint32_t value;
  std::memcpy(&value, reply.data(), sizeof(value));
  return value;
}

}  // namespace

OBRIClientChannel::OBRIClientChannel(std::unique_ptr<OBRIClientConnection> connection,
                                     OBRIUDCmdBase* cmdHandle)
    : mConnection(std::move(connection)), mCmdHandle(cmdHandle), mBroken(false) {}

OBRIClientChannel::~OBRIClientChannel() = default;

OBRI_Err OBRIClientChannel::Request(OBRIUDOperationTable operation, const char* payload,
                                    unsigned int size, std::vector<char>& reply,
                                    unsigned int maxReply, int timeout) {
  if (mBroken) return kOBRIErr_Other;
  OBRI_Err result = 0;
  // The daemon's answer lands in result, while err reports only the connection.
  OBRI_Err err = mConnection->Exchange(operation, payload, size, result, reply, maxReply,
                                       OBRIClientReplyWait(timeout));
  if (err != 0) {
    mBroken = true;  // the reply may still come: this connection is out of step
    return err;
  }
  return result;
}

OBRI_Err OBRIClientChannel::Write(const uint8_t* data, uint64_t* size, int timeout) {
  OBRI_Err err = 0;
  try {
    if (data == nullptr || size == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    // Caps one request before the narrowing cast: with *size 1 000 000, offered is 262 144, and
    // *size later reports what the daemon took.
    uint32_t offered = *size < kMaxWrite ? static_cast<uint32_t>(*size) : kMaxWrite;
    *size = 0;
    // Nothing to send: leaves with *size already 0 and no request made.
    if (offered == 0) OBRI_THROW_QUIET(0);
    OBRIUDInData request(kOBRIUDOp_Write);
    request.SetCMDHandle(mCmdHandle);
    request.SetTimeout(timeout);
    request.SetWriteBuffer(reinterpret_cast<const char*>(data), offered);
    unsigned int length = 0;
    LocalBlock payload(request.Encode(&length));
    if (!payload) OBRI_THROW(kOBRIErr_NoMemory);
    std::vector<char> reply;
    // A write reply is only the four-byte count, so anything larger is refused by the connection.
    err = Request(kOBRIUDOp_Write, payload.get(), length, reply, sizeof(uint32_t), timeout);
    // The count comes with success and with a time-out after part of the data.
    if (err == 0 || err == kOBRIErr_Timeout) {
      // A missing count or one above what was offered puts the two sides out of step, so the
      // channel is marked broken.
      if (reply.size() != sizeof(uint32_t) || ReadU32(reply) > offered) {
        mBroken = true;
        OBRI_THROW(kOBRIErr_Other);
      }
      *size = ReadU32(reply);
    }
    // A time-out still returns kOBRIErr_Timeout, after *size has taken the partial count.
    if (err != 0) OBRI_THROW(err);
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRIClientChannel::Read(uint8_t* data, uint64_t* size, int timeout) {
  OBRI_Err err = 0;
  try {
    // A null data is allowed only with *size 0, the query for the pending reply's size.
    if (size == nullptr || (data == nullptr && *size != 0)) OBRI_THROW(kOBRIErr_InvalidParam);
    uint32_t wanted = *size < kMaxRead ? static_cast<uint32_t>(*size) : kMaxRead;
    OBRIUDInData request(kOBRIUDOp_Read);
    request.SetCMDHandle(mCmdHandle);
    request.SetReadSize(static_cast<int>(wanted));
    request.SetTimeout(timeout);
    unsigned int length = 0;
    LocalBlock payload(request.Encode(&length));
    if (!payload) OBRI_THROW(kOBRIErr_NoMemory);
    std::vector<char> reply;
    // Room for the count, wanted bytes and one more: wanted 100 admits replies up to 105 bytes.
    err = Request(kOBRIUDOp_Read, payload.get(), length, reply, sizeof(uint32_t) + wanted + 1,
                  timeout);
    if (err != 0) OBRI_THROW(err);
    if (reply.size() < sizeof(uint32_t)) OBRI_THROW(kOBRIErr_Other);
    uint32_t count = ReadU32(reply);
    if (wanted == 0) {
      *size = count;  // the size of the pending reply
    } else {
      // The reply must be exactly the count and its bytes, such as count 10 in a 14-byte reply,
      // before anything is copied into data.
      if (count > wanted || reply.size() != sizeof(uint32_t) + count) OBRI_THROW(kOBRIErr_Other);
      std::memcpy(data, reply.data() + sizeof(uint32_t), count);
      *size = count;
    }
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRIClientChannel::Close(int timeout) {
  OBRI_Err err = 0;
  try {
    OBRIUDCloseChInData record = {mCmdHandle};
    std::vector<char> reply;
    err = Request(kOBRIUDOp_CloseChannel, reinterpret_cast<const char*>(&record), sizeof(record),
                  reply, 0, timeout);
    // The connection is closed even when the close request failed.
    mConnection->Close();
    if (err != 0) OBRI_THROW(err);
  }
  OBRI_CATCH(err)
  return err;
}
