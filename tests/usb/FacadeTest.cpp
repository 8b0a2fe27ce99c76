// The facade's argument checks and lifecycle, without devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RNXPLX/RNXPLX.h"
#include "RNXPLX/USBCommunicationManager.h"

namespace {

TEST(FacadeLists, CreateNeedsAnEmptyList) {
  RNXPLX plx;
  // ReleaseUSBList must free this record, because the list keeps only a null entry afterwards.
  ConnectedDeviceInfo* record = new ConnectedDeviceInfo();
  std::vector<ConnectedDeviceInfo*> list{record};
  // A list that is not empty is refused and left untouched, record included.
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.CreateUSBListImmediate(nullptr, list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(record, list[0]);
  EXPECT_EQ(kRNXPLXErr_Success, plx.ReleaseUSBList(list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(nullptr, list[0]);
  std::vector<ConnectedDeviceInfo*> empty;
  EXPECT_EQ(kRNXPLXErr_Success, plx.ReleaseUSBList(empty));
}

TEST(FacadeInitialize, AddressLengthIsBounded) {
  RNXPLX plx;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Initialize(nullptr));
  EXPECT_EQ(kRNXPLXErr_Other, plx.Initialize(""));
  // The prefix is 26 characters, so 229 serial bytes give exactly 255. One more byte gives
  // InvalidParam, while null and empty give Other.
  const std::string longest = "zorvaUSB://ZORVA/M?serial=" + std::string(255 - 26, 'S');
  ASSERT_EQ(255u, longest.size());
  EXPECT_EQ(kRNXPLXErr_Success, plx.Initialize(longest.c_str()));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.Initialize((longest + "S").c_str()));
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.Initialize(std::string(4096, 'A').c_str()));
  // The refused address does not leave the older one in place.
  void* handle = &plx;
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.LMOpen(&handle, kLMOpenOpt_Printer, -1));
  EXPECT_EQ(nullptr, handle);
}

TEST(FacadeRawLinks, ArgumentsAreChecked) {
  RNXPLX plx;
  void* handle = &plx;
  // Before Initialize the access object gets an empty address.
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.LMOpen(&handle, kLMOpenOpt_Printer, -1));
  EXPECT_EQ(nullptr, handle);
  ASSERT_EQ(kRNXPLXErr_Success, plx.Initialize("zorvaUSB://ZORVA/M?serial=1"));
  // Open types 0, 4 and -1 are each refused.
  for (int type : {0, 4, -1}) {
    handle = &plx;
    EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.LMOpen(&handle, static_cast<LMOpenOpt>(type), -1)) << type;
    EXPECT_EQ(nullptr, handle);
  }
  char data[4] = {};
  int32_t size = 4;
  EXPECT_EQ(kRNXPLXErr_Other, plx.LMWrite(nullptr, data, &size, -1));
  EXPECT_EQ(kRNXPLXErr_Other, plx.LMRead(nullptr, data, &size, -1));
  // Neither failed call changed the size, which is still 4.
  EXPECT_EQ(4, size);
  EXPECT_EQ(kRNXPLXErr_Other, plx.LMCancel(nullptr));
  EXPECT_EQ(kRNXPLXErr_Other, plx.LMClose(nullptr));
}

// Without the device there is no link: channel calls fail and touch nothing.
TEST(FacadePacketLink, NoLinkWithoutDevice) {
  RNXPLX plx;
  ASSERT_EQ(kRNXPLXErr_Success, plx.Initialize("zorvaUSB://ZORVA/M?serial=1"));
  EXPECT_EQ(kRNXPLXErr_NoDevice, plx.Open(true, -1));
  void* channel = &plx;
  // A null channel name is refused before the missing link is noticed. With a name the call fails
  // as Other and, unlike LMOpen, leaves the handle as it was.
  EXPECT_EQ(kRNXPLXErr_InvalidParam, plx.OpenChannel(&channel, nullptr, false, -1));
  EXPECT_EQ(kRNXPLXErr_Other, plx.OpenChannel(&channel, "ZORVA-DATA", true, -1));
  EXPECT_EQ(&plx, channel);
  int32_t size = 1;
  EXPECT_EQ(kRNXPLXErr_Other, plx.Write(channel, "x", &size, -1));
  plx.Close();
  plx.Terminate();
}

// Starting twice and ending in any state must neither leak nor crash (the
// sanitizer build checks the leak).
TEST(AccessObjectLifecycle, InitializeTwiceAndTerminateAnywhere) {
  // terminate on a manager never initialized is expected to be a no-op, even twice.
  USBCommunicationManager never;
  never.terminate();
  never.terminate();

  USBCommunicationManager manager;
  EXPECT_EQ(kRNXPLXErr_Success, manager.initialize("zorvaUSB://ZORVA/M?serial=1"));
  // A second initialize on a live manager succeeds, and one terminate must release all it holds.
  EXPECT_EQ(kRNXPLXErr_Success, manager.initialize("zorvaUSB://ZORVA/N?serial=2"));
  manager.terminate();

  USBCommunicationManager badAddress;
  EXPECT_EQ(kRNXPLXErr_InvalidParam, badAddress.initialize("nothing://"));
  EXPECT_EQ(kRNXPLXErr_NoDevice, badAddress.openLibusb(false, kLibusbOpenPrinter, -1));
  badAddress.terminate();
  // openLibusb keeps failing with NoDevice after terminate.
  EXPECT_EQ(kRNXPLXErr_NoDevice, badAddress.openLibusb(false, kLibusbOpenPrinter, -1));
  int32_t count = 7;
  char byte = 0;
  EXPECT_EQ(kRNXPLXErr_Other, badAddress.writeLibusb(&byte, 1, &count, -1));
  // A failed write resets the count to 0, and cancelling with nothing open is InvalidParam.
  EXPECT_EQ(0, count);
  EXPECT_EQ(kRNXPLXErr_InvalidParam, badAddress.cancelDirectLibusb());
}

}  // namespace
