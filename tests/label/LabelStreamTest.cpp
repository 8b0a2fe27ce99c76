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

// A failed write is followed by the host-status check and the echo before the
// next send; the bytes that did not go out are sent then, none twice.
TEST_F(LabelStream, IoErrorIsFollowedByEchoResynchronisation) {
  const std::string first = labelstreams::Format(1);
  const std::string second = labelstreams::Format(2);
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne(first));
  rig.link.FailNextWrite(
      [](const unsigned char* d, uint32_t n) { return n > 10 && memcmp(d, "^XA", 3) == 0; }, 7);
  EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(second));
  size_t mark = rig.printer.Events().size();
  const std::string third = labelstreams::Format(3);
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne(third));
  Events after = rig.EventsFrom(mark);
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ("HS", after[0]);
  EXPECT_EQ("echo", after[1]);
  EXPECT_EQ("SPB", after[2]);
  EXPECT_EQ(first + second + third, rig.printer.JobData());
}

// Inside a format only the short echo is sent.
TEST_F(LabelStream, EchoInsideAFormatIsShort) {
  // More than a print buffer of fields: the first send ends inside the format.
  std::string fields = "^XA";
  for (int i = 0; i < 300; ++i) fields += "^FO10," + std::to_string(i) + "^FDfield^FS";
  rig.link.FailNextWrite(
      [](const unsigned char* d, uint32_t n) { return n > 100 && memcmp(d, "^XA", 3) != 0; }, 0);
  EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(fields + "^XZ"));
  size_t mark = rig.printer.Events().size();
  ASSERT_EQ(kVKSLPars_Success, rig.WriteOne("^XA^XZ"));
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
  if (!PrivateTmpActive()) GTEST_SKIP() << "needs a private /tmp";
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
