// The client library stand-in against the daemon's real request loop on the
// fixed socket paths (in a private mount namespace with its own /run):
// search, channels, writes and reads, status, device ID, control, cancel,
// and refusal of handles it never gave out.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeDaemon.h"
#include "OBRILibBinding.h"
#include "PrivateMounts.h"
#include "Socket/OBRISocket.h"

namespace {

// The library reaches the daemon only through these fixed paths, so each Service and RawServer
// below listens on them inside the private /var/run that main enters.
const char kSearchPath[] = "/var/run/obriudSearch2.socket";
const char kPrintPath[] = "/var/run/obriudPrint2.socket";
// Every OBRI_Open gets this address, and the print service's call log echoes it back, so the
// expected "Open", "Status" and "Cancel" lines are built from it.
const char kAddress[] = "zorvaUSB://ZORVA/LP-40?serial=A1";

// A copy of one OBRIDeviceInfo node, taken inside the callback so the report outlives the list the
// library passes; null strings arrive as "(null)" through Text.
struct Found {
  std::string address, model, deviceID, serial;
  int type, ifType, productID, utility, printer, scanner;
};

// Guards g_reports, which Collect fills from the library's calling thread while the test thread
// polls it in Search.
std::mutex g_foundLock;
std::vector<std::vector<Found>> g_reports;  // one entry per callback

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Walks the list through next until null and always appends one report, so a null list yields one
// empty report rather than none.
void Collect(void*, OBRIDeviceInfo* list) {
  std::vector<Found> report;
  for (OBRIDeviceInfo* node = list; node != nullptr; node = node->next)
    report.push_back({Text(node->deviceURI), Text(node->modelName), Text(node->deviceID),
                      Text(node->serialNumber),
                      node->deviceType, node->connectIFType, node->productID,
                      node->haveUtilityIF, node->havePrinterIF, node->haveScannerIF});
  // The lock covers only the append, since the report is built locally first.
  std::lock_guard<std::mutex> lock(g_foundLock);
  g_reports.push_back(report);
}

class StandInTest : public ::testing::Test {
 protected:
  // Loads and initialises the library fresh for each test; no daemon is started here, so a test
  // that starts none sees no daemon at all.
  void SetUp() override {
    g_reports.clear();
    ASSERT_TRUE(load(STANDIN_LIBRARY));
    ASSERT_EQ(0, OBRI_Initialize(kOBRIInitMode_Default, nullptr));
  }
  // Release runs before the services stop, so any Close it sends for a channel still open can
  // reach the print service.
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
    // Polls every 10 ms for at most 1000 rounds, about 10 s, leaving at the first report; callers
    // check the size of what comes back.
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

  // Succeeds even with no daemon running (RacingClosesCloseOnce, DaemonNotRunning), so opening a
  // device sends no request; the print service first sees "Open" at OpenChannel.
  const void* OpenDevice() {
    const void* device = nullptr;
    EXPECT_EQ(0, OBRI_Open(kAddress, &device));
    return device;
  }

  // Each service listens only after Start(); TearDown stops both whether or not they were started.
  fakedaemon::Service mSearch{kSearchPath};
  fakedaemon::Service mPrint{kPrintPath};
};

// Two models give one callback holding two records in model order; the expected addresses show
// each serial following the record's position, S0 then S1, and the space in "LP 50" kept as given.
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
  // This first search runs with no daemon listening at all.
  auto reports = Search();
  ASSERT_EQ(1u, reports.size());
  EXPECT_TRUE(reports[0].empty());
  // Search returns everything gathered so far, so the earlier report is dropped before the second
  // search.
  g_reports.clear();
  ASSERT_EQ(0, mSearch.Start());
  reports = Search();
  ASSERT_EQ(1u, reports.size());
  EXPECT_TRUE(reports[0].empty());
  // Only the second search reached the service, so its log holds a single "Search".
  EXPECT_EQ(std::vector<std::string>{"Search"}, mSearch.Calls());
}

