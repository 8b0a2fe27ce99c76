// One parser driven by several threads: a job writer, status queries, plain
// reads and a cancel. The printer never sees two transfers at once, and no
// reply goes to the wrong reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LabelTestUtil.h"
#include "PrivateTmp.h"

namespace {

// Transfers of the job's writer the printer has seen: all but the status
// queries (with `dataOnly`, its job data only).
size_t WriterSteps(const LabelRig& rig, bool dataOnly) {
  const std::vector<std::string> events = rig.printer.Events();
  return std::count_if(events.begin(), events.end(), [&](const std::string& e) {
    return dataOnly ? e.compare(0, 5, "data:") == 0 : e != "status";
  });
}

// Waits until the writer has gone a step beyond `*seen`, or the job is done.
void WaitForWriterStep(const LabelRig& rig, bool dataOnly, const std::atomic<bool>& done, size_t* seen) {
  for (;;) {
    const size_t now = WriterSteps(rig, dataOnly);
    if (now != *seen || done) {
      *seen = now;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// A status query after each transfer of the writer, a plain read after each
// of its data transfers. (Left to run freely they took the locks again and
// again before the writer, slowed down by a busy machine, got its turn: the
// job then took minutes.)
TEST(LabelThreads, StatusAndReadsDuringAJob) {
  const std::string job = labelstreams::SmallJob();
  LabelRig rig;
  rig.printer.SetTransferDelayUs(20);
  rig.printer.SetDrainPollsPerWrite(1);
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));

  std::atomic<bool> done{false};
  std::atomic<int> statusOk{0}, statusBad{0}, readBad{0};
  std::thread status([&] {
    for (size_t seen = 0; !done;) {
      unsigned char buf[2048];
      uint32_t n = sizeof buf;
      if (rig.parser.GetStatus(buf, &n, 5000) == kVKSLPars_Success &&
          n > 10 && memcmp(buf, "\x02^S(SMA,S,", 10) == 0)
        ++statusOk;
      else
        ++statusBad;
      WaitForWriterStep(rig, false, done, &seen);
    }
  });
  std::thread reader([&] {
    for (size_t seen = 0; !done;) {
      uint32_t n = 0;
      if (rig.parser.Read(nullptr, &n, 20) != kVKSLPars_Success) ++readBad;
      else if (n > 0) ++readBad;   // nothing unsolicited was sent: it took a reply
      WaitForWriterStep(rig, true, done, &seen);
    }
  });
  VKSLPars_Err err = rig.WriteAll(job, 777);
  done = true;
  status.join();
  reader.join();
  EXPECT_EQ(kVKSLPars_Success, err);
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  EXPECT_TRUE(job == rig.printer.JobData());
  EXPECT_EQ(0u, rig.printer.Overlaps());
  EXPECT_GT(statusOk.load(), 0);
  EXPECT_EQ(0, statusBad.load());
  EXPECT_EQ(0, readBad.load());
}

TEST(LabelThreads, TwoWritersShareOneParser) {
  LabelRig rig;
  rig.printer.SetTransferDelayUs(10);
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  // Whole formats per write, so the interleaving is by format.
  auto writer = [&](int base) {
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(kVKSLPars_Success, rig.WriteOne(labelstreams::Format(base + i)));
  };
  std::thread a(writer, 0), b(writer, 1000);
  a.join();
  b.join();
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  // Every format arrives whole, once, and each writer's in its own order.
  const std::string job = rig.printer.JobData();
  const std::string end = "^XZ\r\n";
  std::map<std::string, int> formats;
  for (int i = 0; i < 40; ++i) {
    formats[labelstreams::Format(i)] = i;
    formats[labelstreams::Format(1000 + i)] = 1000 + i;
  }
  int next[2] = {0, 1000};
  size_t at = 0;
  while (at < job.size()) {
    size_t stop = job.find(end, at);
    ASSERT_NE(std::string::npos, stop) << "cut format at " << at;
    auto f = formats.find(job.substr(at, stop + end.size() - at));
    ASSERT_NE(formats.end(), f) << "mixed format at " << at;
    int& expected = next[f->second >= 1000];
    EXPECT_EQ(expected, f->second);
    expected = f->second + 1;
    at = stop + end.size();
  }
  EXPECT_EQ(40, next[0]);
  EXPECT_EQ(1040, next[1]);
  EXPECT_EQ(0u, rig.printer.Overlaps());
}

// A cancel ends a wait for a printer that stays busy, and nothing is sent.
TEST(LabelThreads, CancelEndsWaitForBusyPrinter) {
  LabelRig rig;
  rig.printer.SetBufferFullPolls(1 << 30);
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  std::thread canceller([&] {
    EXPECT_TRUE(rig.WaitForEvent("SPB"));   // the write waits for the buffer
    rig.parser.Cancel();
  });
  EXPECT_EQ(kVKSLPars_Success, rig.WriteOne(labelstreams::Format(1)));
  canceller.join();
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  EXPECT_TRUE(rig.printer.JobData().empty());
}

// Cancelled while a spooled download waits for storage: no file stays and no
// byte of the download is sent.
TEST(LabelThreads, CancelWhileSpooledDownloadWaitsForStorage) {
  if (!PrivateTmpActive()) GTEST_SKIP() << "needs a private /tmp and /var/spool";
  const std::string job = labelstreams::SpoolJob();
  LabelRig rig;
  rig.printer.SetFreeSpace("0");
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  std::thread canceller([&] {
    EXPECT_TRUE(rig.WaitForEvent("SDS+SPB"));   // the download waits for storage
    rig.parser.Cancel();
  });
  EXPECT_EQ(kVKSLPars_Success, rig.WriteAll(job, 65536));
  canceller.join();
  EXPECT_TRUE(labelstreams::SpoolFiles().empty());
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  EXPECT_EQ(labelstreams::Format(5), rig.printer.JobData());
}

}  // namespace
