// Framing: the header's wire form, frames both ways over a real server socket,
// and the ways a frame can fail to arrive.
#include "SocketTestSupport.h"

#include <cstdint>
#include <thread>
#include <unistd.h>

#include "Socket/OBRISerialDataConverter.h"

namespace {

// Builds a byte string from small integers, so expected wire bytes can be written out one by one,
// e.g. 0xF7 becomes the char with that bit pattern.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Encodes a header into its 10-byte wire form: 4 bytes of size, 2 of operation, 4 of err, each
// least significant byte first, as the expected bytes in the tests below show.
std::string HeaderBytes(uint32_t size, uint16_t operation, int32_t err) {
  OBRIUDHeader header{size, operation, err};
  unsigned char out[10];
  OBRIUDHeaderEncode(header, out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

TEST(OBRISerialDataConverterFrame, BuildsHeaderAndPayload) {
  OBRISerialDataConverter frame;
  OBRIUDHeader header{4, kOBRIUDOp_Write, -9};
  // The payload length comes from header.dataSize, so the frame is 10 header bytes plus 4 payload
  // bytes, 14 in all; -9 goes out as F7 FF FF FF and the write operation as 0x0C.
  ASSERT_EQ(frame.Serializer("abcd", header), 0);
  ASSERT_EQ(frame.GetDataSize(), 14u);
  EXPECT_EQ(std::string(frame.GetDataAddress(), 14),
            Bytes({4, 0, 0, 0, 0x0C, 0, 0xF7, 0xFF, 0xFF, 0xFF}) + "abcd");

  // No payload: the bare header, whatever dataSize said.
  header = OBRIUDHeader{5, kOBRIUDOp_Read, 0};
  // A null payload yields only the 10 header bytes, and the size field is written as 0 rather than
  // the 5 the header carried.
  ASSERT_EQ(frame.Serializer(nullptr, header), 0);
  ASSERT_EQ(frame.GetDataSize(), 10u);
  EXPECT_EQ(std::string(frame.GetDataAddress(), 10), Bytes({0, 0, 0, 0, 13, 0, 0, 0, 0, 0}));

  // The temporary string from HeaderBytes lives to the end of this full expression, so the pointer
  // from data() stays valid while the decoder reads it.
  OBRIUDHeader decoded = OBRIUDHeaderDecode(
      reinterpret_cast<const unsigned char*>(HeaderBytes(0x01020304, 0xBEEF, -99).data()));
  // Unary plus hands EXPECT_EQ a copy, so it never binds a reference to the decoded header's
  // field.
  EXPECT_EQ(+decoded.dataSize, 0x01020304u);
  EXPECT_EQ(+decoded.operation, 0xBEEF);
  EXPECT_EQ(+decoded.err, -99);
}

TEST(OBRISerialDataConverterFrame, FrameBeyond32BitsIsRefused) {
  OBRISerialDataConverter frame;
  char byte = 0;
  // A 10-byte header plus UINT32_MAX - 9 payload bytes comes to 2^32, one past what a 32-bit size
  // holds, so the frame is refused with -8 and left empty.
  OBRIUDHeader header{UINT32_MAX - 9, kOBRIUDOp_Write, 0};
  EXPECT_EQ(frame.Serializer(&byte, header), -8);
  EXPECT_EQ(frame.GetDataAddress(), nullptr);
  EXPECT_EQ(frame.GetDataSize(), 0u);
}

TEST(OBRISerialDataConverterFrame, NoSocketIsRefused) {
  OBRIUDHeader header;
  char buf[4];
  // With no socket object and fd -1, each of the three calls answers -7 without doing anything.
  EXPECT_EQ(OBRISerialDataConverter::SendUDData("x", 1, kOBRIUDOp_Write, 0, nullptr, -1, 0), -7);
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataHeader(header, nullptr, -1, 0), -7);
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataData(buf, 4, nullptr, -1, 0), -7);
}

TEST_F(SocketTest, SendWritesOneFrame) {
  int client, fd;
  // Gives the client end of a connection and the server's accepted fd for it.
  OpenAndAccept(client, fd);
  EXPECT_EQ(OBRISerialDataConverter::SendUDData("wxyz", 4, kOBRIUDOp_Write, -9, &mServer, fd,
                                                1000),
            0);
  EXPECT_EQ(RecvRaw(client, 14), Bytes({4, 0, 0, 0, 0x0C, 0, 0xF7, 0xFF, 0xFF, 0xFF}) + "wxyz");
  // Null data with size 5 still sends only a bare header, whose size field is 0.
  EXPECT_EQ(OBRISerialDataConverter::SendUDData(nullptr, 5, kOBRIUDOp_Cancel, 0, &mServer, fd,
                                                1000),
            0);
  EXPECT_EQ(RecvRaw(client, 10), HeaderBytes(0, kOBRIUDOp_Cancel, 0));
  char byte;
  // MSG_DONTWAIT makes recv return -1 at once when nothing more is queued, rather than block the
  // test.
  EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), -1) << "nothing after the bare header";
}

