// Whatever the block size, the printer receives exactly the job's bytes.
//
// The small job (formats, tilde commands, in-memory downloads of both kinds,
// one larger than the print buffer) runs at every block size from 1 to 8192
// and whole. The streams with a 1 MiB download and with a spooled download run
// at a sample of sizes: the edges of the print buffer, of the reply chunk and
// of the streams' own commands, primes, and whole.
#include <gtest/gtest.h>

#include <string>

#include "LabelTestUtil.h"
#include "PrivateTmp.h"

namespace {

void ExpectDelivered(const std::string& job, size_t block) {
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job, block)) << "block " << block;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  const std::string got = rig.printer.JobData();
  ASSERT_EQ(job.size(), got.size()) << "block " << block;
  ASSERT_TRUE(job == got) << "block " << block;
  ASSERT_EQ(0u, rig.printer.Overlaps());
}

// The block sizes 1 to 8192 in ranges of 512, each range a test of its own:
// under a sanitizer most of a case goes into setting up the job's buffers,
// and all 8192 cases in one test came near its time-out on a busy machine.
constexpr size_t kBlockRange = 512;

class SmallJobEveryBlockSize : public ::testing::TestWithParam<size_t> {};

TEST_P(SmallJobEveryBlockSize, Blocks) {
  const std::string job = labelstreams::SmallJob();
  ASSERT_GT(job.size(), 16384u);
  const size_t first = GetParam();
  for (size_t block = first; block < first + kBlockRange; ++block) {
    ExpectDelivered(job, block);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(LabelProperty, SmallJobEveryBlockSize,
                         ::testing::Range<size_t>(1, 8192 + 1, kBlockRange),
                         [](const ::testing::TestParamInfo<size_t>& range) {
                           return std::to_string(range.param) + "To" +
                                  std::to_string(range.param + kBlockRange - 1);
                         });

TEST(LabelProperty, SmallJobWhole) {
  ExpectDelivered(labelstreams::SmallJob(), 0);
}

const size_t kSampleBlocks[] = {1,    2,    3,    7,    13,   255,  511,  512,  513,  1000,
                                4085, 4086, 4087, 4093, 8191, 8192, 65536, 1048575, 1048577};

TEST(LabelProperty, MegabyteDownloadSampledBlockSizes) {
  const std::string job = labelstreams::MegabyteJob();
  for (size_t block : kSampleBlocks) {
    ExpectDelivered(job, block);
    if (HasFatalFailure()) return;
  }
  ExpectDelivered(job, 0);
}

TEST(LabelProperty, SpooledDownloadSampledBlockSizes) {
  if (!PrivateTmpActive()) GTEST_SKIP() << "needs a private /tmp and /var/spool";
  const std::string job = labelstreams::SpoolJob();
  for (size_t block : kSampleBlocks) {
    ExpectDelivered(job, block);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(labelstreams::SpoolFiles().empty());
  }
  ExpectDelivered(job, 0);
}

// A slowly draining printer, and replies in small pieces, change nothing.
TEST(LabelProperty, SlowPrinterAndChunkedReplies) {
  const std::string job = labelstreams::SmallJob();
  for (size_t block : {size_t(1), size_t(3001)}) {
    LabelRig rig;
    rig.printer.SetDrainPollsPerWrite(1);
    rig.printer.SetReplyChunk(5);
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job, block));
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Terminate());
    EXPECT_TRUE(job == rig.printer.JobData()) << "block " << block;
  }
}

}  // namespace
