// Command-and-reply exchanges: the status query, robust reply parsing, reply
// value errors, the host-status wait and the echo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "LabelTestUtil.h"

namespace {

using Events = std::vector<std::string>;
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// What the fake answers to the default status command, normalised.
std::string DefaultStatusReply() {
  std::string s;
  for (const char* code : {"SMA,S", "SEA,E", "QWN", "CLM,P", "IMF,V", "QMN", "QIQ", "IMP,S",
                           "SPA,P", "SPA,S", "SPA,O", "SEA,F"})
    s += FakeLabelPrinter::StatusLine(code, "1");
  return s;
}

std::string Status(LabelRig& rig, VKSLPars_Err* err, int32_t timeoutMs = 3000) {
  unsigned char buf[4096];
  uint32_t n = sizeof buf;
  *err = rig.parser.GetStatus(buf, &n, timeoutMs);
  return std::string(reinterpret_cast<char*>(buf), *err == kVKSLPars_Success ? n : 0);
}

class LabelExchange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_Command)); }
  LabelRig rig;
};

// Replies in pieces of any size, and stale lines ahead of them, give the same
// normalised status.
TEST_F(LabelExchange, StatusSurvivesChunksAndStaleLines) {
  const std::string expected = DefaultStatusReply();
  for (size_t chunk : {0, 1, 2, 3, 9, 10, 11, 64}) {
    for (bool stale : {false, true}) {
      SCOPED_TRACE(std::to_string(chunk) + (stale ? " stale" : ""));
      rig.printer.SetReplyChunk(chunk);
      if (stale) {
        rig.printer.AddStaleLine("\x02^H(E09:00:00.000_0001L\x03\r\n");
        rig.printer.AddStaleLine("garbage without end ");
      }
      VKSLPars_Err err;
      EXPECT_EQ(expected, Status(rig, &err));
      EXPECT_EQ(kVKSLPars_Success, err);
    }
  }
}

TEST_F(LabelExchange, CustomStatusCommandAndKeys) {
  ASSERT_EQ(kVKSLPars_Success, rig.parser.SetStatusCommand(U("~H(SPB,F"), 8, U("\x02^S(SPB,F,"),
                                                           10, U("\x02^S(SPB,F,"), 10));
  VKSLPars_Err err;
  EXPECT_EQ(FakeLabelPrinter::StatusLine("SPB,F", "F"), Status(rig, &err));
}

// A complete status reply that lacks the first key fails at once: no wait
// for the time-out, and the link stays in step (no echo before the next
// command).
TEST_F(LabelExchange, StatusReplyWithoutFirstKeyFailsAtOnce) {
  ASSERT_EQ(kVKSLPars_Success, rig.parser.SetStatusCommand(U("~H(QWN~H(SEA,F"), 14,
                                                           U("\x02^S(SMA,S,"), 10,
                                                           U("\x02^S(SEA,F,"), 10));
  for (size_t chunk : {0, 1, 7}) {
    SCOPED_TRACE(chunk);
    rig.printer.SetReplyChunk(chunk);
    const auto start = std::chrono::steady_clock::now();
    VKSLPars_Err err;
    Status(rig, &err, 20000);
    EXPECT_EQ(kVKSLPars_Failure, err);
    // Far below the time-out; waiting it out would take 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(0u, rig.printer.PendingReplyBytes());
    size_t mark = rig.printer.Events().size();
    uint32_t n = 3;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Write(U("~JA"), &n, 3000));
    EXPECT_EQ((Events{"SPB", "cmd:3"}), rig.EventsFrom(mark));
  }
}

// An unanswered query fails within its time-out and marks the link; the next
// command first checks the printer's formats and resynchronises with the echo.
TEST_F(LabelExchange, UnansweredQueryLeadsToEchoBeforeNextCommand) {
  rig.printer.SetUnansweredQueries(1);
  VKSLPars_Err err;
  Status(rig, &err, 200);
  EXPECT_EQ(kVKSLPars_Failure, err);
  size_t mark = rig.printer.Events().size();
  uint32_t n = 8;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Write(U("^XA^XZ~W"), &n, 3000));
  EXPECT_EQ((Events{"HS", "echo", "SPB", "cmd:8"}), rig.EventsFrom(mark));
}

