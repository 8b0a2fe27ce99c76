// The client library stand-in against the daemon's real request loop on the
// fixed socket paths (in a private mount namespace with its own /run):
// search, channels, writes and reads, status, device ID, control, cancel,
// and refusal of handles it never gave out.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FakeDaemon.h"
#include "OBRILibBinding.h"
#include "Socket/OBRISocket.h"

namespace {

const char kSearchPath[] = "/var/run/obriudSearch2.socket";
const char kPrintPath[] = "/var/run/obriudPrint2.socket";
const char kAddress[] = "zorvaUSB://ZORVA/LP-40?serial=A1";

struct Found {
  std::string address, model, deviceID, serial;
  int type, ifType, productID, utility, printer, scanner;
};

std::mutex g_foundLock;
std::vector<std::vector<Found>> g_reports;  // one entry per callback

void Collect(void*, OBRIDeviceInfo* list) {
  std::vector<Found> report;
  for (OBRIDeviceInfo* node = list; node != nullptr; node = node->next)
    report.push_back({node->deviceURI, node->modelName, node->deviceID, node->serialNumber,
                      node->deviceType, node->connectIFType, node->productID,
                      node->haveUtilityIF, node->havePrinterIF, node->haveScannerIF});
  std::lock_guard<std::mutex> lock(g_foundLock);
  g_reports.push_back(report);
}

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    ASSERT_TRUE(load(STANDIN_LIBRARY));
    ASSERT_EQ(0, OBRI_Initialize(kOBRIInitMode_Default, nullptr));
  }
  void TearDown() override {
    EXPECT_EQ(0, OBRI_Release());
    unload();
    mSearch.Stop();
    mPrint.Stop();
  }

  // Searches, waits for the report (bounded) and stops the search.
  std::vector<std::vector<Found>> Search() {
    const int32_t param[3] = {1, 0, 0};
    EXPECT_EQ(0, OBRI_StartSearchDevice(kOBRISearchMode_Default, param, Collect, nullptr));
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(g_foundLock);
        if (!g_reports.empty()) break;
      }
      usleep(10 * 1000);
    }
    EXPECT_EQ(0, OBRI_StopSearchDevice());
    return g_reports;
  }

  const void* OpenDevice() {
    const void* device = nullptr;
    EXPECT_EQ(0, OBRI_Open(kAddress, &device));
    return device;
  }

  fakedaemon::Service mSearch{kSearchPath};
  fakedaemon::Service mPrint{kPrintPath};
};

TEST_F(StandInTest, SearchReportsEachDeviceOnce) {
  mSearch.mModels = {"LP-40", "LP 50"};
  ASSERT_EQ(0, mSearch.Start());
  auto reports = Search();
  ASSERT_EQ(1u, reports.size());
  ASSERT_EQ(2u, reports[0].size());
  const Found& second = reports[0][1];
  EXPECT_EQ("zorvaUSB://ZORVA/LP 50?serial=S1", second.address);
  EXPECT_EQ("LP 50", second.model);
  EXPECT_EQ("MFG:ZORVA;CMD:VKSLABEL;", second.deviceID);
  EXPECT_EQ("S1", second.serial);
  EXPECT_EQ(1, second.type);
  EXPECT_EQ(1, second.ifType);
  EXPECT_EQ(0x101, second.productID);
  EXPECT_EQ(1, second.utility);
  EXPECT_EQ(1, second.printer);
  EXPECT_EQ(0, second.scanner);
  EXPECT_EQ("zorvaUSB://ZORVA/LP-40?serial=S0", reports[0][0].address);
}

// No device, and no daemon at all, both report a null list.
TEST_F(StandInTest, SearchWithoutDevicesReportsNullList) {
  auto reports = Search();
  ASSERT_EQ(1u, reports.size());
  EXPECT_TRUE(reports[0].empty());
  g_reports.clear();
  ASSERT_EQ(0, mSearch.Start());
  reports = Search();
  ASSERT_EQ(1u, reports.size());
  EXPECT_TRUE(reports[0].empty());
  EXPECT_EQ(std::vector<std::string>{"Search"}, mSearch.Calls());
}