// Stop joins the search thread; a reply that comes later is not reported,
// and a second search may start at once.
TEST_F(StandInTest, StopSearchEndsASearchInProgress) {
  mSearch.mModels = {"LP-40"};
  // The service holds its reply for 1.5 s so the stop below lands while the search is still
  // waiting.
  mSearch.mSearchDelayMs = 1500;
  ASSERT_EQ(0, mSearch.Start());
  const int32_t param[3] = {1, 0, 0};
  ASSERT_EQ(0, OBRI_StartSearchDevice(kOBRISearchMode_Default, param, Collect, nullptr));
  // A second start while one search runs is refused with -12 and leaves the first untouched.
  EXPECT_EQ(-12, OBRI_StartSearchDevice(kOBRISearchMode_Default, param, Collect, nullptr));
  // Waiting until the request reaches the service makes the stop interrupt a search that is truly
  // in progress.
  ASSERT_TRUE(mSearch.WaitForCall("Search", 5000));
  EXPECT_EQ(0, OBRI_StopSearchDevice());
  // Two seconds outlast the 1.5 s delay, so a late reply that got through would already be in
  // g_reports.
  usleep(2000 * 1000);
  EXPECT_TRUE(g_reports.empty());
  // With no delay, Search gets a prompt answer; its single report shows a new search can begin
  // straight after the stop.
  mSearch.mSearchDelayMs = 0;
  EXPECT_EQ(1u, Search().size());
}

TEST_F(StandInTest, ChannelCarriesTheJob) {
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  // Byte i holds i*7 mod 256 (byte 40 holds 24), so a dropped, repeated or reordered chunk changes
  // the comparison below.
  std::string job(600000, '\0');
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  size_t done = 0;
  // A write may take fewer bytes than offered and puts the count taken back in size, so the loop
  // advances by that count and asserts progress to avoid spinning.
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
  // A 16-byte buffer receives the five-byte "REPLY" whole, and size comes back as 5.
  EXPECT_EQ(0, OBRI_Read(channel, buffer, &size, 1000));
  EXPECT_EQ("REPLY", std::string(reinterpret_cast<char*>(buffer), size));
  // A read offered zero bytes still returns 0 and sets size to 5, the length of that reply.
  size = 0;
  EXPECT_EQ(0, OBRI_Read(channel, buffer, &size, 1000));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0, OBRI_CloseChannel(channel, -1));
  EXPECT_EQ(-7, OBRI_Write(channel, buffer, &size, -1));  // closed: refused, not used
  EXPECT_EQ(0, OBRI_Close(device));
  // Writes and reads do not appear in this log: only the Open sent by OpenChannel and the Close
  // sent by CloseChannel.
  EXPECT_EQ((std::vector<std::string>{std::string("Open ") + kAddress + " 1 -1 0", "Close"}),
            mPrint.Calls());
}

TEST_F(StandInTest, PartialWriteReportsTheCountTaken) {
  // The handle accepts at most 1000 bytes per write; the 8192 offered come back as a success
  // reporting 1000.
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
  // The out parameter starts non-null, so the check below proves a failed open clears it rather
  // than leaving it alone.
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
  // The 23-byte ID does not fit in 4 bytes; the call log lists DeviceID twice, so this request
  // still reached the daemon before the library refused its answer.
  size = 4;  // too small for the ID
  EXPECT_EQ(-7, OBRI_GetDeviceID(device, data, &size, 1000));

  uint8_t reply[512] = {};
  // Sends the three bytes "abc" with room for 512 in reply; the fake service answers with them
  // reversed and sets readSize.
  OBRI_D4ControlParam control = {device, 1000, 3, reinterpret_cast<const uint8_t*>("abc"),
                                 sizeof(reply), reply};
  EXPECT_EQ(0, OBRI_IOCTL(kOBRIIOCTLMode_D4Control, &control));
  EXPECT_EQ("cba", std::string(reinterpret_cast<char*>(reply), control.readSize));
  // Both refusals here send nothing, as the call log holds a single Control.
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
  // The fake handle keeps each write inside the daemon, setting mHolding, until it is cancelled.
  mPrint.mHandle.mHoldWrites = true;
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  // Starts at 1, apart from both 0 and -6, so an unchanged value shows the writer never returned.
  std::atomic<OBRI_Err> written(1);
  std::thread writer([&] {
    uint8_t data[100] = {};
    uint64_t size = sizeof(data);
    written = OBRI_Write(channel, data, &size, -1);
  });
  {
    // Waits, bounded at 10 s, under the service's own lock until the write is held, so the cancel
    // comes after the write is in the daemon rather than before.
    std::unique_lock<std::mutex> lock(mPrint.mHandle.mLock);
    ASSERT_TRUE(mPrint.mHandle.mChanged.wait_for(lock, std::chrono::seconds(10),
                                                 [&] { return mPrint.mHandle.mHolding; }));
  }
  EXPECT_EQ(0, OBRI_Cancel(device));
  writer.join();
  EXPECT_EQ(-6, written.load());
  // The cancel also reaches the daemon as a request of its own.
  EXPECT_TRUE(mPrint.WaitForCall(std::string("Cancel ") + kAddress, 1000));
  EXPECT_EQ(0, OBRI_CloseChannel(channel, -1));
}

