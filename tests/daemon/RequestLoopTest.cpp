// The per-connection request loop on a socketpair, with a recording service.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "MalformedRequests.h"
#include "OBRIUDInData.h"
#include "Primitives/LocalAlloc.h"
#include "RequestLoopSupport.h"

using harness::kHangGuardMs;
using harness::Reply;
using looptest::Connection;
using looptest::FakeHandle;
using looptest::FakeService;

namespace {

// Encode hands back a buffer that must be released with LocalFree, and its size through the
// out-parameter. Copying the bytes into a std::string first lets the buffer be freed before
// returning, so every helper below returns an owned request payload.
std::string Built(OBRIUDInData& builder) {
  unsigned int size = 0;
  char* data = builder.Encode(&size);
  std::string out(data, size);
  LocalFree(data);
  return out;
}

// Only the address is set; the other three device strings stay null. In the protocol tests, null
// strings go on the wire as zero offsets, so the payload holds just the fixed part and the
// address.
std::string OpenRequest(const char* address) {
  OBRIUDInData b(kOBRIUDOp_OpenChannel);
  OBRIUSBDevice device = {const_cast<char*>(address), nullptr, nullptr, nullptr};
  b.SetDevice(device);
  b.SetChannel(kOBRIOpenCh_Direct);
  return Built(b);
}

// A close payload is the raw bytes of the handle pointer itself, sizeof handle bytes. On a 64-bit
// build that is exactly the 8 bytes the close rule accepts (7 or 9 bytes are refused).
std::string HandleRecord(OBRIUDCmdBase* handle) {
  return std::string(reinterpret_cast<const char*>(&handle), sizeof handle);
}

std::string WriteRequest(OBRIUDCmdBase* handle, const std::string& data, int timeout = 1000) {
  OBRIUDInData b(kOBRIUDOp_Write);
  b.SetCMDHandle(handle);
  b.SetWriteBuffer(data.data(), static_cast<unsigned int>(data.size()));
  b.SetTimeout(timeout);
  return Built(b);
}

// A readSize of 0 is also sent as-is. Against FakeService it returns a five-byte reply whose count
// is 7, rather than data.
std::string ReadRequest(OBRIUDCmdBase* handle, int readSize) {
  OBRIUDInData b(kOBRIUDOp_Read);
  b.SetCMDHandle(handle);
  b.SetReadSize(readSize);
  return Built(b);
}

// Shows that the loop has ended the connection: a further request gets no
// reply before the end of the connection.
void ExpectEnded(Connection& c) {
  // A well-formed close record with a null handle is used, so a missing reply cannot come from a
  // malformed request, which ends the connection silently too. Shutting down the write side means
  // a loop still running sees the end of input after this frame. Waiting kHangGuardMs keeps the
  // test from hanging if a reply never comes.
  const std::string close(8, '\0');
  c.client().SendFrame(kOBRIUDOp_CloseChannel, close.data(), 8);
  c.client().ShutdownWrite();
  Reply none;
  EXPECT_FALSE(c.client().ReadReply(none, kHangGuardMs));
  EXPECT_TRUE(c.client().Ended());
}

// Sends one request and reads its reply.
Reply Ask(Connection& c, uint16_t operation, const std::string& payload) {
  // Failures here are non-fatal EXPECTs, so the returned Reply may be default-constructed. Callers
  // check err or payload afterwards, and ASSERT where a later step depends on it.
  Reply reply;
  EXPECT_TRUE(c.client().SendFrame(operation, payload.data(), static_cast<uint32_t>(payload.size())));
  EXPECT_TRUE(c.client().ReadReply(reply)) << "no reply to operation " << operation;
  EXPECT_EQ(reply.operation, operation);
  return reply;
}

// The open reply carries the handle as pointer-sized raw bytes. Any other payload size, such as
// the empty payload of a refused open, gives nullptr, which the callers' ASSERT_NE catches.
OBRIUDCmdBase* HandleIn(const Reply& r) {
  OBRIUDCmdBase* h = nullptr;
  if (r.payload.size() == sizeof h) std::memcpy(&h, r.payload.data(), sizeof h);
  return h;
}

// The count is the first four payload bytes in host byte order. memcpy avoids an unaligned read. A
// payload shorter than four bytes gives 0.
uint32_t CountIn(const Reply& r) {
  uint32_t n = 0;
  if (r.payload.size() >= 4) std::memcpy(&n, r.payload.data(), 4);
  return n;
}

// One connection runs the whole life of a handle. A second open is refused without reaching the
// service, because mCalls ends up holding only the first Open and the Close.
TEST(RequestLoop, OpenWriteReadCloseOnOneConnection) {
  FakeService service;
  {
    Connection c(service);
    Reply open = Ask(c, kOBRIUDOp_OpenChannel, OpenRequest("zorvaUSB://ZORVA/M1?serial=1"));
    ASSERT_EQ(open.err, 0);
    OBRIUDCmdBase* handle = HandleIn(open);
    ASSERT_NE(handle, nullptr);

    Reply again = Ask(c, kOBRIUDOp_OpenChannel, OpenRequest("zorvaUSB://ZORVA/M1?serial=1"));
    EXPECT_EQ(again.err, kOBRIErr_AlreadyOpen);
    EXPECT_TRUE(again.payload.empty());

    // The write reply's count is the bytes the handle took: 5 for "hello".
    Reply write = Ask(c, kOBRIUDOp_Write, WriteRequest(handle, "hello"));
    EXPECT_EQ(write.err, 0);
    EXPECT_EQ(CountIn(write), 5u);

    Reply size = Ask(c, kOBRIUDOp_Read, ReadRequest(handle, 0));
    EXPECT_EQ(size.err, 0);
    ASSERT_EQ(size.payload.size(), 5u);
    EXPECT_EQ(CountIn(size), 7u);

    // A read of 4 returns the count 4 in host order (little-endian on the platforms this expects),
    // followed by the data, for 8 bytes in all.
    Reply data = Ask(c, kOBRIUDOp_Read, ReadRequest(handle, 4));
    EXPECT_EQ(data.err, 0);
    EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), std::string("\x04\0\0\0abcd", 8));