TEST_F(LabelExchange, EchoReplySplitIntoSingleBytes) {
  rig.printer.SetUnansweredQueries(1);
  VKSLPars_Err err;
  Status(rig, &err, 100);
  rig.printer.SetReplyChunk(1);
  rig.printer.AddStaleLine("\x02^H(E09:00:00.000_0001L\x03\r\n");   // an older echo
  uint32_t n = 3;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Write(U("~JA"), &n, 5000));
  EXPECT_EQ(3u, n);
}

// A nonsense answer to the buffer query is a reply-value error for good: the
// next status query fails without sending anything.
TEST(LabelReplyValue, NonsenseBufferStateIsFatalForGood) {
  for (const char* value : {"X", "TF"}) {
    SCOPED_TRACE(value);
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    rig.printer.SetBufferValue(value);
    EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne("^XA^XZ"));
    size_t events = rig.printer.Events().size();
    VKSLPars_Err err;
    Status(rig, &err);
    EXPECT_EQ(kVKSLPars_Failure, err);
    EXPECT_EQ(events, rig.printer.Events().size());
    EXPECT_TRUE(rig.printer.JobData().empty());
  }
}

TEST(LabelReplyValue, NonNumericFreeSpaceFailsTheDownload) {
  for (const char* space : {"12a45", "12 45"}) {
    SCOPED_TRACE(space);
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    rig.printer.SetFreeSpace(space);
    EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne("~DYR:X,P,P,5,,ABCDE^XA"));
    EXPECT_TRUE(rig.printer.JobData().empty());
  }
}

// After an I/O error the printer may still be printing earlier formats: the
// layer waits for the count to reach zero, then echoes.
TEST(LabelResync, WaitsForFormatsInProgressThenEchoes) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^XZ"));
  ASSERT_EQ(kVKSLPars_Failure, rig.UnansweredStatus());
  rig.printer.SetFormatsInProgress(2);
  size_t mark = rig.printer.Events().size();
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^FDx^FS^XZ"));
  EXPECT_EQ((Events{"HS", "HS", "HS", "echo", "SPB", "data:13"}), rig.EventsFrom(mark));
  EXPECT_EQ("^XA^XZ^XA^FDx^FS^XZ", rig.printer.JobData());
}

// Commands that carry a download wait for storage for it; an incomplete one
// is refused without sending anything.
TEST_F(LabelExchange, CommandWithDownload) {
  uint32_t n = 19;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Write(U("~DYR:X,P,P,5,,ABCDE"), &n, 3000));
  EXPECT_EQ((Events{"SDS+SPB", "cmd:19"}), rig.printer.Events());
  n = 17;
  EXPECT_EQ(kVKSLPars_Failure, rig.parser.Write(U("~DYR:X,P,P,5,,ABC"), &n, 3000));
  EXPECT_EQ(2u, rig.printer.Events().size());
}

TEST_F(LabelExchange, NegativeTimeOutFailsBeforeSending) {
  uint32_t n = 3;
  EXPECT_EQ(kVKSLPars_Failure, rig.parser.Write(U("~JA"), &n, -1));
  EXPECT_TRUE(rig.printer.Events().empty());
}

}  // namespace

namespace {

// Pacing queries survive stale lines ahead of their answers and keys split
// across transfers.
TEST(LabelPacing, StaleLinesAndSplitKeysDoNotFailTheJob) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  rig.printer.SetReplyChunk(4);
  std::string job;
  for (int i = 0; i < 5; ++i) {
    rig.printer.AddStaleLine("\x02^H(E10:11:12.013_00" + std::to_string(10 + i) + "L\x03\r\n");
    job += labelstreams::Format(i);
  }
  job += "~DYR:X,P,P,5,,ABCDE";
  ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job, 50));
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  EXPECT_EQ(job, rig.printer.JobData());
}

}  // namespace
