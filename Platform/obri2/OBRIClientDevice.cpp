/*
 * Turns the requests for one device address into request frames for the print service. Each
 * request names the device by its address in an OBRIUDInData and is encoded into a LocalAlloc
 * block. Exchange sends it through ConnectAndExchange, which keeps trying to be accepted for up to
 * kConnectTimeoutMs. Request runs this on a connection that closes when it returns. OpenChannel
 * keeps its connection alive and hands it, with the command handle from the reply, to a new
 * OBRIClientChannel. Status, device-ID and control replies share one fixed layout, which
 * CopyDataReply checks and copies out.
 */
#include "OBRIClientDevice.h"

#include <cstring>
#include <memory>

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIClientChannel.h"
#include "OBRIClientConnection.h"
#include "OBRIUDInData.h"
#include "Primitives/LocalAlloc.h"

namespace {

const int kConnectTimeoutMs = 5000;
// Cancel takes no caller time-out; through OBRIClientReplyWait this fixed one lets the client wait
// 60000 ms for the reply.
const int kCancelTimeoutMs = 30000;

struct LocalFreeDeleter {
  void operator()(char* block) const { LocalFree(block); }
};

}  // namespace

OBRIClientDevice::OBRIClientDevice(const char* address) : mAddress(address) {}

// Connects to the print service, sends the request for this device and
// waits for its reply.
OBRI_Err OBRIClientDevice::Exchange(OBRIClientConnection& connection, OBRIUDInData& request,
                                    int operation, std::string& reply, unsigned int maxReply,
                                    int timeout) {
  OBRI_Err err = 0;
  try {
    // Only deviceURI is set, and it points into mAddress for the length of this call.
    OBRIUSBDevice device = {};
    device.deviceURI = const_cast<char*>(mAddress.c_str());
    request.SetDevice(device);
    request.SetTimeout(timeout);
    unsigned int length = 0;
    std::unique_ptr<char, LocalFreeDeleter> payload(request.Encode(&length));
    if (!payload) OBRI_THROW(kOBRIErr_NoMemory);
    std::vector<char> bytes;
    OBRI_Err result = 0;
    err = connection.ConnectAndExchange(OBRI_PRINT_SOCKET_PATH, kConnectTimeoutMs,
                                        static_cast<OBRIUDOperationTable>(operation), payload.get(),
                                        length, result, bytes, maxReply,
                                        OBRIClientReplyWait(timeout));
    // A connection failure is returned as it is. Otherwise the payload is kept and the daemon's
    // result becomes the return value, so the reply is filled even when the daemon reports an
    // error.
    if (err != 0) OBRI_THROW(err);
    reply.assign(bytes.begin(), bytes.end());
    err = result;
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRIClientDevice::Request(OBRIUDInData& request, int operation, std::string& reply,
                                   unsigned int maxReply, int timeout) {
  // The connection is destroyed on return, and its destructor closes the socket.
  OBRIClientConnection connection;
  return Exchange(connection, request, operation, reply, maxReply, timeout);
}

// Status and device ID: one request each, the same 516-byte reply.
OBRI_Err OBRIClientDevice::DataRequest(int operation, uint8_t* data, uint64_t* size,
                                       int timeout) {
  OBRIUDInData request(static_cast<OBRIUDOperationTable>(operation));
  std::string reply;
  OBRI_Err err = Request(request, operation, reply, sizeof(OBRIUDGetStatusOutData), timeout);
  // *size is the capacity on entry and is overwritten with the count only on success.
  return err != 0 ? err : CopyDataReply(reply, data, *size, size);
}

OBRI_Err OBRIClientDevice::CopyDataReply(const std::string& reply, uint8_t* data,
                                         uint64_t capacity, uint64_t* size) {
  uint32_t count;
  // The checks run in order. A reply of the wrong length, or a count beyond kOBRIUDDataAreaSize,
  // is kOBRIErr_Other. A count above the caller's capacity is kOBRIErr_InvalidParam and leaves
  // data and *size untouched.
  if (reply.size() != sizeof(OBRIUDGetStatusOutData)) return kOBRIErr_Other;
  std::memcpy(&count, reply.data(), sizeof(count));
  if (count > kOBRIUDDataAreaSize) return kOBRIErr_Other;
  if (count > capacity) return kOBRIErr_InvalidParam;
  std::memcpy(data, reply.data() + sizeof(count), count);
  *size = count;
  return 0;
}

OBRI_Err OBRIClientDevice::OpenChannel(uint32_t channel, int timeout, OBRIClientChannel** out) {
  OBRI_Err err = 0;
  try {
    *out = nullptr;
    OBRIUDInData request(kOBRIUDOp_OpenChannel);
    request.SetChannel(channel);
    request.SetOpenIFType(0);
    // The channel's connection stays open: the daemon accepts the handle
    // back only on the connection that opened it.
    std::unique_ptr<OBRIClientConnection> connection(new OBRIClientConnection());
    std::string reply;
    err = Exchange(*connection, request, kOBRIUDOp_OpenChannel, reply,
                   sizeof(OBRIUDOpenChOutData), timeout);
    if (err != 0) return err;  // the daemon's answer, or the connection's failure
    OBRIUDOpenChOutData opened = {};
    // The reply must be exactly one open record with a non-null handle. Otherwise the unique_ptr
    // drops the connection and no channel is given out.
    if (reply.size() != sizeof(opened)) OBRI_THROW(kOBRIErr_Other);
    std::memcpy(&opened, reply.data(), sizeof(opened));
    if (opened.cmdHandle == nullptr) OBRI_THROW(kOBRIErr_Other);
    *out = new OBRIClientChannel(std::move(connection), opened.cmdHandle);
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRIClientDevice::GetStatus(uint8_t* data, uint64_t* size, int timeout) {
  return DataRequest(kOBRIUDOp_GetStatus, data, size, timeout);
}

OBRI_Err OBRIClientDevice::GetDeviceID(uint8_t* data, uint64_t* size, int timeout) {
  return DataRequest(kOBRIUDOp_GetDeviceID, data, size, timeout);
}

OBRI_Err OBRIClientDevice::Control(int timeout, const uint8_t* command, uint32_t commandSize,
                                   uint8_t* replyData, uint32_t* replySize) {
  // Refused before anything is encoded, so an oversized command never reaches the service.
  if (commandSize > kOBRIUDDataAreaSize) return kOBRIErr_InvalidParam;
  OBRIUDInData request(kOBRIUDOp_IOCTL);
  request.SetIOCTLMode(kOBRIIOCTL_D4CTRL);
  request.SetWriteBuffer(reinterpret_cast<const char*>(command), commandSize);
  std::string reply;
  OBRI_Err err = Request(request, kOBRIUDOp_IOCTL, reply, sizeof(OBRIUDD4CTRLOutData), timeout);
  if (err != 0) return err;
  // size carries the capacity in and the count out. *replySize changes only on success, and the
  // count fits 32 bits because it cannot exceed a capacity taken from *replySize.
  uint64_t size = *replySize;
  err = CopyDataReply(reply, replyData, size, &size);
  if (err == 0) *replySize = static_cast<uint32_t>(size);
  return err;
}

OBRI_Err OBRIClientDevice::Cancel() {
  OBRIUDInData request(kOBRIUDOp_Cancel);
  std::string reply;
  // maxReply 0: the cancel reply carries only the daemon's result, no payload.
  return Request(request, kOBRIUDOp_Cancel, reply, 0, kCancelTimeoutMs);
}