    Reply close = Ask(c, kOBRIUDOp_CloseChannel, HandleRecord(handle));
    EXPECT_EQ(close.err, 0);
    // Finish lets the loop end before the scope closes. The service is inspected only after
    // Connection is gone, so the loop no longer touches it.
    c.Finish();
  }
  ASSERT_EQ(service.mHandles.size(), 1u);
  EXPECT_EQ(service.mHandles[0]->mWritten, "hello");
  EXPECT_EQ(service.mCalls, (std::vector<std::string>{"Open zorvaUSB://ZORVA/M1?serial=1", "Close"}));
}

TEST(RequestLoop, OtherHandlesAreRefusedAndTheOwnOneClosedAtTheEnd) {
  FakeService service;
  // stranger is a FakeHandle the service never opened, so its address belongs to no connection.
  FakeHandle stranger;
  Connection c(service);
  Reply open = Ask(c, kOBRIUDOp_OpenChannel, OpenRequest("zorvaUSB://ZORVA/M1?serial=1"));
  OBRIUDCmdBase* handle = HandleIn(open);

  // Write and read naming another handle: -7, the connection goes on.
  EXPECT_EQ(Ask(c, kOBRIUDOp_Write, WriteRequest(&stranger, "x")).err, kOBRIErr_InvalidParam);
  EXPECT_EQ(Ask(c, kOBRIUDOp_Read, ReadRequest(&stranger, 4)).err, kOBRIErr_InvalidParam);
  // A null handle reaches the base operations, which answer -99.
  EXPECT_EQ(Ask(c, kOBRIUDOp_Write, WriteRequest(nullptr, "x")).err, kOBRIErr_Other);
  EXPECT_EQ(Ask(c, kOBRIUDOp_Read, ReadRequest(nullptr, 4)).err, kOBRIErr_Other);
  // Closing another handle: -7, then the connection ends and the loop closes
  // the connection's own handle.
  EXPECT_EQ(Ask(c, kOBRIUDOp_CloseChannel, HandleRecord(&stranger)).err, kOBRIErr_InvalidParam);
  ExpectEnded(c);
  c.Finish();
  // Only one close reached the service, and it was for the connection's own handle. The refused
  // close left stranger untouched, and its write was never performed.
  ASSERT_EQ(service.mClosed.size(), 1u);
  EXPECT_EQ(service.mClosed[0], handle);
  EXPECT_TRUE(stranger.mWritten.empty());
  EXPECT_FALSE(stranger.mClosed);
}

