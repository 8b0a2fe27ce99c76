// The device search over emulated devices on the real libusb.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UsbTestSupport.h"
#include "usbemu/Testbed.h"

using usbemu::DeviceSpec;
using usbtest::DeviceList;
using usbtest::printerAddress;
using usbtest::scannerAddress;

namespace {

// The attached set: a multifunction printer (utility, printer and scanner
// interfaces), a label printer, a scanner, a printer of another vendor and a
// printer held by a kernel driver.
class AttachedSet : public ::testing::Test {
 protected:
  AttachedSet() {
    DeviceSpec mfp = DeviceSpec::printer("Model 500 Pro", "SN 0001", "PJL,D4", 0x0101);
    mfp.config().interfaces = {DeviceSpec::utilityInterface(0x03, 0x84), DeviceSpec::printerInterface(0x01, 0x82),
                               DeviceSpec::scannerInterface(0x05, 0x86)};
    multifunction = &bed.add(mfp);
    label = &bed.add(DeviceSpec::printer("Label 4", "LB-77", "VKSLABEL", 0x0102));
    scanner = &bed.add(DeviceSpec::scanner(0x0201));
    DeviceSpec other = DeviceSpec::printer("Foreign", "F1");
    other.vendorId = 0x1234;
    foreign = &bed.add(other);
    DeviceSpec held = DeviceSpec::printer("Model 300", "KD1", "PJL", 0x0103);
    held.config().interfaces[0].kernelDriverBound = true;
    kernelHeld = &bed.add(held);
  }

