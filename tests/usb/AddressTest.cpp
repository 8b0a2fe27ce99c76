// Device addresses: forming them from a record and reading them back.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>

#include "RNXPLX/ConnectedDeviceInfo.h"
#include "RNXPLX/USBCommunicationManager.h"
#include "RNXPLX/USBConnectedDeviceDetector.h"

namespace {

// strncpy copies at most one byte less than each field and zero-pads shorter texts, so a text as
// long as the field is cut rather than written past it.
ConnectedDeviceInfo record(bool printer, bool scanner, const char* model, const char* serial,
                           uint16_t productID = 0) {
  ConnectedDeviceInfo info;
  info.mIsPrinter = printer;
  info.mIsScanner = scanner;
  std::strncpy(info.mModelName, model, sizeof(info.mModelName) - 1);
  std::strncpy(info.mSerial, serial, sizeof(info.mSerial) - 1);
  info.mProductID = productID;
  return info;
}

struct AddressCase {
  const char* what;
  bool printer, scanner;
  const char* model;
  const char* serial;
  uint16_t productID;
  RNXPLXErr result;
  const char* address;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.what; }

class MakeInfoAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(MakeInfoAddress, FormsTheSpecifiedText) {
  const AddressCase& c = GetParam();
  ConnectedDeviceInfo info = record(c.printer, c.scanner, c.model, c.serial, c.productID);
  char out[256];
  // The 'x' fill makes a call that leaves the buffer alone fail EXPECT_STREQ. Failing cases expect
  // an empty string, so the call must write one even when it refuses.
  std::memset(out, 'x', sizeof(out));
  USBConnectedDeviceDetector detector;
  EXPECT_EQ(c.result, detector.makeInfoAddress(&info, out)) << c.what;
  EXPECT_STREQ(c.address, out) << c.what;
}

const std::string k63(63, 'M');
const std::string k63Blanks(63, ' ');
const std::string kSerial100(100, 'S');
const std::string kSerial240(240, 'S');
// The 17-character prefix, 63 model characters, "?serial=" and one serial byte make 89 characters,
// the longest model giving the largest unescaped printer address with a one-byte serial.
const std::string kLongest = "zorvaUSB://ZORVA/" + k63 + "?serial=S";

// Sizes traced: 63 blanks escape to 189 characters, so 17 + 189 + 8 + 100 = 314 exceeds 255 and
// gives Other. "M" with 240 serial bytes is 17 + 1 + 8 + 240 = 266 before escaping and gives
// InvalidParam instead. The scanner form names the product ID in decimal (0x0201 is 513) and
// ignores the empty model. A record with both interfaces uses the printer scheme.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeInfoAddress,
    ::testing::Values(
        AddressCase{"printer", true, false, "Model 500", "SN 01", 0, kRNXPLXErr_Success,
                    "zorvaUSB://ZORVA/Model%20500?serial=SN%2001"},
        AddressCase{"printer and scanner use the printer form", true, true, "MF 1", "AB12", 0x123,
                    kRNXPLXErr_Success, "zorvaUSB://ZORVA/MF%201?serial=AB12"},
        AddressCase{"scanner", false, true, "", "7", 0x0201, kRNXPLXErr_Success,
                    "zorvaUSBScanner://ZORVA/513?serial=7"},
        AddressCase{"neither interface", false, false, "X", "1", 0, kRNXPLXErr_Other, ""},
        AddressCase{"longest model fits", true, false, k63.c_str(), "S", 0, kRNXPLXErr_Success,
                    kLongest.c_str()},
        AddressCase{"escaped text over 255 characters", true, false, k63Blanks.c_str(),
                    kSerial100.c_str(), 0, kRNXPLXErr_Other, ""},
        AddressCase{"unescaped text over 256 characters", true, false, "M", kSerial240.c_str(), 0,
                    kRNXPLXErr_InvalidParam, ""}));

TEST(MakeInfoAddressArgs, NullRecordOrOutputIsInvalid) {
  USBConnectedDeviceDetector detector;
  char out[256];
  ConnectedDeviceInfo info = record(true, false, "M", "S");
  EXPECT_EQ(kRNXPLXErr_InvalidParam, detector.makeInfoAddress(nullptr, out));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, detector.makeInfoAddress(&info, nullptr));
}

struct ParseCase {
  const char* address;
  RNXPLXErr result;
  bool printerForm;
  const char* name;
  const char* serial;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.address; }

class ParseAddress : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAddress, ReadsNameAndSerialBack) {
  const ParseCase& c = GetParam();
  USBCommunicationManager manager;
  DeviceInfo target;
  ASSERT_EQ(c.result, manager.parseInfoAddressToMakeDeviceInfo(c.address, target)) << c.address;
  // For failing cases the table's printerForm, name and serial are never read.
  if (c.result != kRNXPLXErr_Success) return;
  EXPECT_EQ(c.printerForm, target.mPrinterForm);
  EXPECT_EQ(c.name, target.mName);
  EXPECT_EQ(c.serial, target.mSerial);
}

// An unknown scheme gives InvalidParam, while a wrong host or a text too short to parse gives
// Other. A missing "?serial=" part still succeeds with an empty serial.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAddress,
    ::testing::Values(
        ParseCase{"zorvaUSB://ZORVA/Model%20500?serial=SN%2001", kRNXPLXErr_Success, true, "Model 500", "SN 01"},
        ParseCase{"zorvaUSBScanner://ZORVA/513?serial=7", kRNXPLXErr_Success, false, "513", "7"},
        ParseCase{"zorvaUSB://ZORVA/NoSerial", kRNXPLXErr_Success, true, "NoSerial", ""},
        ParseCase{"otherUSB://ZORVA/M?serial=1", kRNXPLXErr_InvalidParam, true, "", ""},
        ParseCase{"zorvaUSB://OTHER/M?serial=1", kRNXPLXErr_Other, true, "", ""},
        ParseCase{"ab", kRNXPLXErr_Other, true, "", ""}));

TEST(ParseAddressLimits, AddressOverTheFieldIsRefused) {
  USBCommunicationManager manager;
  DeviceInfo target;
  // The 26-character prefix plus 240 serial bytes is 266 characters. Parsing refuses it with
  // Other, where makeInfoAddress refuses a text of that length with InvalidParam.
  std::string address = "zorvaUSB://ZORVA/M?serial=" + std::string(240, 'S');
  EXPECT_EQ(kRNXPLXErr_Other, manager.parseInfoAddressToMakeDeviceInfo(address.c_str(), target));
}

// Whatever the search forms, the access object reads back to the record's texts.
TEST(AddressRoundTrip, FormedAddressParsesToTheRecord) {
  // The second pair checks that leading and trailing blanks survive escaping to %20 and unescaping
  // back.
  const std::pair<const char*, const char*> cases[] = {
      {"Label Printer 4x6", "A B C"}, {" lead and trail ", "X"}, {"M", "S"}};
  for (const auto& [model, serial] : cases) {
    ConnectedDeviceInfo info = record(true, false, model, serial);
    char out[256];
    USBConnectedDeviceDetector detector;
    ASSERT_EQ(kRNXPLXErr_Success, detector.makeInfoAddress(&info, out));
    USBCommunicationManager manager;
    DeviceInfo target;
    ASSERT_EQ(kRNXPLXErr_Success, manager.parseInfoAddressToMakeDeviceInfo(out, target));
    EXPECT_EQ(model, target.mName);
    EXPECT_EQ(serial, target.mSerial);
  }
}

}  // namespace