// Release closes a channel left open and ends the search.
TEST_F(StandInTest, ReleaseClosesWhatWasLeftOpen) {
  ASSERT_EQ(0, mPrint.Start());
  const void* device = OpenDevice();
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  // Called with a device and a channel both still open.
  EXPECT_EQ(0, OBRI_Release());
  EXPECT_TRUE(mPrint.WaitForCall("Close", 1000));
  uint64_t size = 0;
  EXPECT_EQ(-7, OBRI_Write(channel, nullptr, &size, -1));
  EXPECT_EQ(-7, OBRI_Close(device));
  // Initialises again so TearDown's Release has something to release and returns 0.
  ASSERT_EQ(0, OBRI_Initialize(kOBRIInitMode_Default, nullptr));
}

// Closes of one handle that race each other: exactly one closes it, the
// others are refused (none may delete it a second time).
TEST_F(StandInTest, RacingClosesCloseOnce) {
  const int kThreads = 4;
  // Each round opens a fresh device, and 200 rounds widen the window for the four closes to
  // overlap.
  for (int round = 0; round < 200; ++round) {
    const void* device = OpenDevice();
    std::atomic<bool> go{false};
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (OBRI_Close(device) == 0) ++closed;
      });
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(1, closed.load()) << "round " << round;
  }
}

TEST_F(StandInTest, RefusesWhatItDidNotGiveOut) {
  // The library never handed out this address, so each call that takes a handle must refuse it
  // with -7.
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
  // A null, an empty and a 256-character address are each refused too.
  EXPECT_EQ(-7, OBRI_Open(nullptr, &out));
  EXPECT_EQ(-7, OBRI_Open("", &out));
  EXPECT_EQ(-7, OBRI_Open(std::string(256, 'a').c_str(), &out));
  EXPECT_EQ(-1, OBRI_GetVersion(nullptr));
  EXPECT_EQ(-1, OBRI_UDPOpen(kOBRIUDPCast_Unicast, false, &out, nullptr));
  // Once released, the library refuses Open; initialising again lets TearDown's Release return 0.
  OBRI_Release();
  EXPECT_EQ(-7, OBRI_Open(kAddress, &out));  // not initialised
  OBRI_Initialize(kOBRIInitMode_Default, nullptr);
}

TEST_F(StandInTest, DaemonNotRunning) {
  // With no service started, opening the device still succeeds but OpenChannel fails and leaves
  // channel null.
  const void* device = OpenDevice();
  const void* channel = nullptr;
  EXPECT_NE(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1));
  EXPECT_EQ(nullptr, channel);
}

// A daemon that answers each request with the frame a test wrote for its
// operation, however wrong; for checking what the library accepts.
class RawServer {
 public:
  // Unlinks any socket left at the path before binding; a failed bind or listen marks the test
  // failed but the serving thread still starts.
  RawServer(const char* path, std::map<uint16_t, std::string> replies)
      : mReplies(std::move(replies)) {
    mListen = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    unlink(path);
    if (bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mListen, 5) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
    mPath = path;
    mThread = std::thread([this] { Serve(); });
  }
  // Serve polls with 50 ms limits, so it notices mStop soon after it is set; unlinking frees the
  // path for the next server.
  ~RawServer() {
    mStop = true;
    mThread.join();
    close(mListen);
    unlink(mPath.c_str());
  }

  // A frame is a 10-byte header of payload size (4 bytes), operation (2) and result (4), in host
  // byte order, then the payload: Frame(10, -3, "") is 10 bytes declaring size 0.
  static std::string Frame(uint16_t operation, int32_t err, const std::string& payload) {
    std::string frame(10, '\0');
    uint32_t size = static_cast<uint32_t>(payload.size());
    memcpy(&frame[0], &size, 4);
    memcpy(&frame[4], &operation, 2);
    memcpy(&frame[6], &err, 4);
    return frame + payload;
  }