// Stop joins the search thread; a reply that comes later is not reported,
// and a second search may start at once.
TEST_F(StandInTest, StopSearchEndsASearchInProgress) {
  mSearch.mModels = {"LP-40"};
  mSearch.mSearchDelayMs = 1500;
  ASSERT_EQ(0, mSearch.Start());
  const int32_t param[3] = {1, 0, 0};
  ASSERT_EQ(0, OBRI_StartSearchDevice(kOBRISearchMode_Default, param, Collect, nullptr));
  EXPECT_EQ(-12, OBRI_StartSearchDevice(kOBRISearchMode_Default, param, Collect, nullptr));
  ASSERT_TRUE(mSearch.WaitForCall("Search", 5000));
  EXPECT_EQ(0, OBRI_StopSearchDevice());
  usleep(2000 * 1000);
  EXPECT_TRUE(g_reports.empty());
  mSearch.mSearchDelayMs = 0;
  EXPECT_EQ(1u, Search().size());
}

TEST_F(StandInTest, ChannelCarriesTheJob) {
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  std::string job(600000, '\0');
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  size_t done = 0;
  while (done < job.size()) {
    uint64_t size = job.size() - done;
    ASSERT_EQ(0, OBRI_Write(channel, reinterpret_cast<const uint8_t*>(job.data()) + done, &size,
                            -1));
    ASSERT_GT(size, 0u);
    done += size;
  }
  EXPECT_EQ(job, mPrint.mHandle.mWritten);
  uint8_t buffer[16];
  uint64_t size = sizeof(buffer);
  EXPECT_EQ(0, OBRI_Read(channel, buffer, &size, 1000));
  EXPECT_EQ("REPLY", std::string(reinterpret_cast<char*>(buffer), size));
  size = 0;
  EXPECT_EQ(0, OBRI_Read(channel, buffer, &size, 1000));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0, OBRI_CloseChannel(channel, -1));
  EXPECT_EQ(-7, OBRI_Write(channel, buffer, &size, -1));  // closed: refused, not used
  EXPECT_EQ(0, OBRI_Close(device));
  EXPECT_EQ((std::vector<std::string>{std::string("Open ") + kAddress + " 1 -1 0", "Close"}),
            mPrint.Calls());
}

TEST_F(StandInTest, PartialWriteReportsTheCountTaken) {
  mPrint.mHandle.mWriteLimit = 1000;
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  std::vector<uint8_t> data(8192, 'x');
  uint64_t size = data.size();
  EXPECT_EQ(0, OBRI_Write(channel, data.data(), &size, -1));
  EXPECT_EQ(1000u, size);
  EXPECT_EQ(0, OBRI_CloseChannel(channel, -1));
}

TEST_F(StandInTest, OpenChannelPassesTheDaemonsResultOn) {
  mPrint.mOpenResult = -2;
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = &device;
  EXPECT_EQ(-2, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, 100));
  EXPECT_EQ(nullptr, channel);
}

TEST_F(StandInTest, DeviceRequests) {
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  uint8_t data[512];
  uint64_t size = sizeof(data);
  EXPECT_EQ(0, OBRI_GetStatus(device, data, &size, 1000));
  EXPECT_EQ(std::string("\x01\x02\x03"), std::string(reinterpret_cast<char*>(data), size));
  size = sizeof(data);
  EXPECT_EQ(0, OBRI_GetDeviceID(device, data, &size, 1000));
  EXPECT_EQ("MFG:ZORVA;CMD:VKSLABEL;", std::string(reinterpret_cast<char*>(data), size));
  size = 4;  // too small for the ID
  EXPECT_EQ(-7, OBRI_GetDeviceID(device, data, &size, 1000));

  uint8_t reply[512] = {};
  OBRI_D4ControlParam control = {device, 1000, 3, reinterpret_cast<const uint8_t*>("abc"),
                                 sizeof(reply), reply};
  EXPECT_EQ(0, OBRI_IOCTL(kOBRIIOCTLMode_D4Control, &control));
  EXPECT_EQ("cba", std::string(reinterpret_cast<char*>(reply), control.readSize));
  EXPECT_EQ(-7, OBRI_IOCTL(kOBRIIOCTLMode_StatusCommand, &control));
  control.writeSize = 513;
  EXPECT_EQ(-7, OBRI_IOCTL(kOBRIIOCTLMode_D4Control, &control));
  EXPECT_EQ((std::vector<std::string>{std::string("Status ") + kAddress,
                                      std::string("DeviceID ") + kAddress,
                                      std::string("DeviceID ") + kAddress,
                                      std::string("Control ") + kAddress + " abc"}),
            mPrint.Calls());
}

