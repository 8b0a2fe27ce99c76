// The label command handle on the real libusb against an emulated label
// printer: a job arrives byte exact (a spooled download included), status and
// command replies, cancel and unplug in the middle of a job, and the
// interface is free again after Close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "LabelStreams.h"
#include "OBRIUDCmdLabel.h"
#include "labelusb/LabelPrinterModel.h"
#include "usbemu/Testbed.h"

using namespace std::chrono_literals;
using labelusb::LabelPrinterModel;

namespace {

const char kAddress[] = "zorvaUSB://ZORVA/LP%20100?serial=L1";
// Longer than any bounded wait of the code under test.
constexpr auto kBound = 30s;

class LabelHandle : public ::testing::Test {
 protected:
  LabelHandle()
      : model(std::make_shared<LabelPrinterModel>()),
        device(&bed.add(LabelPrinterModel::Spec("LP 100", "L1"), model)) {
    // A real printer interface keeps a read pending until it has something.
    device->setIdleIn(usbemu::IdleIn::Pending);
  }
  ~LabelHandle() override { handle.Close(); }

  FakeLabelPrinter& printer() { return model->printer(); }

  // Writes `data` through the handle in blocks; the first failure.
  OBRI_Err WriteAll(const std::string& data, size_t block, int timeoutMs = 10000) {
    for (size_t at = 0; at < data.size(); at += block) {
      int n = static_cast<int>(std::min(block, data.size() - at));
      const int asked = n;
      OBRI_Err err = handle.Write(data.data() + at, &n, timeoutMs);
      if (err != 0) return err;
      EXPECT_EQ(asked, n);
    }
    return 0;
  }

  std::string Status(OBRI_Err* err) {
    char buf[512];
    int n = sizeof buf;
    *err = handle.GetStatus(buf, &n, 3000);
    return std::string(buf, *err == 0 ? n : 0);
  }

  // A job whose large in-memory download keeps one bulk transfer in flight
  // for a while on a slowly draining printer.
  static std::string SlowJob() {
    return labelstreams::Format(1) + labelstreams::DownloadDY(1000000, 7) + labelstreams::Format(2);
  }