TEST(RequestLoop, ClientGoneWithAnOpenHandleHasItClosed) {
  FakeService service;
  {
    Connection c(service);
    Reply open = Ask(c, kOBRIUDOp_OpenChannel, OpenRequest("zorvaUSB://ZORVA/M1?serial=1"));
    ASSERT_EQ(open.err, 0);
    // No close is sent. Dropping the client is enough for the loop to close the open handle when
    // Connection is destroyed at the end of the scope.
    c.client().Close();
  }
  ASSERT_EQ(service.mClosed.size(), 1u);
  EXPECT_TRUE(service.mHandles[0]->mClosed);
}

TEST(RequestLoop, CloseWithoutAnOpenHandleIsAnsweredZero) {
  FakeService service;
  Connection c(service);
  // A close with a null handle and nothing open is answered 0 and never calls the service.
  EXPECT_EQ(Ask(c, kOBRIUDOp_CloseChannel, HandleRecord(nullptr)).err, 0);
  c.Finish();
  EXPECT_TRUE(service.mCalls.empty());
}

TEST(RequestLoop, PartialWriteAtTimeOutReportsItsCount) {
  FakeService service;
  Connection c(service);
  OBRIUDCmdBase* handle = HandleIn(Ask(c, kOBRIUDOp_OpenChannel, OpenRequest("zorvaUSB://a")));
  // The fake stops after 3 of the 6 bytes and reports a time-out. The reply still carries the
  // partial count 3 next to the error, rather than dropping it.
  service.mHandles[0]->mWriteResult = kOBRIErr_Timeout;
  service.mHandles[0]->mWriteLimit = 3;
  Reply write = Ask(c, kOBRIUDOp_Write, WriteRequest(handle, "abcdef"));
  EXPECT_EQ(write.err, kOBRIErr_Timeout);
  EXPECT_EQ(CountIn(write), 3u);
  c.Finish();
}

// A read asks the handle for at most the largest data a reply frame carries,
// however much the request wants; the reply holds what the handle delivered.
TEST(RequestLoop, ReadSizeIsClampedToTheLargestReply) {
  FakeService service;
  Connection c(service);
  OBRIUDCmdBase* handle = HandleIn(Ask(c, kOBRIUDOp_OpenChannel, OpenRequest("zorvaUSB://a")));
  ASSERT_EQ(service.mHandles.size(), 1u);
  FakeHandle& fake = *service.mHandles[0];
  // Each read delivers 10 bytes whatever is asked, so every reply is 4 count bytes + 10 data bytes
  // = 14. Only the size handed to the handle varies.
  fake.mReadLimit = 10;
  const int kMax = static_cast<int>(kOBRIUDMaxData);
  // INT_MAX and kMax + 1 are both cut to kMax; kMax and 100 pass unchanged. mReadAsked is cleared
  // per row so that exactly one handle read per request is seen.
  const struct {
    int requested, asked;
  } rows[] = {{INT_MAX, kMax}, {kMax + 1, kMax}, {kMax, kMax}, {100, 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.requested);
    fake.mReadAsked.clear();
    Reply read = Ask(c, kOBRIUDOp_Read, ReadRequest(handle, row.requested));
    EXPECT_EQ(read.err, 0);
    EXPECT_EQ(fake.mReadAsked, std::vector<int>{row.asked});
    EXPECT_EQ(CountIn(read), 10u);
    EXPECT_EQ(read.payload.size(), 14u);
  }
  c.Finish();
}

