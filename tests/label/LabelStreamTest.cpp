// Cutting the job stream: send points, download commands, malformed streams,
// cancel, and recovery after an I/O error.
#include <gtest/gtest.h>

#include <cstring>

#include "LabelTestUtil.h"
#include "PrivateTmp.h"

namespace {

using Events = std::vector<std::string>;

class LabelStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob)); }
  LabelRig rig;
};

TEST_F(LabelStream, SendPointIsBehindFormatEnd) {
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^FO10,10^FS^XZ^XA"));
  EXPECT_EQ("^XA^FO10,10^FS^XZ", rig.printer.JobData());
  EXPECT_EQ((Events{"SPB", "data:17"}), rig.printer.Events());
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  EXPECT_EQ("^XA^FO10,10^FS^XZ^XA", rig.printer.JobData());   // the flush
}

TEST_F(LabelStream, FormatEndSplitAcrossBlocks) {
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^FO10,10^FS^X"));
  EXPECT_TRUE(rig.printer.Events().empty());
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("Z^XA"));
  EXPECT_EQ("^XA^FO10,10^FS^XZ", rig.printer.JobData());
}

TEST_F(LabelStream, BlockEndingWithFormatEndIsSentAtOnce) {
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^FDx^FS^XZ"));
  EXPECT_EQ("^XA^FDx^FS^XZ", rig.printer.JobData());
}

TEST_F(LabelStream, DownloadIsSentWholeAfterStorageCheck) {
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("~JA~DYR:X,P,P,5,,ABCDE^XA"));
  EXPECT_EQ((Events{"SPB", "data:3", "SDS+SPB", "data:19"}), rig.printer.Events());
  EXPECT_EQ("~JA~DYR:X,P,P,5,,ABCDE", rig.printer.JobData());
}

TEST_F(LabelStream, ShortDownloadOfSecondKind) {
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^XZ~DER:X.FNT,3,ABC"));
  EXPECT_EQ((Events{"SPB", "data:6", "SDS+SPB", "data:16"}), rig.printer.Events());
}

TEST_F(LabelStream, BusyPrinterDelaysTheSend) {
  rig.printer.SetBufferFullPolls(4);
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^XZ"));
  EXPECT_EQ((Events{"SPB", "SPB", "SPB", "SPB", "SPB", "data:6"}), rig.printer.Events());
}

// A malformed stream is dropped, and the writer is told: the write and every
// later write of the job fail, and nothing more reaches the printer.
TEST_F(LabelStream, MalformedStreamFailsTheWriteAndDropsTheRest) {
  const char* cases[] = {
      "~DYR:X,P,P,0,,ABCDE^XA",               // size 0
      "~DYR:X,P,P,5A,,ABCDE^XA",              // a letter in the size
      "~DER:X.FNT,2147483640,ABC^XA",         // does not fit a signed 32-bit length
      "~DER:X.FNT,99999999999999999999,A^XA", // digits beyond any width
      "~DYR:X,P^XA",                          // header cut by a caret
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    LabelRig r;
    ASSERT_EQ(kVKSLPars_Success, r.parser.Init(kVKSLParse_PrintJob));
    ASSERT_EQ(kVKSLPars_Success, r.WriteOne("^XA^FDok^FS^XZ"));
    size_t events = r.printer.Events().size();
    EXPECT_EQ(kVKSLPars_Failure, r.WriteOne(c));
    EXPECT_EQ(kVKSLPars_Failure, r.WriteOne("^XA^FDmore^FS^XZ"));
    EXPECT_EQ(events, r.printer.Events().size());
    EXPECT_EQ("^XA^FDok^FS^XZ", r.printer.JobData());
  }
}

TEST_F(LabelStream, CommandFillingTheBufferIsAnError) {
  std::string longField = "^XA^FD" + std::string(4100, 'x') + "^FS^XZ";
  EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(longField));
  EXPECT_EQ("^XA", rig.printer.JobData());   // only what came before it
}

TEST_F(LabelStream, NothingIsSentAfterCancel) {
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^FDa^FS^XZ^XA^FDheld"));
  size_t events = rig.printer.Events().size();
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Cancel());
  EXPECT_EQ(kVKSLPars_Success, rig.WriteOne("^FS^XZ^XA^FDb^FS^XZ"));
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());   // no flush either
  EXPECT_EQ(events, rig.printer.Events().size());
  EXPECT_EQ("^XA^FDa^FS^XZ", rig.printer.JobData());
}

