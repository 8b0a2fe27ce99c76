/*
 * Builds each channel request with the client-side builder, sends it as one frame on the held
 * connection and turns the reply frame into an error code plus decoded output. Open has to succeed
 * first: it stores the handle that Write, SendWrite, Read and Close put into their requests.
 * Encoded owns each encoded buffer and releases it with LocalFree when it goes out of scope.
 * Control makes a connection of its own for every call.
 */
#include "ExeCmdClient.h"

#include <cstring>
#include <memory>

#include "OBRIUDInData.h"
#include "Primitives/LocalAlloc.h"

namespace harness {

namespace {

struct Encoded {
  // The deleter is LocalFree, matched to the buffer the builder's Encode returns.
  std::unique_ptr<char, int (*)(void*)> data{nullptr, &LocalFree};
  unsigned int size = 0;
};

Encoded Encode(OBRIUDInData& builder) {
  Encoded e;
  e.data.reset(builder.Encode(&e.size));
  return e;
}

// Write and SendWrite share this layout; the 64-bit handle travels in the builder's
// command-pointer field.
Encoded EncodeWrite(uint64_t handle, const void* data, uint32_t size, int timeoutMs) {
  OBRIUDInData builder(kOBRIUDOp_Write);
  builder.SetCMDHandle(reinterpret_cast<OBRIUDCmdBase*>(handle));
  builder.SetWriteBuffer(static_cast<const char*>(data), size);
  builder.SetTimeout(timeoutMs);
  return Encode(builder);
}

OBRIUSBDevice DeviceOf(const std::string& uri) {
  // The name pointer borrows uri's storage, so the result is only usable while uri lives; the
  // other three fields stay null.
  OBRIUSBDevice device = {const_cast<char*>(uri.c_str()), nullptr, nullptr, nullptr};
  return device;
}

}  // namespace

OBRI_Err ExeCmdClient::Request(uint16_t operation, const void* payload, uint32_t size,
                               std::vector<char>* out, int timeoutMs) {
  Reply reply;
  // A failed send and a connection that ends without a whole reply frame both become kNoReply.
  if (!mClient.SendFrame(operation, payload, size)) return kNoReply;
  if (!mClient.ReadReply(reply, timeoutMs)) return kNoReply;
  if (out) *out = std::move(reply.payload);
  return reply.err;
}

OBRI_Err ExeCmdClient::Open(const std::string& uri, OBRI_OpenChChannel channel, OBRI_OpenIFType ifType,
                            int timeoutMs) {
  OBRIUDInData builder(kOBRIUDOp_OpenChannel);
  builder.SetDevice(DeviceOf(uri));
  builder.SetChannel(channel);
  builder.SetTimeout(timeoutMs);
  builder.SetOpenIFType(ifType);
  Encoded e = Encode(builder);
  std::vector<char> out;
  OBRI_Err err = Request(kOBRIUDOp_OpenChannel, e.data.get(), e.size, &out);
  // The handle is taken only from a successful 8-byte reply; otherwise mHandle keeps its earlier
  // value.
  if (err == 0 && out.size() == sizeof(uint64_t)) std::memcpy(&mHandle, out.data(), sizeof mHandle);
  return err;
}

bool ExeCmdClient::SendWrite(const void* data, uint32_t size, int timeoutMs) {
  Encoded e = EncodeWrite(mHandle, data, size, timeoutMs);
  return mClient.SendFrame(kOBRIUDOp_Write, e.data.get(), e.size);
}

OBRI_Err ExeCmdClient::Write(const void* data, uint32_t size, uint32_t& written, int timeoutMs) {
  Encoded e = EncodeWrite(mHandle, data, size, timeoutMs);
  std::vector<char> out;
  written = 0;
  // The reply wait is the daemon-side timeout plus 30 s, so the 10000 ms default waits up to 40000
  // ms.
  OBRI_Err err = Request(kOBRIUDOp_Write, e.data.get(), e.size, &out, timeoutMs + 30000);
  // A 4-byte payload sets written even when err is nonzero; any other size leaves it 0.
  if (out.size() == sizeof(uint32_t)) std::memcpy(&written, out.data(), sizeof written);
  return err;
}

OBRI_Err ExeCmdClient::Read(int32_t readSize, std::vector<char>& out, int timeoutMs) {
  OBRIUDInData builder(kOBRIUDOp_Read);
  builder.SetCMDHandle(reinterpret_cast<OBRIUDCmdBase*>(mHandle));
  builder.SetReadSize(readSize);
  builder.SetTimeout(timeoutMs);
  Encoded e = Encode(builder);
  std::vector<char> reply;
  out.clear();
  OBRI_Err err = Request(kOBRIUDOp_Read, e.data.get(), e.size, &reply, timeoutMs + 30000);
  // The payload starts with a 4-byte count n, and bytes are copied only when n fits: a 10-byte
  // reply with n = 6 gives 6 bytes, n = 7 gives none. A readSize of 0 or less leaves out empty.
  if (err == 0 && reply.size() >= sizeof(uint32_t)) {
    uint32_t n;
    std::memcpy(&n, reply.data(), sizeof n);
    if (readSize > 0 && sizeof n + n <= reply.size()) out.assign(reply.begin() + sizeof n, reply.begin() + sizeof n + n);
  }
  return err;
}

OBRI_Err ExeCmdClient::Close() {
  // Close sends the fixed record as it is, not through the builder.
  OBRIUDCloseChInData in = {reinterpret_cast<OBRIUDCmdBase*>(mHandle)};
  return Request(kOBRIUDOp_CloseChannel, &in, sizeof in, nullptr);
}

OBRI_Err ExeCmdClient::Control(const std::string& socketPath, const std::string& uri, uint32_t mode,
                               const std::string& command, std::vector<char>* reply) {
  ExeCmdClient client;
  if (!client.Connect(socketPath)) return kNoReply;
  OBRIUDInData builder(kOBRIUDOp_IOCTL);
  builder.SetDevice(DeviceOf(uri));
  builder.SetIOCTLMode(mode);
  builder.SetWriteBuffer(command.data(), static_cast<unsigned int>(command.size()));
  // The timeout is fixed at 3000 ms, whatever the mode.
  builder.SetTimeout(3000);
  Encoded e = Encode(builder);
  if (!e.data) {
    // The builder lays out only mode 1001; other modes get the bare fixed part.
    uint32_t bare[2] = {8, mode};
    return client.Request(kOBRIUDOp_IOCTL, bare, sizeof bare, reply);
  }
  return client.Request(kOBRIUDOp_IOCTL, e.data.get(), e.size, reply);
}

}  // namespace harness
