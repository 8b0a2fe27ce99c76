// The parser facade: set-up, modes, and the reply handed out by Read.
#include <gtest/gtest.h>

#include <cstring>

#include "LabelTestUtil.h"

namespace {

// Views a string literal as the unsigned bytes that Write and SetStatusCommand take.
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// A second Init on an initialised parser returns kVKSLPars_AlreadyInit rather than starting over.
TEST(LabelParser, InitTwiceAndUnknownModes) {
  LabelRig rig;
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  EXPECT_EQ(kVKSLPars_AlreadyInit, rig.parser.Init(kVKSLParse_PrintJob));
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());

  LabelRig other;
  // Mode 2 is neither named mode, yet Init accepts it; its Write and Read succeed without any
  // transfer, as the empty event list shows.
  EXPECT_EQ(kVKSLPars_Success, other.parser.Init(2));
  uint32_t n = 3;
  EXPECT_EQ(kVKSLPars_Success, other.parser.Write(U("^XA"), &n, 1000));
  EXPECT_EQ(kVKSLPars_Success, other.parser.Read(nullptr, &n, 1000));
  EXPECT_EQ(kVKSLPars_Success, other.parser.Terminate());
  EXPECT_TRUE(other.printer.Events().empty());
}

// Before Init, GetStatus and Write fail, but Terminate still returns success.
TEST(LabelParser, BeforeInitJobOperationsFail) {
  LabelRig rig;
  unsigned char buf[512];
  uint32_t n = sizeof buf;
  EXPECT_EQ(kVKSLPars_Failure, rig.parser.GetStatus(buf, &n, 1000));
  n = 3;
  EXPECT_EQ(kVKSLPars_Failure, rig.parser.Write(U("^XA"), &n, 1000));
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
}

TEST(LabelParser, CommandModeKeepsReplyForRead) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_Command));
  uint32_t n = 3;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Write(U("~HS"), &n, 2000));
  EXPECT_EQ(3u, n);   // the caller's count, not the echo the layer added
  EXPECT_EQ("~HS", rig.printer.CommandData());

  uint32_t size = 0;
  // A null buffer makes Read report only the size of the reply kept from the last command.
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Read(nullptr, &size, 1000));
  ASSERT_GT(size, 28u);
  std::vector<unsigned char> reply(size + 1);
  uint32_t bigger = size + 1;
  // A count larger than the reply is refused with SizeMismatch, and the reply stays for the
  // exact-size read that follows.
  EXPECT_EQ(kVKSLPars_SizeMismatch, rig.parser.Read(reply.data(), &bigger, 1000));
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Read(reply.data(), &size, 1000));
  // The kept reply begins with byte 0x02 and "000," and ends with a line feed.
  EXPECT_EQ(0, memcmp(reply.data(), "\x02" "000,", 5));
  EXPECT_EQ(0x0A, reply[size - 1]);
  uint32_t again = 99;
  // Once handed out, the reply is gone: the size query overwrites the caller's 99 with 0.
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Read(nullptr, &again, 1000));
  EXPECT_EQ(0u, again);
  // Command mode starts no job: Terminate leaves the engine alone.
  size_t events = rig.printer.Events().size();
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  EXPECT_EQ(events, rig.printer.Events().size());
}

TEST(LabelParser, PrintModeReadFetchesOnceAndNeverRepeats) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  rig.printer.QueueUnsolicited("hello");
  uint32_t size = 0;
  // In print mode the size query fetches the printer's unsolicited bytes, here the 5 of "hello".
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Read(nullptr, &size, 1000));
  ASSERT_EQ(5u, size);
  unsigned char buf[5];
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Read(buf, &size, 1000));
  EXPECT_EQ(0, memcmp(buf, "hello", 5));
  // The reply was consumed: the same count again is a mismatch, not zeros.
  EXPECT_EQ(kVKSLPars_SizeMismatch, rig.parser.Read(buf, &size, 1000));
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
}

TEST(LabelParser, SetStatusCommandRejectsEmptyStrings) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_Command));
  // An empty third string with length 0 gives SizeMismatch, and none of the three strings is
  // taken.
  EXPECT_EQ(kVKSLPars_SizeMismatch,
            rig.parser.SetStatusCommand(U("~H(SPB,F"), 8, U("\x02^S(SPB,F,"), 10, U(""), 0));
  // The default status command is still in place.
  unsigned char buf[2048];
  uint32_t n = sizeof buf;
  // GetStatus still sends the default command, so its reply starts with the default first key.
  ASSERT_EQ(kVKSLPars_Success, rig.parser.GetStatus(buf, &n, 2000));
  EXPECT_EQ(0, memcmp(buf, "\x02^S(SMA,S,", 10));
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
}

}  // namespace