  usbemu::Testbed bed;
  usbemu::Device* multifunction;
  usbemu::Device* label;
  usbemu::Device* scanner;
  usbemu::Device* foreign;
  usbemu::Device* kernelHeld;
};

struct Expected {
  bool utility, printer, scanner;
  std::string model, serial;
  uint16_t productID;
  std::string deviceID, address;
};

TEST_F(AttachedSet, ListsExactlyTheMakersDevices) {
  const Expected expected[] = {
      {true, true, true, "Model 500 Pro", "SN 0001", 0x0101, multifunction->profile().deviceId,
       "zorvaUSB://ZORVA/Model%20500%20Pro?serial=SN%200001"},
      {false, true, false, "Label 4", "LB-77", 0x0102, label->profile().deviceId,
       "zorvaUSB://ZORVA/Label%204?serial=LB-77"},
      {false, false, true, "", std::to_string(scanner->address()), 0x0201, "", scannerAddress(*scanner)},
      {false, true, false, "Model 300", "KD1", 0x0103, kernelHeld->profile().deviceId,
       "zorvaUSB://ZORVA/Model%20300?serial=KD1"},
  };
  DeviceList list;
  ASSERT_EQ(kRNXPLXErr_Success, list.result);
  ASSERT_EQ(4u, list.records.size());
  for (const Expected& e : expected) {
    const ConnectedDeviceInfo* r = list.find(e.address);
    ASSERT_NE(nullptr, r) << e.address;
    EXPECT_EQ(e.utility, r->mIsUtility) << e.address;
    EXPECT_EQ(e.printer, r->mIsPrinter) << e.address;
    EXPECT_EQ(e.scanner, r->mIsScanner) << e.address;
    EXPECT_EQ(e.model, r->mModelName);
    EXPECT_EQ(e.serial, r->mSerial);
    EXPECT_EQ(e.productID, r->mProductID);
    EXPECT_EQ(e.deviceID, r->mDeviceID);
  }
  // The kernel driver is left alone by a search.
  EXPECT_TRUE(kernelHeld->kernelDriverBound(0));
}

TEST_F(AttachedSet, WantedAddressListsOnlyThatDevice) {
  DeviceList one(printerAddress("Label 4", "LB-77").c_str());
  EXPECT_EQ(kRNXPLXErr_Success, one.result);
  ASSERT_EQ(1u, one.records.size());
  EXPECT_STREQ("LB-77", one.records[0]->mSerial);

  DeviceList scannerOnly(scannerAddress(*scanner).c_str());
  ASSERT_EQ(1u, scannerOnly.records.size());
  EXPECT_EQ(0x0201, scannerOnly.records[0]->mProductID);

  DeviceList none(printerAddress("Label 4", "nobody").c_str());
  EXPECT_EQ(kRNXPLXErr_Success, none.result);
  EXPECT_TRUE(none.records.empty());
}

// Each device that must not be listed, on both sides of one that must (so
// that one of them comes first in whatever order the bus lists them): the
// search passes it over and goes on.
TEST(SearchPassesOver, DevicesThatDoNotQualify) {
  DeviceSpec utilityOnly = DeviceSpec::printer("U", "U1");
  utilityOnly.config().interfaces = {DeviceSpec::utilityInterface(0x01, 0x82)};
  const DeviceSpec bad[] = {
      DeviceSpec::printer("Fax 1", "FX1", "PJL,FAXoutService"),
      DeviceSpec::printer("No Cmd", "NC1", ""),
      utilityOnly,
      DeviceSpec::printer("Ctl\x01Model", "C1"),
      DeviceSpec::printer("Ctl Serial", "S\x1b[1m"),
      // Blanks triple in the address: this one cannot be formed within 255 characters.
      DeviceSpec::printer(std::string(60, ' '), std::string(100, 'L')),
  };
  for (const DeviceSpec& profile : bad) {
    SCOPED_TRACE(profile.serial);
    usbemu::Testbed bed;
    bed.add(profile);
    bed.add(DeviceSpec::printer("Good", "G1"));
    bed.add(profile);
    DeviceList list;
    ASSERT_EQ(1u, list.records.size());
    EXPECT_STREQ("zorvaUSB://ZORVA/Good?serial=G1", list.records[0]->mDeviceAddress);
  }
}

TEST(SearchPassesOver, FaxPrinterWithScannerIsListedAsScanner) {
  usbemu::Testbed bed;
  DeviceSpec fax = DeviceSpec::printer("Fax 2", "FX2", "FAXoutService", 0x0301);
  fax.config().interfaces.push_back(DeviceSpec::scannerInterface(0x03, 0x84));
  usbemu::Device& device = bed.add(fax);
  DeviceList list;
  ASSERT_EQ(1u, list.records.size());
  EXPECT_FALSE(list.records[0]->mIsPrinter);
  EXPECT_EQ(scannerAddress(device), list.records[0]->mDeviceAddress);
}

// Device-ID replies whose length field does not fit what arrived.
TEST(DeviceIDReply, LengthFieldIsChecked) {
  const std::string text = "CMD:PJL;MDL:Short;XTRA:123;";
  auto reply = [&](unsigned length) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  };
  struct Case {
    unsigned length;
    bool listed;
  } cases[] = {{600, false}, {1, false}, {2 + 300, true}, {2 + 18, true}};
  for (const Case& c : cases) {
    usbemu::Testbed bed;
    DeviceSpec profile = DeviceSpec::printer("Short", "R1");
    profile.rawDeviceIdReply = reply(c.length);
    bed.add(profile);
    DeviceList list;
    ASSERT_EQ(c.listed ? 1u : 0u, list.records.size()) << c.length;
    if (!c.listed) continue;
    // Never more than arrived, never more than the length field says.
    EXPECT_EQ(text.substr(0, std::min<size_t>(c.length - 2, text.size())), list.records[0]->mDeviceID) << c.length;
  }
}

// A model name longer than its field is cut the same way by the search and
// by the open, so the listed address opens the device.
TEST(LongModelName, ListedAddressOpens) {
  usbemu::Testbed bed;
  const std::string model(80, 'W');
  bed.add(DeviceSpec::printer(model, "LONG1"));
  DeviceList list;
  ASSERT_EQ(1u, list.records.size());
  EXPECT_EQ(model.substr(0, 63), list.records[0]->mModelName);
  usbtest::RawLink link(list.records[0]->mDeviceAddress, kLMOpenOpt_Printer);
  EXPECT_EQ(kRNXPLXErr_Success, link.opened);
}

TEST(EmptyBus, GivesAnEmptyList) {
  usbemu::Testbed bed;
  DeviceList list;
  EXPECT_EQ(kRNXPLXErr_Success, list.result);
  EXPECT_TRUE(list.records.empty());
}

}  // namespace