// Cancel from another thread makes a write held in the daemon return.
TEST_F(StandInTest, CancelEndsABlockedWrite) {
  mPrint.mHandle.mHoldWrites = true;
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  std::atomic<OBRI_Err> written(1);
  std::thread writer([&] {
    uint8_t data[100] = {};
    uint64_t size = sizeof(data);
    written = OBRI_Write(channel, data, &size, -1);
  });
  {
    std::unique_lock<std::mutex> lock(mPrint.mHandle.mLock);
    ASSERT_TRUE(mPrint.mHandle.mChanged.wait_for(lock, std::chrono::seconds(10),
                                                 [&] { return mPrint.mHandle.mHolding; }));
  }
  EXPECT_EQ(0, OBRI_Cancel(device));
  writer.join();
  EXPECT_EQ(-6, written.load());
  EXPECT_TRUE(mPrint.WaitForCall(std::string("Cancel ") + kAddress, 1000));
  EXPECT_EQ(0, OBRI_CloseChannel(channel, -1));
}

// Release closes a channel left open and ends the search.
TEST_F(StandInTest, ReleaseClosesWhatWasLeftOpen) {
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  EXPECT_EQ(0, OBRI_Release());
  EXPECT_TRUE(mPrint.WaitForCall("Close", 1000));
  uint64_t size = 0;
  EXPECT_EQ(-7, OBRI_Write(channel, nullptr, &size, -1));
  EXPECT_EQ(-7, OBRI_Close(device));
  ASSERT_EQ(0, OBRI_Initialize(kOBRIInitMode_Default, nullptr));
}

TEST_F(StandInTest, RefusesWhatItDidNotGiveOut) {
  int stranger = 0;
  const void* out = nullptr;
  uint8_t data[4];
  uint64_t size = sizeof(data);
  EXPECT_EQ(-7, OBRI_Close(&stranger));
  EXPECT_EQ(-7, OBRI_OpenChannel(&stranger, kOBRIChannel_Label, nullptr, &out, -1));
  EXPECT_EQ(-7, OBRI_Write(&stranger, data, &size, -1));
  EXPECT_EQ(-7, OBRI_Read(&stranger, data, &size, -1));
  EXPECT_EQ(-7, OBRI_CloseChannel(&stranger, -1));
  EXPECT_EQ(-7, OBRI_GetStatus(&stranger, data, &size, -1));
  EXPECT_EQ(-7, OBRI_Cancel(&stranger));
  EXPECT_EQ(-7, OBRI_Open(nullptr, &out));
  EXPECT_EQ(-7, OBRI_Open("", &out));
  EXPECT_EQ(-7, OBRI_Open(std::string(256, 'a').c_str(), &out));
  EXPECT_EQ(-1, OBRI_GetVersion(nullptr));
  EXPECT_EQ(-1, OBRI_UDPOpen(kOBRIUDPCast_Unicast, false, &out, nullptr));
  OBRI_Release();
  EXPECT_EQ(-7, OBRI_Open(kAddress, &out));  // not initialised
  OBRI_Initialize(kOBRIInitMode_Default, nullptr);
}

TEST_F(StandInTest, DaemonNotRunning) {
  const void* device = OpenDevice();
  const void* channel = nullptr;
  EXPECT_NE(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  EXPECT_EQ(nullptr, channel);
}

}  // namespace

// The fixed socket paths live in /var/run: give this process its own.
int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/var/run", "tmpfs", 0, "mode=0755") != 0) {
    perror("private /var/run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