// Each request gets a fresh Connection, since a status reply ends its connection.
TEST(RequestLoop, DeviceRequestsSeeTheirStringsInsideThePayload) {
  char address[] = "zorvaUSB://ZORVA/M2?serial=9";
  char command[] = "STATUS";
  OBRIUSBDevice device = {address, command, nullptr, nullptr};
  FakeService service;
  {
    OBRIUDInData b(kOBRIUDOp_GetStatus);
    b.SetDevice(device);
    Connection c(service);
    Reply r = Ask(c, kOBRIUDOp_GetStatus, Built(b));
    EXPECT_EQ(r.err, 0);
    // The status reply has a fixed size of 516 bytes: a 4-byte count (3 here) followed by the data
    // area, which starts "abc\0".
    ASSERT_EQ(r.payload.size(), 516u);
    EXPECT_EQ(CountIn(r), 3u);
    EXPECT_EQ(std::string(r.payload.data() + 4, 4), std::string("abc\0", 4));
    ExpectEnded(c);  // the connection ends after a status reply
  }
  {
    OBRIUDInData b(kOBRIUDOp_Cancel);
    b.SetDevice(device);
    Connection c(service);
    EXPECT_EQ(Ask(c, kOBRIUDOp_Cancel, Built(b)).err, 0);
  }
  {
    OBRIUDInData b(kOBRIUDOp_IOCTL);
    b.SetDevice(device);
    b.SetIOCTLMode(kOBRIIOCTL_D4CTRL);
    b.SetWriteBuffer("\x10\x20", 2);
    Connection c(service);
    Reply r = Ask(c, kOBRIUDOp_IOCTL, Built(b));
    EXPECT_EQ(r.err, 0);
    ASSERT_EQ(r.payload.size(), 516u);
    EXPECT_EQ(CountIn(r), 2u);
  }
  {
    Connection c(service);
    Reply r = Ask(c, kOBRIUDOp_SearchDevice, "");
    EXPECT_EQ(r.err, 0);
    // The search reply is a 4-byte count followed by one 1093-byte device record.
    EXPECT_EQ(r.payload.size(), 4u + 1093u);
  }
  {
    OBRIUDInData b(kOBRIUDOp_GetDeviceID);
    b.SetDevice(device);
    Connection c(service);
    Reply r = Ask(c, kOBRIUDOp_GetDeviceID, Built(b));
    EXPECT_EQ(r.err, kOBRIErr_NoDevice);
    // An error reply carries no payload.
    EXPECT_TRUE(r.payload.empty());
  }
  // kOBRIIOCTL_D4CTRL is recorded as 1001. Cancel and DeviceID are recorded with only the address.
  EXPECT_EQ(service.mCalls,
            (std::vector<std::string>{"Status zorvaUSB://ZORVA/M2?serial=9 STATUS",
                                      "Cancel zorvaUSB://ZORVA/M2?serial=9",
                                      "IOCTL 1001 zorvaUSB://ZORVA/M2?serial=9", "Search",
                                      "DeviceID zorvaUSB://ZORVA/M2?serial=9"}));
}

TEST(RequestLoop, CancelWithoutAnAddressIsRefusedBeforeTheService) {
  FakeService service;
  // Both a null and an empty address are refused with InvalidParam, and mCalls stays empty, so the
  // check runs in the loop before any service call.
  for (const char* address : {static_cast<const char*>(nullptr), ""}) {
    OBRIUDInData b(kOBRIUDOp_Cancel);
    OBRIUSBDevice device = {const_cast<char*>(address), nullptr, nullptr, nullptr};
    b.SetDevice(device);
    Connection c(service);
    EXPECT_EQ(Ask(c, kOBRIUDOp_Cancel, Built(b)).err, kOBRIErr_InvalidParam);
  }
  EXPECT_TRUE(service.mCalls.empty());
}

TEST(RequestLoop, BaseServiceAnswersUnofferedOperationsWithMinusOne) {
  struct Plain : FakeService {
    // Only GetStatus falls back to the base implementation. Everything else stays the fake, so the
    // refusal seen comes from OBRIUDDoBase alone.
    OBRI_Err GetStatus(OBRIUDGetStatusInData* in, OBRIUDGetStatusOutData* out) override {
      return OBRIUDDoBase::GetStatus(in, out);
    }
  } service;
  OBRIUDInData b(kOBRIUDOp_GetStatus);
  char address[] = "zorvaUSB://a";
  OBRIUSBDevice device = {address, nullptr, nullptr, nullptr};
  b.SetDevice(device);
  Connection c(service);
  EXPECT_EQ(Ask(c, kOBRIUDOp_GetStatus, Built(b)).err, kOBRIErr_NotSupported);
}

TEST(RequestLoop, MalformedRequestsEndTheConnectionWithoutReply) {
  FakeService service;
  for (const auto& request : looptest::MalformedRequests()) {
    Connection c(service);
    // A handle is open, so the loop must also close it on the way out.
    ASSERT_EQ(Ask(c, kOBRIUDOp_OpenChannel, OpenRequest("zorvaUSB://a")).err, 0) << request.name;
    // The service is shared across iterations and mClosed accumulates, so each request is judged
    // by exactly one more close than before it.
    size_t closedBefore = service.mClosed.size();
    ASSERT_TRUE(c.client().SendRaw(request.bytes.data(), request.bytes.size())) << request.name;
    c.client().ShutdownWrite();
    Reply reply;
    EXPECT_FALSE(c.client().ReadReply(reply, kHangGuardMs)) << request.name;
    EXPECT_TRUE(c.client().Ended()) << request.name;
    c.Finish();
    EXPECT_EQ(service.mClosed.size(), closedBefore + 1) << request.name;
  }
}

}  // namespace