  // Runs the job on another thread once the download's storage check has
  // been answered, i.e. while the download itself goes out.
  std::future<OBRI_Err> StartSlowJob(const std::string& job) {
    device->setDrainRate(1000 * 1000);
    auto writer = std::async(std::launch::async, [this, job] { return WriteAll(job, job.size(), 20000); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    auto storageChecked = [&] {
      for (const std::string& e : printer().Events())
        if (e == "SDS+SPB") return true;
      return false;
    };
    while (!storageChecked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(device->waitInFlight(0x01, 1, kBound));
    std::this_thread::sleep_for(50ms);
    return writer;
  }

  usbemu::Testbed bed;
  std::shared_ptr<LabelPrinterModel> model;
  usbemu::Device* device;
  OBRIUDCmdLabel handle;   // closed before the emulator goes
};

// The printer receives exactly the job stream: formats, downloads held in
// memory, one of exactly 1 MiB and one that goes through a spool file.
TEST_F(LabelHandle, PrintJobArrivesByteExact) {
  const std::string job = labelstreams::SmallJob() + labelstreams::MegabyteJob() + labelstreams::SpoolJob();
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  EXPECT_STREQ(kAddress, handle.GetDeviceURI());
  EXPECT_EQ(kOBRIUDCmd_Label, handle.GetOpenedCMD());
  EXPECT_TRUE(device->claimed(0));
  ASSERT_EQ(0, WriteAll(job, 65536));
  int none = 0;
  EXPECT_EQ(0, handle.Write("", &none, 1000));
  EXPECT_EQ(0, none);
  // Close ends the job: what the layer still holds goes out first.
  EXPECT_EQ(0, handle.Close());
  EXPECT_TRUE(printer().JobData() == job) << printer().JobBytes() << " of " << job.size();
  // The large download went through the spool directory, which is left empty.
  struct stat spool;
  EXPECT_EQ(0, stat("/var/spool/zorvaquellopbackend", &spool));
  EXPECT_TRUE(labelstreams::SpoolFiles().empty());
  EXPECT_FALSE(device->claimed(0));
  EXPECT_EQ(nullptr, handle.GetDeviceURI());
  EXPECT_EQ(0u, device->softResets());

  // The interface is free for the next handle.
  OBRIUDCmdLabel next;
  ASSERT_EQ(0, next.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  int n = 4;
  EXPECT_EQ(0, next.Write("^XZ\n", &n, 1000));
  EXPECT_EQ(0, next.Close());
}

// The status command: the default one, one set through control mode 1, and
// the settings that are refused without changing it.
TEST_F(LabelHandle, StatusCommandAndReply) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  OBRI_Err err = 0;
  EXPECT_EQ(0u, Status(&err).rfind("\x02^S(SMA,S,", 0));
  EXPECT_EQ(0, err);

  OBRIUDStatusCommandInfo info = {&handle, "~H(SPB,F", "\x02^S(SPB,F,", ""};
  EXPECT_EQ(-7, handle.IOCTL(kOBRIIOCTL_StatusCommand, &info));
  EXPECT_EQ(-7, handle.IOCTL(kOBRIIOCTL_StatusCommand, nullptr));
  EXPECT_EQ(0, handle.IOCTL(kOBRIIOCTL_D4CTRL, nullptr));
  EXPECT_EQ(0u, Status(&err).rfind("\x02^S(SMA,S,", 0));

  info.lastReplyKey = "\x02^S(SPB,F,";
  ASSERT_EQ(0, handle.IOCTL(kOBRIIOCTL_StatusCommand, &info));
  const std::string line = FakeLabelPrinter::StatusLine("SPB,F", "F");
  EXPECT_EQ(line, Status(&err));
  EXPECT_EQ(0, err);

  int n = 512;
  EXPECT_EQ(-7, handle.GetStatus(nullptr, &n, 1000));
  EXPECT_EQ(512, n);
  // A printer that does not answer: a failure within the time-out, count kept.
  printer().SetUnansweredQueries(1);
  char buf[512];
  n = sizeof buf;
  EXPECT_EQ(-99, handle.GetStatus(buf, &n, 300));
  EXPECT_EQ(512, n);
}

// Command/reply mode: a write runs the commands and keeps the reply; a read
// with no buffer gives its size, a read of exactly that size the reply.
TEST_F(LabelHandle, CommandModeKeepsTheReply) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Command, 5000));
  const std::string cmd = "^XA^JUS^XZ~H(QWN";
  int n = static_cast<int>(cmd.size());
  ASSERT_EQ(0, handle.Write(cmd.data(), &n, 3000));
  EXPECT_EQ(static_cast<int>(cmd.size()), n);   // the echo the layer adds is not counted
  EXPECT_EQ(cmd, printer().CommandData());

  const std::string reply = FakeLabelPrinter::StatusLine("QWN", "1");
  n = 0;
  ASSERT_EQ(0, handle.Read(nullptr, &n, 1000));
  ASSERT_EQ(static_cast<int>(reply.size()), n);
  char buf[256];
  n = static_cast<int>(reply.size()) + 1;
  EXPECT_EQ(-7, handle.Read(buf, &n, 1000));
  EXPECT_EQ(static_cast<int>(reply.size()) + 1, n);
  n = static_cast<int>(reply.size());
  ASSERT_EQ(0, handle.Read(buf, &n, 1000));
  EXPECT_EQ(reply, std::string(buf, n));
  n = 0;
  ASSERT_EQ(0, handle.Read(nullptr, &n, 1000));
  EXPECT_EQ(0, n);
}

// Print-job mode: a read with no buffer fetches what the printer sent and
// gives its size; a read of that size hands it over.
TEST_F(LabelHandle, PrintModeReadFetchesThePrintersBytes) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  printer().QueueUnsolicited("PRINTER-SAYS");
  int n = 0;
  ASSERT_EQ(0, handle.Read(nullptr, &n, 2000));
  ASSERT_EQ(12, n);
  char buf[12];
  ASSERT_EQ(0, handle.Read(buf, &n, 2000));
  EXPECT_EQ("PRINTER-SAYS", std::string(buf, n));
}