// A client socket and the server exchange a request and a reply, the way the
// daemon's request loop and a client do.
TEST_F(SocketTest, FramesPassBothWays) {
  ASSERT_EQ(mServer.Open(mPath.c_str(), 5000), 0);
  std::string request(100000, '\0');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7);
  std::string reply;
  // Starts at 1 so the check below fails if the client thread never got a reply header.
  OBRI_Err replyResult = 1;

  std::thread clientThread([&] {
    OBRISocket client(false);
    if (client.Open(mPath.c_str(), 5000) != 0) return;
    // The client passes fd -1 and uses its own connection; the server passes the accepted fd
    // instead.
    OBRISerialDataConverter::SendUDData(request.data(), request.size(), kOBRIUDOp_Write, 0,
                                        &client, -1, 10000);
    OBRIUDHeader header;
    if (OBRISerialDataConverter::RecvUDDataHeader(header, &client, -1, 10000) == 0) {
      replyResult = header.err;
      std::string data(header.dataSize, '\0');
      if (OBRISerialDataConverter::RecvUDDataData(&data[0], header.dataSize, &client, -1,
                                                  10000) == 0)
        reply = data;
    }
    client.Close();
  });

  int fd = -1;
  ASSERT_EQ(mServer.Accept(fd, 5000), 0);
  OBRIUDHeader header;
  ASSERT_EQ(OBRISerialDataConverter::RecvUDDataHeader(header, &mServer, fd, 10000), 0);
  EXPECT_EQ(+header.dataSize, request.size());
  EXPECT_EQ(+header.operation, kOBRIUDOp_Write);
  std::string received(header.dataSize, '\0');
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataData(&received[0], header.dataSize, &mServer, fd,
                                                    10000),
            0);
  EXPECT_TRUE(received == request);
  EXPECT_EQ(OBRISerialDataConverter::SendUDData("done", 4, kOBRIUDOp_Write, -9, &mServer, fd,
                                                10000),
            0);
  // Joined before the checks, because the thread writes replyResult and reply by reference.
  clientThread.join();
  EXPECT_EQ(replyResult, -9);
  EXPECT_EQ(reply, "done");
  EXPECT_EQ(mServer.CloseConnect(fd), 0);
}

// A payload that arrives in pieces, with pauses, is put together in order.
TEST_F(SocketTest, PayloadInPiecesIsAssembled) {
  int client, fd;
  OpenAndAccept(client, fd);
  std::string payload(30000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  std::thread sender([&] {
    // Three pieces of 10000 bytes, 20 ms apart; the receive keeps reading until all 30000 are in
    // or its 10000 ms deadline passes.
    for (size_t at = 0; at < payload.size(); at += 10000) {
      send(client, payload.data() + at, 10000, MSG_NOSIGNAL);
      usleep(20000);
    }
  });
  std::string received(payload.size(), '\0');
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataData(&received[0], payload.size(), &mServer, fd,
                                                    10000),
            0);
  sender.join();
  EXPECT_TRUE(received == payload);
}

TEST_F(SocketTest, HeaderThatNeverComesTimesOut) {
  int client, fd;
  OpenAndAccept(client, fd);
  OBRIUDHeader header;
  // With nothing sent and a 0 ms deadline the header read answers -9 and logs the function name
  // and the error text.
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataHeader(header, &mServer, fd, 0), -9);
  EXPECT_TRUE(mLog.Contains(", Func :RecvUDDataHeader, Line :"));
  EXPECT_TRUE(mLog.Contains(", err=-9(Timeout Error)\n"));
}

