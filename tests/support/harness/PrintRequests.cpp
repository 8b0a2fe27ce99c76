/*
 * Sends single device requests to the daemon's command socket and turns their replies into
 * DataReply records. DeviceRequest encodes an operation with the device URI and timeout through
 * the client-side builder, then sends it on a fresh ExeCmdClient connection, opened as another uid
 * when one is given. Decode reads the reply's leading 32-bit size field and the bytes after it.
 * OpenLabel instead uses the caller's connection and carries a status command and its keys in the
 * device record.
 */
#include "PrintRequests.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "OBRIUDInData.h"
#include "Primitives/LocalAlloc.h"
#include "Socket/OBRIUDOperationTable.h"

namespace harness {

namespace {

// One request with the device's address on a connection of its own, made as
// `user` when one is given.
OBRI_Err DeviceRequest(const std::string& socket, OBRIUDOperationTable op, const std::string& uri,
                       int timeoutMs, std::vector<char>* reply, const uid_t* user = nullptr) {
  OBRIUDInData builder(op);
  // Only the URI is filled in; the other three device fields stay null, unlike OpenLabel's
  // request.
  OBRIUSBDevice device = {const_cast<char*>(uri.c_str()), nullptr, nullptr, nullptr};
  builder.SetDevice(device);
  builder.SetTimeout(timeoutMs);
  unsigned int size = 0;
  // Encode's buffer is released through LocalFree on every return path, including a failed
  // connect.
  std::unique_ptr<char, int (*)(void*)> payload(builder.Encode(&size), &LocalFree);
  ExeCmdClient client;
  // With no payload or no connection nothing is sent, and `reply` stays empty, so Decode leaves
  // size 0 and data empty.
  if (!payload || !(user ? client.ConnectAs(socket, *user) : client.Connect(socket))) return kNoReply;
  return client.Request(op, payload.get(), size, reply);
}

// Example: a 10-byte reply whose first four bytes hold 100 gives size 100, data the 6 bytes that
// follow, and whole 10, so a test can see a size field that claims more than arrived.
DataReply Decode(OBRI_Err err, const std::vector<char>& reply) {
  DataReply out;
  out.err = err;
  out.whole = reply.size();
  // Replies shorter than the size field, including an empty one, set only err and whole.
  if (reply.size() >= sizeof(uint32_t)) {
    std::memcpy(&out.size, reply.data(), sizeof out.size);
    const size_t n = std::min<size_t>(out.size, reply.size() - sizeof out.size);
    out.data.assign(reply.data() + sizeof out.size, n);
  }
  return out;
}

}  // namespace

DataReply Status(const std::string& socket, const std::string& uri, int timeoutMs) {
  std::vector<char> reply;
  OBRI_Err err = DeviceRequest(socket, kOBRIUDOp_GetStatus, uri, timeoutMs, &reply);
  return Decode(err, reply);
}

DataReply DeviceID(const std::string& socket, const std::string& uri, int timeoutMs) {
  std::vector<char> reply;
  OBRI_Err err = DeviceRequest(socket, kOBRIUDOp_GetDeviceID, uri, timeoutMs, &reply);
  return Decode(err, reply);
}

OBRI_Err Cancel(const std::string& socket, const std::string& uri) {
  // Cancel passes timeout 0 and no reply buffer, so only the error code comes back.
  return DeviceRequest(socket, kOBRIUDOp_Cancel, uri, 0, nullptr);
}

OBRI_Err Cancel(const std::string& socket, const std::string& uri, uid_t user) {
  return DeviceRequest(socket, kOBRIUDOp_Cancel, uri, 0, nullptr, &user);
}

OBRI_Err OpenLabel(ExeCmdClient& client, const std::string& uri, const StatusCommand& status, uint64_t& handle) {
  OBRIUSBDevice device = {const_cast<char*>(uri.c_str()), const_cast<char*>(status.command),
                          const_cast<char*>(status.firstKey), const_cast<char*>(status.lastKey)};
  OBRIUDInData builder(kOBRIUDOp_OpenChannel);
  builder.SetDevice(device);
  builder.SetChannel(kOBRIOpenCh_Label);
  builder.SetTimeout(5000);
  unsigned int size = 0;
  std::unique_ptr<char, int (*)(void*)> payload(builder.Encode(&size), &LocalFree);
  std::vector<char> reply;
  if (!payload) return kNoReply;
  OBRI_Err err = client.Request(kOBRIUDOp_OpenChannel, payload.get(), size, &reply);
  // `handle` is written only on success with a reply of exactly its size; otherwise the caller's
  // value stays.
  if (err == 0 && reply.size() == sizeof handle) std::memcpy(&handle, reply.data(), sizeof handle);
  return err;
}

DataReply Control(const std::string& socket, const std::string& uri, const std::string& command) {
  std::vector<char> reply;
  // Control is built by ExeCmdClient's own helper, not the builder here, but its reply is decoded
  // the same way.
  OBRI_Err err = ExeCmdClient::Control(socket, uri, kOBRIIOCTL_D4CTRL, command, &reply);
  return Decode(err, reply);
}

}  // namespace harness
