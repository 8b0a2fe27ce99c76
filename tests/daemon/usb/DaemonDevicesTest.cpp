// The real Porthold over emulated USB devices, in a private mount namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "OBRIUDCommonFunction.h"
#include "ObriClient.h"
#include "OBRIUDInData.h"
#include "OBRIUDRecords.h"
#include "DaemonTestbed.h"
#include "PortholdRun.h"
#include "Primitives/LocalAlloc.h"
#include "Socket/OBRIUDOperationTable.h"

using harness::Reply;
using usbemu::DeviceSpec;

namespace {

// The daemon on the test's devices, with its search and command-execution
// sockets up.
class DaemonWithDevices : public harness::DaemonTestbed {
 protected:
  // An ASSERT failing inside StartDaemon only leaves that helper, so HasFatalFailure stops here.
  // The daemon's output is attached if the command-execution socket never appears.
  void StartServing() {
    StartDaemon(harness::kSearchSocket);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run_.WaitForSocket(harness::kExeCmdSocket)) << run_.Output();
  }
};

// Ordering by address lets the found and expected lists be sorted and compared position by
// position.
struct Found {
  bool utility, printer, scanner;
  std::string model, address, serial, deviceID;
  uint16_t productID;
  bool operator<(const Found& o) const { return address < o.address; }
};

// The first 4 payload bytes count the record bytes that follow. Each record is copied out with
// memcpy, since the payload gives no alignment. A trailing partial record is ignored, and an
// interface flag counts only when it equals 1.
std::vector<Found> Records(const Reply& reply) {
  std::vector<Found> out;
  uint32_t bytes = 0;
  if (reply.payload.size() < 4) return out;
  std::memcpy(&bytes, reply.payload.data(), 4);
  EXPECT_EQ(bytes + 4, reply.payload.size());
  for (size_t at = 4; at + sizeof(OBRIUDSearchDevInfo) <= reply.payload.size(); at += sizeof(OBRIUDSearchDevInfo)) {
    OBRIUDSearchDevInfo info;
    std::memcpy(&info, reply.payload.data() + at, sizeof info);
    out.push_back({info.utilityIF == 1, info.printerIF == 1, info.scannerIF == 1, info.modelName, info.deviceURI,
                   info.serial, info.deviceID, info.productID});
  }
  return out;
}

TEST_F(DaemonWithDevices, SearchIsAnsweredWithTheAttachedDevices) {
  usbemu::Device& first = bed_.add(DeviceSpec::printer("Model 500 Pro", "SN 0001", "PJL,D4", 0x0101));
  usbemu::Device& label = bed_.add(DeviceSpec::printer("Label 4", "LB-77", "VKSLABEL", 0x0102));
  usbemu::Device& scanner = bed_.add(DeviceSpec::scanner(0x0201));
  DeviceSpec foreign = DeviceSpec::printer("Foreign", "F1");
  foreign.vendorId = 0x1234;
  // The device with vendor 0x1234 must not be reported: the reply holds 3 records of 1093 bytes.
  bed_.add(foreign);
  StartServing();

  Reply reply;
  ASSERT_TRUE(harness::RoundTrip(run_.SocketPath(harness::kSearchSocket), kOBRIUDOp_SearchDevice, nullptr, 0, reply));
  ASSERT_EQ(reply.err, 0);
  ASSERT_EQ(reply.payload.size(), 4u + 3u * 1093u);
  std::vector<Found> found = Records(reply);
  std::sort(found.begin(), found.end());
  // A scanner's address uses its product ID in decimal, and its bus address stands as the serial.
  // It reports no model and no device ID.
  const std::string scannerAddress =
      "zorvaUSBScanner://ZORVA/" + std::to_string(0x0201) + "?serial=" + std::to_string(scanner.address());
  std::vector<Found> expected = {
      {false, true, false, "Label 4", "zorvaUSB://ZORVA/Label%204?serial=LB-77", "LB-77", label.profile().deviceId,
       0x0102},
      {false, true, false, "Model 500 Pro", "zorvaUSB://ZORVA/Model%20500%20Pro?serial=SN%200001", "SN 0001",
       first.profile().deviceId, 0x0101},
      {false, false, true, "", scannerAddress, std::to_string(scanner.address()), "", 0x0201},
  };
  std::sort(expected.begin(), expected.end());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].address, expected[i].address);
    EXPECT_EQ(found[i].model, expected[i].model) << expected[i].address;
    EXPECT_EQ(found[i].serial, expected[i].serial) << expected[i].address;
    EXPECT_EQ(found[i].deviceID, expected[i].deviceID) << expected[i].address;
    EXPECT_EQ(found[i].productID, expected[i].productID) << expected[i].address;
    EXPECT_EQ(found[i].printer, expected[i].printer) << expected[i].address;
    EXPECT_EQ(found[i].scanner, expected[i].scanner) << expected[i].address;
    EXPECT_EQ(found[i].utility, expected[i].utility) << expected[i].address;
  }
}