// Cancel while a download is going out: the write in flight ends with -6,
// and so does every later write; nothing of the job is sent afterwards (not
// even at Close), and the printer gets the soft reset.
TEST_F(LabelHandle, CancelMidJobSendsNothingMore) {
  const std::string job = SlowJob();
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  auto writer = StartSlowJob(job);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, handle.Cancel());
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kBound));
  const OBRI_Err written = writer.get();
  EXPECT_EQ(-6, written);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_GE(device->softResets(), 1u);

  const size_t sent = printer().JobBytes();
  EXPECT_LT(sent, job.size());
  EXPECT_EQ(job.substr(0, sent), printer().JobData());
  // The job is over: every later write says so rather than passing the
  // rest off as printed.
  EXPECT_EQ(-6, WriteAll(labelstreams::Format(3), 4096));
  EXPECT_EQ(-6, WriteAll(labelstreams::Format(4), 4096));
  EXPECT_EQ(0, handle.Close());
  EXPECT_EQ(sent, printer().JobBytes());
  EXPECT_FALSE(device->claimed(0));
}

// Unplugged while a download goes out: the write fails (-99) without
// hanging, so does the next one, and Close returns.
TEST_F(LabelHandle, UnplugMidJob) {
  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Print, 5000));
  auto writer = StartSlowJob(SlowJob());
  const auto start = std::chrono::steady_clock::now();
  device->unplug();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kBound));
  EXPECT_EQ(-99, writer.get());
  EXPECT_NE(0, WriteAll(labelstreams::Format(3), 4096, 2000));
  OBRI_Err err = 0;
  Status(&err);
  EXPECT_NE(0, err);
  // The raw link's cancel fails on a device that is gone; the job is
  // cancelled all the same, and later writes report it.
  EXPECT_EQ(-99, handle.Cancel());
  EXPECT_EQ(-6, WriteAll(labelstreams::Format(4), 4096, 2000));
  EXPECT_EQ(0, handle.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(nullptr, handle.GetDeviceURI());
}

// Refused opens leave nothing open; a closed handle refuses everything.
TEST_F(LabelHandle, OpenFailuresAndClosedHandle) {
  EXPECT_EQ(-10, handle.Open(kAddress, 3, 5000));
  EXPECT_FALSE(device->claimed(0));
  EXPECT_EQ(nullptr, handle.GetDeviceURI());
  EXPECT_EQ(-7, handle.Open(nullptr, kOBRIUDCmdOpenMode_Print, 5000));

  ASSERT_EQ(0, handle.Open(kAddress, kOBRIUDCmdOpenMode_Command, 5000));
  EXPECT_EQ(-12, handle.Open(kAddress, kOBRIUDCmdOpenMode_Command, 5000));
  EXPECT_EQ(nullptr, handle.GetDeviceURI());
  EXPECT_FALSE(device->claimed(0));

  OBRIUDCmdLabel absent;
  EXPECT_EQ(-2, absent.Open("zorvaUSB://ZORVA/LP%20100?serial=none", kOBRIUDCmdOpenMode_Print, 5000));

  char buf[16];
  int n = 4;
  EXPECT_EQ(-7, handle.Write("^XZ\n", &n, 1000));
  EXPECT_EQ(-7, handle.Read(nullptr, &n, 1000));
  EXPECT_EQ(-7, handle.GetStatus(buf, &n, 1000));
  EXPECT_EQ(-7, handle.Cancel());
  OBRIUDStatusCommandInfo info = {&handle, "~HS", "\x02", "\x03"};
  EXPECT_EQ(-7, handle.IOCTL(kOBRIIOCTL_StatusCommand, &info));
  EXPECT_EQ(0, handle.Close());
}

}  // namespace