 private:
  bool Readable(int fd) {
    pollfd item = {fd, POLLIN, 0};
    return poll(&item, 1, 50) == 1;
  }
  // One connection at a time: read each request whole, send its reply.
  void Serve() {
    while (!mStop) {
      if (!Readable(mListen)) continue;
      int fd = accept(mListen, nullptr, nullptr);
      while (!mStop) {
        if (!Readable(fd)) continue;
        char header[10];
        if (recv(fd, header, sizeof(header), MSG_WAITALL) != sizeof(header)) break;
        uint32_t size;
        uint16_t operation;
        memcpy(&size, header, 4);
        memcpy(&operation, header + 4, 2);
        std::string payload(size, '\0');
        if (size > 0 && recv(fd, &payload[0], size, MSG_WAITALL) != static_cast<ssize_t>(size))
          break;
        // operator[] yields an empty reply for an operation with no frame, so such a request gets
        // no bytes back.
        const std::string& reply = mReplies[operation];
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      close(fd);
    }
  }

  std::map<uint16_t, std::string> mReplies;
  std::string mPath;
  int mListen = -1;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// Replies that do not fit the request are failures, never trusted.
TEST_F(StandInTest, RefusesRepliesThatDoNotFit) {
  // The map keys show OpenChannel sends operation 10, answered with an 8-byte handle on success,
  // and Write sends operation 12.
  const std::string handle("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const struct {
    const char* name;
    std::string reply;
    OBRI_Err expected;
  } cases[] = {
      {"other operation", RawServer::Frame(11, 0, handle), -99},
      {"longer than a handle", RawServer::Frame(10, 0, handle + "x"), -99},
      {"shorter than a handle", RawServer::Frame(10, 0, "abcd"), -99},
      {"null handle", RawServer::Frame(10, 0, std::string(8, '\0')), -99},
      {"daemon's failure", RawServer::Frame(10, -3, ""), -3},
  };
  // Opened once, outside the loop, since opening sends nothing to the daemon.
  const void* device = OpenDevice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, bound to the print path and removed at the end of the iteration.
    RawServer server(kPrintPath, {{10, c.reply}});
    const void* channel = nullptr;
    EXPECT_EQ(c.expected, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, 100));
    EXPECT_EQ(nullptr, channel);
  }

  // A write count above what was offered.
  uint32_t tooMany = 101;
  // A write reply claiming 101 bytes taken when only 100 were offered fails with -99 and leaves
  // size at 0.
  RawServer server(kPrintPath,
                   {{10, RawServer::Frame(10, 0, handle)},
                    {12, RawServer::Frame(12, 0, std::string(reinterpret_cast<char*>(&tooMany), 4))}});
  const void* channel = nullptr;
  ASSERT_EQ(0, OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, 100));
  uint8_t data[100] = {};
  uint64_t size = sizeof(data);
  EXPECT_EQ(-99, OBRI_Write(channel, data, &size, 100));
  EXPECT_EQ(0u, size);
  size = sizeof(data);
  EXPECT_EQ(-99, OBRI_Write(channel, data, &size, 100));  // the connection is out of step now
  OBRI_CloseChannel(channel, 100);
}

// A search reply whose byte count does not match its records lists nothing;
// a model name that fills its field is cut at the field's end.
TEST_F(StandInTest, SearchRefusesMalformedReplies) {
  // One record is 1093 bytes: byte 1 set, a 64-byte model field from byte 3 and the address from
  // byte 67.
  std::string record(1093, '\0');
  record[1] = 1;
  memset(&record[3], 'M', 64);  // no terminator
  memcpy(&record[67], "zorvaUSB://ZORVA/M?serial=1", 27);
  // The reply payload is a 4-byte byte count followed by the records.
  auto reply = [&](uint32_t count, const std::string& records) {
    return RawServer::Frame(1, 0, std::string(reinterpret_cast<char*>(&count), 4) + records);
  };
  const struct {
    const char* name;
    std::string reply;
    size_t devices;
  } cases[] = {
      {"one record", reply(1093, record), 1},
      {"count beyond the records", reply(2186, record), 0},
      {"count short of the records", reply(1092, record), 0},
      {"part of a record", reply(1000, record.substr(0, 1000)), 0},
  };
  // A count must equal the bytes that follow and be a whole number of records: 1093 gives one
  // device, 2186 and 1092 none, and 1000 matching bytes still none, being part of a record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_reports.clear();
    RawServer server(kSearchPath, {{1, c.reply}});
    auto reports = Search();
    ASSERT_EQ(1u, reports.size());
    ASSERT_EQ(c.devices, reports[0].size());
    if (c.devices == 1) {
      EXPECT_EQ(std::string(64, 'M'), reports[0][0].model);
      EXPECT_EQ("zorvaUSB://ZORVA/M?serial=1", reports[0][0].address);
      EXPECT_EQ("(null)", reports[0][0].deviceID);  // empty field: absent
    }
  }
}

}  // namespace

// The fixed socket paths live in /var/run: give this process its own.
int main(int argc, char** argv) {
  // The private /var/run is entered before gtest starts, so every socket bound and unlinked by the
  // tests touches only this process's namespace; failing to enter it runs no test.
  if (!harness::PrivateMounts(harness::kPrivateVarRun).Enter()) {
    perror("private /var/run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
