// Which interface an open option chooses, and its bulk endpoints.
#include <gtest/gtest.h>

#include <ostream>
#include <libusb.h>

#include "RNXPLX/USBCommunicationManager.h"

namespace {

// Builds slot numbers where utility is interface 0, printer interface 1 with alternate 1, and
// scanner interface 2, so the index the manager reports shows which slot it took; a slot not asked
// for keeps whatever default construction of IFNumAndAltNum gives it.
IFNumAndAltNum slots(bool utility, bool printer, bool scanner) {
  IFNumAndAltNum s;
  if (utility) s.mUtilityIF = 0, s.mUtilityAlt = 0;
  if (printer) s.mPrinterIF = 1, s.mPrinterAlt = 1;
  if (scanner) s.mScannerIF = 2, s.mScannerAlt = 0;
  return s;
}

// One table row: the option and printer flag passed in, which of the three slots exist, the
// expected result, the expected interface index (compared only on success), and the expected
// vendor flag from isNeedD4ExitCommand.
struct ChoiceCase {
  const char* what;
  LibusbOpenOption option;
  bool printerFlag;
  bool utility, printer, scanner;
  RNXPLXErr result;
  int32_t interfaceIndex;
  bool vendorInterface;
};

// Lets gtest show a failing parameter by its description instead of a byte dump of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

class InterfaceChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(InterfaceChoice, PicksThePairOfTheOption) {
  const ChoiceCase& c = GetParam();
  USBCommunicationManager manager;
  ASSERT_EQ(c.result, manager.getInterfaceNumberAndAltNumber(c.option, slots(c.utility, c.printer, c.scanner),
                                                             c.printerFlag))
      << c.what;
  // Failing rows carry 0 as their index, but it is never compared, since no interface was chosen.
  if (c.result == kRNXPLXErr_Success) {
    EXPECT_EQ(c.interfaceIndex, manager.interfaceIndex()) << c.what;
  }
  // Checked on every row, failures included; in this table only the default option that lands on
  // the utility interface without the printer flag sets it, while an explicit utility open leaves
  // it clear.
  EXPECT_EQ(c.vendorInterface, manager.isNeedD4ExitCommand()) << c.what;
}

// Reading a row: "default with printer flag" has utility and printer present and the flag set, so
// the default option moves to the printer slot (index 1) and the vendor flag stays clear; option
// value 4 matches no named option and gives kRNXPLXErr_Other.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceChoice,
    ::testing::Values(
        ChoiceCase{"default prefers utility", kLibusbOpenDefault, false, true, true, false, kRNXPLXErr_Success, 0, true},
        ChoiceCase{"default with printer flag", kLibusbOpenDefault, true, true, true, false, kRNXPLXErr_Success, 1, false},
        ChoiceCase{"default without utility", kLibusbOpenDefault, false, false, true, false, kRNXPLXErr_Success, 1, false},
        ChoiceCase{"default with nothing", kLibusbOpenDefault, false, false, false, true, kRNXPLXErr_Other, 0, false},
        ChoiceCase{"printer", kLibusbOpenPrinter, false, true, true, true, kRNXPLXErr_Success, 1, false},
        ChoiceCase{"printer absent", kLibusbOpenPrinter, false, true, false, true, kRNXPLXErr_Other, 0, false},
        ChoiceCase{"scanner", kLibusbOpenScanner, false, true, true, true, kRNXPLXErr_Success, 2, false},
        ChoiceCase{"scanner absent", kLibusbOpenScanner, false, true, true, false, kRNXPLXErr_Other, 0, false},
        ChoiceCase{"utility keeps vendor flag clear", kLibusbOpenUtility, false, true, true, true, kRNXPLXErr_Success, 0, false},
        ChoiceCase{"utility absent", kLibusbOpenUtility, false, false, true, true, kRNXPLXErr_Other, 0, false},
        ChoiceCase{"unknown option", static_cast<LibusbOpenOption>(4), false, true, true, true, kRNXPLXErr_Other, 0, false}));

// A configuration built by hand: interface 0 with two alternate settings, the
// second of which has the bulk pair (and an interrupt endpoint to ignore).
struct HandConfig {
  // config points into the member arrays, so a copy of HandConfig would still point into the
  // original object's arrays.
  libusb_endpoint_descriptor alt0Endpoints[1] = {};
  libusb_endpoint_descriptor alt1Endpoints[4] = {};
  libusb_interface_descriptor alts[2] = {};
  libusb_interface interfaces[1] = {};
  libusb_config_descriptor config = {};

  HandConfig() {
    alt0Endpoints[0].bEndpointAddress = 0x81;
    alt0Endpoints[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    alt1Endpoints[0].bEndpointAddress = 0x01, alt1Endpoints[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    alt1Endpoints[1].bEndpointAddress = 0x83, alt1Endpoints[1].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    alt1Endpoints[2].bEndpointAddress = 0x82, alt1Endpoints[2].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    alt1Endpoints[3].bEndpointAddress = 0x04, alt1Endpoints[3].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    alts[0].bNumEndpoints = 1, alts[0].endpoint = alt0Endpoints;
    alts[1].bNumEndpoints = 4, alts[1].endpoint = alt1Endpoints;
    interfaces[0].altsetting = alts, interfaces[0].num_altsetting = 2;
    config.bNumInterfaces = 1, config.interface = interfaces;
  }
};

// Alternate 1 lists bulk OUT 0x01, interrupt IN 0x83, bulk IN 0x82 and bulk OUT 0x04; the expected
// 0x82 and 0x04 show that the interrupt endpoint is skipped and that a later bulk OUT replaces the
// earlier 0x01.
TEST(BulkEndpoints, LastBulkPairOfTheChosenSettingWins) {
  HandConfig hand;
  USBCommunicationManager manager;
  IFNumAndAltNum s;
  s.mPrinterIF = 0, s.mPrinterAlt = 1;
  ASSERT_EQ(kRNXPLXErr_Success, manager.getInterfaceNumberAndAltNumber(kLibusbOpenPrinter, s, false));
  ASSERT_EQ(kRNXPLXErr_Success, manager.getRWBulkEndpoint(&hand.config));
  EXPECT_EQ(0x82, manager.bulkInEndpoint());
  EXPECT_EQ(0x04, manager.bulkOutEndpoint());
}

// Alternate 0 has only bulk IN 0x81, so with no OUT endpoint the search fails, and a null
// configuration fails the same way.
TEST(BulkEndpoints, BothDirectionsAreNeeded) {
  HandConfig hand;
  USBCommunicationManager manager;
  IFNumAndAltNum s;
  s.mPrinterIF = 0, s.mPrinterAlt = 0;
  ASSERT_EQ(kRNXPLXErr_Success, manager.getInterfaceNumberAndAltNumber(kLibusbOpenPrinter, s, false));
  EXPECT_EQ(kRNXPLXErr_Other, manager.getRWBulkEndpoint(&hand.config));
  EXPECT_EQ(kRNXPLXErr_Other, manager.getRWBulkEndpoint(nullptr));
}

}  // namespace