TEST_F(DaemonWithDevices, SearchWithoutDevicesIsAnsweredMinusTwo) {
  StartServing();
  Reply reply;
  ASSERT_TRUE(harness::RoundTrip(run_.SocketPath(harness::kSearchSocket), kOBRIUDOp_SearchDevice, nullptr, 0, reply));
  EXPECT_EQ(reply.err, kOBRIErr_NoDevice);
  EXPECT_TRUE(reply.payload.empty());
}

// An open request names a printer that is not attached: the device lookup
// searches until its default deadline of 10 s and the request fails with -2.
TEST_F(DaemonWithDevices, UnattachedAddressFailsWithMinusTwoAfterAboutTenSeconds) {
  // The model matches the attached printer, but the serial in the request does not.
  bed_.add(DeviceSpec::printer("Model 500", "SN1", "PJL,D4", 0x0101));
  StartServing();
  char address[] = "zorvaUSB://ZORVA/Model%20500?serial=OTHER";
  OBRIUDInData builder(kOBRIUDOp_OpenChannel);
  OBRIUSBDevice device = {address, nullptr, nullptr, nullptr};
  builder.SetDevice(device);
  builder.SetChannel(kOBRIOpenCh_General);
  builder.SetTimeout(1000);
  unsigned int size = 0;
  char* request = builder.Encode(&size);
  ASSERT_NE(request, nullptr);

  const auto start = std::chrono::steady_clock::now();
  Reply reply;
  // The client waits up to 30000 ms so that the daemon's 10 s lookup can finish. The bounds of 9.5
  // s to 25 s allow for scheduling slack.
  bool answered = harness::RoundTrip(run_.SocketPath(harness::kExeCmdSocket), kOBRIUDOp_OpenChannel, request,
                                     size, reply, 30000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  LocalFree(request);
  ASSERT_TRUE(answered);
  EXPECT_EQ(reply.err, kOBRIErr_NoDevice);
  EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
  EXPECT_LT(elapsed, std::chrono::seconds(25));
}

// The lookup in-process on the real transport: the device found by its
// address, its command sets read from its device ID.
TEST(DeviceLookupOnTheBus, FindsTheDeviceAndItsCommandSets) {
  // Runs without the daemon: the lookup functions are called directly on the emulated bus.
  usbemu::Testbed bed;
  bed.add(DeviceSpec::printer("Model 500", "SN1", "PJL,D4,VKSLABEL", 0x0101));
  bed.add(DeviceSpec::printer("Model 600", "SN2", "PJL", 0x0102));
  const char* address = "zorvaUSB://ZORVA/Model%20500?serial=SN1";
  ConnectedDeviceInfo info;
  ASSERT_EQ(OBRIUDCommonFunction::GetDeviceInfo(address, info, 0), 0);
  EXPECT_STREQ(info.mDeviceAddress, address);
  EXPECT_STREQ(info.mModelName, "Model 500");
  EXPECT_STREQ(info.mSerial, "SN1");
  EXPECT_EQ(info.mProductID, 0x0101);
  OBRIUDCommonFunction::CMDList cmds;
  ASSERT_EQ(OBRIUDCommonFunction::GetCMDList(address, cmds, -1), 0);
  // The command sets come from the device ID's comma-separated list, kept in order.
  EXPECT_EQ(cmds, (OBRIUDCommonFunction::CMDList{"PJL", "D4", "VKSLABEL"}));
  // A serial that no attached device has fails with NoDevice.
  EXPECT_EQ(OBRIUDCommonFunction::GetDeviceInfo("zorvaUSB://ZORVA/Model%20500?serial=SN3", info, 300),
            kOBRIErr_NoDevice);
}

}  // namespace