TEST_F(SocketTest, ShortOrSplitHeaderFails) {
  int client, fd;
  OpenAndAccept(client, fd);
  OBRIUDHeader header;
  std::string bytes = HeaderBytes(0, kOBRIUDOp_Read, 0);
  // Only 6 of the 10 header bytes arrive within 1000 ms, so the read fails with -99.
  SendRaw(client, bytes.substr(0, 6));
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataHeader(header, &mServer, fd, 1000), -99);
  SendRaw(client, bytes.substr(6));  // the rest comes too late
  close(client);
  Forget(client);
  // The 4 late bytes are read, then end of stream, so this call fails with -99 as well; the next
  // call, on a peer already closed, does the same.
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataHeader(header, &mServer, fd, 1000), -99)
      << "4 bytes, then the peer closed";
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataHeader(header, &mServer, fd, 1000), -99);
}

TEST_F(SocketTest, PayloadShorterThanAnnounced) {
  int client, fd;
  OpenAndAccept(client, fd);
  // The header announces 100 bytes but only 40 follow.
  SendRaw(client, HeaderBytes(100, kOBRIUDOp_Write, 0) + std::string(40, 'a'));
  OBRIUDHeader header;
  ASSERT_EQ(OBRISerialDataConverter::RecvUDDataHeader(header, &mServer, fd, 1000), 0);
  ASSERT_EQ(header.dataSize, 100u);
  char buf[100];
  // Empties the log so the check below sees only what the next read writes.
  mLog.Take();
  // The overall deadline (0 ms) has passed after the first read: -9, no line.
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataData(buf, 100, &mServer, fd, 0), -9);
  EXPECT_TRUE(mLog.Take().empty());

  // 40 more bytes make 80 of the 100 at most, and then the peer closes, so the payload can never
  // be completed.
  SendRaw(client, std::string(40, 'b'));
  close(client);
  Forget(client);
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataData(buf, 100, &mServer, fd, 1000), -99)
      << "the peer closed before the payload was complete";
  // A zero-length request is refused with -7.
  EXPECT_EQ(OBRISerialDataConverter::RecvUDDataData(buf, 0, &mServer, fd, 1000), -7);
}

// The trace lines, as the system log gets them (after the pid/thread prefix).
TEST_F(SocketTest, TraceLines) {
  int client, fd;
  OpenAndAccept(client, fd);
  SendRaw(client, HeaderBytes(3, kOBRIUDOp_Write, 0) + "abc");
  int savedLevel = s_log.mLevel;
  // Level 7 lets the trace lines through; the old level is put back before any check can return
  // early.
  s_log.mLevel = 7;
  mLog.Take();
  OBRIUDHeader header;
  char buf[3];
  OBRI_Err headerResult = OBRISerialDataConverter::RecvUDDataHeader(header, &mServer, fd, 1000);
  OBRI_Err dataResult = OBRISerialDataConverter::RecvUDDataData(buf, 3, &mServer, fd, 1000);
  OBRISerialDataConverter frame;
  OBRI_Err frameResult = frame.Serializer(nullptr, header);
  s_log.mLevel = savedLevel;
  EXPECT_EQ(headerResult, 0);
  EXPECT_EQ(dataResult, 0);
  EXPECT_EQ(frameResult, 0);

  std::vector<std::string> texts;
  // Keeps the text after the first two spaces, dropping the process and thread prefix.
  for (const std::string& line : mLog.Take()) texts.push_back(line.substr(line.find("  ") + 2));
  std::vector<std::string> expected = {
      "OBRISerialDataConverter RecvUDDataHeader+++\n",
      "OBRISerialDataConverter RecvUDDataHeader dataSize 3 operation 12 err 0 \n",
      "OBRISerialDataConverter RecvUDDataHeader--- 0 \n",
      "OBRISerialDataConverter RecvUDDataData+++\n",
      "OBRISerialDataConverter RecvUDDataData reqSize 3\n",
      "OBRISerialDataConverter RecvUDDataData readSize 3\n",
      "OBRISerialDataConverter RecvUDDataData--- 0 \n",
      "OBRISerialDataConverter Serializer+++\n",
      "OBRISerialDataConverter Serializer sDataSize 11\n",
      "OBRISerialDataConverter Serializer--- 0 \n",
  };
  // The traces must come in exactly this order: entry, details, and exit with its result, for each
  // of the three calls.
  EXPECT_EQ(texts, expected);
}

}  // namespace