// A send that fails part way leaves a gap in what reached the printer, and
// the writer cannot tell how much of its block was taken. The job is failed
// for good: every later write fails, and nothing more reaches the printer,
// not even the end-of-job flush. What the printer got stays a prefix of the
// job.
TEST(LabelWriteFailure, LaterWritesOfTheJobFail) {
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    uint32_t failSize;   // the transfer that fails
    uint32_t passBytes;  // bytes of it that reach the printer
    bool spool;
  };
  const std::string spoolJob = labelstreams::SpoolJob();
  std::vector<std::string> spoolBlocks;
  for (size_t at = 0; at < spoolJob.size(); at += 65536)
    spoolBlocks.push_back(spoolJob.substr(at, 65536));
  spoolBlocks.push_back(labelstreams::Format(8));
  const Case cases[] = {
      {"print data", {"^XA^FO10,10^FS^XZ^XA", "^FS^XZ", "^XA^FDx^FS^XZ"}, 17, 5, false},
      {"in-memory download", {"~DYR:X,P,P,5,,ABCDE^XA", "^FDx^FS^XZ", "^XA^XZ"}, 19, 10, false},
      {"spooled download", spoolBlocks, 1048576, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.spool && !PrivateTmpActive()) continue;
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    const uint32_t failSize = c.failSize;
    rig.link.FailNextWrite([failSize](const unsigned char*, uint32_t n) { return n == failSize; },
                           c.passBytes);
    std::string job;
    size_t failedAt = c.blocks.size();
    std::string atFailure;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      job += c.blocks[i];
      uint32_t count = static_cast<uint32_t>(c.blocks[i].size());
      VKSLPars_Err err = rig.parser.Write(reinterpret_cast<const unsigned char*>(c.blocks[i].data()),
                                          &count, 5000);
      if (failedAt == c.blocks.size()) {
        if (err == kVKSLPars_Success) continue;
        failedAt = i;
        atFailure = rig.printer.JobData();
        // The count tells how much of the block the layer took.
        EXPECT_LE(count, c.blocks[i].size());
        continue;
      }
      EXPECT_EQ(kVKSLPars_Failure, err) << "block " << i;
    }
    ASSERT_LT(failedAt, c.blocks.size() - 1) << "no write failed early enough";
    EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
    const std::string got = rig.printer.JobData();
    EXPECT_EQ(atFailure, got);
    EXPECT_EQ(job.substr(0, got.size()), got);
    EXPECT_TRUE(labelstreams::SpoolFiles().empty());
  }
}

// The failed write's count is what the layer took of its block: up to the
// caret behind the format end, not the whole block.
TEST(LabelWriteFailure, FailedWriteCountsBytesTaken) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  rig.link.FailNextWrite([](const unsigned char*, uint32_t n) { return n == 17; }, 5);
  const std::string block = "^XA^FO10,10^FS^XZ^XA";
  uint32_t count = static_cast<uint32_t>(block.size());
  EXPECT_EQ(kVKSLPars_Failure,
            rig.parser.Write(reinterpret_cast<const unsigned char*>(block.data()), &count, 5000));
  EXPECT_EQ(18u, count);
}

// A failed exchange (here an unanswered status query) marks the link: the
// next send is preceded by the host-status check and the echo, and no job
// byte is lost.
TEST_F(LabelStream, IoErrorIsFollowedByEchoResynchronisation) {
  const std::string first = labelstreams::Format(1);
  const std::string second = labelstreams::Format(2);
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne(first));
  ASSERT_EQ(kVKSLPars_Failure, rig.UnansweredStatus());
  size_t mark = rig.printer.Events().size();
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne(second));
  EXPECT_EQ((Events{"HS", "echo", "SPB", "data:" + std::to_string(second.size())}),
            rig.EventsFrom(mark));
  EXPECT_EQ(first + second, rig.printer.JobData());
}

// Inside a format only the short echo is sent.
TEST_F(LabelStream, EchoInsideAFormatIsShort) {
  // More than a print buffer of fields: the first send ends inside the format.
  std::string fields = "^XA";
  for (int i = 0; i < 300; ++i) fields += "^FO10," + std::to_string(i) + "^FDfield^FS";
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne(fields));
  ASSERT_EQ(kVKSLPars_Failure, rig.UnansweredStatus());
  size_t mark = rig.printer.Events().size();
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XZ^XA^XZ"));
  Events after = rig.EventsFrom(mark);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ("HS", after[0]);
  EXPECT_EQ("echo-short", after[1]);
  EXPECT_EQ(fields + "^XZ^XA^XZ", rig.printer.JobData());
}

// Free storage above 2^31 or 2^32 bytes is plenty, not negative or small.
TEST(LabelStorage, LargeFreeSpaceDoesNotWrap) {
  for (const char* space : {"3000000000", "4294967296", "99999999999"}) {
    SCOPED_TRACE(space);
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    rig.printer.SetFreeSpace(space);
    ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("~DYR:X,P,P,5,,ABCDE^XA"));
    EXPECT_EQ("~DYR:X,P,P,5,,ABCDE", rig.printer.JobData());
  }
}

TEST(LabelStorage, StorageTooSmallWaitsForRoom) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  rig.printer.SetFreeSpace("18");   // one byte short of the 19-byte command
  int polls = 0;
  rig.link.SetAfterWrite([&] {
    if (++polls == 2) rig.printer.SetFreeSpace("19");
  });
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("~DYR:X,P,P,5,,ABCDE^XA"));
  EXPECT_EQ((Events{"SDS+SPB", "SDS+SPB", "SDS+SPB", "data:19"}), rig.printer.Events());
}

TEST(LabelDownload, MegabyteStaysInMemoryOneMoreGoesToSpoolFile) {
  if (!PrivateTmpActive()) GTEST_SKIP() << "needs a private /tmp and /var/spool";
  for (size_t total : {size_t(1048576), size_t(1048577)}) {
    SCOPED_TRACE(total);
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    std::string dl = labelstreams::DownloadDY(total, 9);
    ASSERT_EQ(total, dl.size());
    ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(dl + "^XA", 65536));
    Events ev = rig.printer.Events();
    if (total == 1048576) EXPECT_EQ((Events{"SDS+SPB", "data:1048576"}), ev);
    else EXPECT_EQ((Events{"SDS+SPB", "data:1048576", "data:1"}), ev);
    EXPECT_EQ(dl, rig.printer.JobData());
    EXPECT_TRUE(labelstreams::SpoolFiles().empty());
    EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  }
}

}  // namespace
