// Device lookup with its retry timing, command sets, string splitting and the
// result translations.
#include <gtest/gtest.h>

#include <cstring>

#include "OBRIUDCommonFunction.h"
#include "RNXPLX/RNXPLX.h"

namespace {

// Time that only moves when the lookup sleeps.
class FakeClock : public OBRIUDCommonFunction::Clock {
 public:
  // Now and SleepMs share mNow, so the lookup's elapsed time is exactly the sum of its sleeps, and
  // the tests count attempts and gaps without waiting.
  XGTimerTime Now() override { return mNow; }
  void SleepMs(int ms) override { mNow += ms; }
  XGTimerTime mNow = 1000000;
};

// A bus on which the device with `mAddress` is attached from `mAttachAt`.
class FakeTransport : public RNXPLX {
 public:
  explicit FakeTransport(FakeClock& clock) : mClock(clock) {}
  // Records each attempt and its time. It returns an empty list before mAttachAt or for another
  // address, and returns kRNXPLXErr_InvalidParam if the list is not empty on entry.
  RNXPLXErr CreateUSBListImmediate(const char* address,
                                   std::vector<ConnectedDeviceInfo*>& list) override {
    ++mAttempts;
    mAttemptTimes.push_back(mClock.Now());
    if (!list.empty()) return kRNXPLXErr_InvalidParam;
    if (mClock.Now() < mAttachAt || std::strcmp(address, mAddress) != 0) return kRNXPLXErr_Success;
    auto* info = new ConnectedDeviceInfo();
    std::strcpy(info->mDeviceAddress, mAddress);
    std::strcpy(info->mModelName, "M1");
    std::strcpy(info->mDeviceID, "MFG:ZORVA;CMD:D4,VKSLABEL;MDL:M1;");
    info->mProductID = 0x101;
    list.push_back(info);
    return kRNXPLXErr_Success;
  }
  // Counts calls, so the tests can check that the list is released once per lookup, not once per
  // attempt.
  RNXPLXErr ReleaseUSBList(std::vector<ConnectedDeviceInfo*>& list) override {
    for (auto*& p : list) {
      delete p;
      p = nullptr;
    }
    ++mReleases;
    return kRNXPLXErr_Success;
  }

  FakeClock& mClock;
  const char* mAddress = "zorvaUSB://ZORVA/M1?serial=1";
  XGTimerTime mAttachAt = 0;
  int mAttempts = 0;
  int mReleases = 0;
  std::vector<XGTimerTime> mAttemptTimes;
};

TEST(DeviceLookup, AbsentDeviceFailsAfterTheDefaultDeadlineWith100msRetries) {
  FakeClock clock;
  FakeTransport bus(clock);
  const XGTimerTime start = clock.mNow;
  ConnectedDeviceInfo info;
  EXPECT_EQ(OBRIUDCommonFunction::GetDeviceInfo(bus, clock, "zorvaUSB://ZORVA/Other?serial=2",
                                                info, -1),
            kOBRIErr_NoDevice);
  // Attempts at 0, 100, ..., 10000 ms: the last one when the deadline is reached.
  EXPECT_EQ(bus.mAttempts, 101);
  // Elapsed time comes only from SleepMs, so 10000 means 100 sleeps of 100 ms between the 101
  // attempts.
  EXPECT_EQ(clock.mNow - start, 10000);
  for (size_t i = 1; i < bus.mAttemptTimes.size(); ++i)
    EXPECT_EQ(bus.mAttemptTimes[i] - bus.mAttemptTimes[i - 1], 100);
  EXPECT_EQ(bus.mReleases, 1);
}

TEST(DeviceLookup, DeviceAttachedLaterIsFoundOnALaterAttempt) {
  FakeClock clock;
  FakeTransport bus(clock);
  bus.mAttachAt = clock.mNow + 2000;
  ConnectedDeviceInfo info;
  ASSERT_EQ(OBRIUDCommonFunction::GetDeviceInfo(bus, clock, bus.mAddress, info, -1), 0);
  // The device answers from 2000 ms on, and the check is Now() < mAttachAt, so the attempt at
  // exactly 2000 finds it: 2000 / 100 + 1 = 21.
  EXPECT_EQ(bus.mAttempts, 21);
  EXPECT_STREQ(info.mDeviceAddress, bus.mAddress);
  EXPECT_STREQ(info.mModelName, "M1");
  EXPECT_EQ(info.mProductID, 0x101);
  EXPECT_EQ(bus.mReleases, 1);
}

TEST(DeviceLookup, ZeroTimeoutMakesOneAttemptAndNoAddressFailsAtOnce) {
  FakeClock clock;
  FakeTransport bus(clock);
  ConnectedDeviceInfo info;
  EXPECT_EQ(OBRIUDCommonFunction::GetDeviceInfo(bus, clock, "zorvaUSB://x", info, 0), kOBRIErr_NoDevice);
  EXPECT_EQ(bus.mAttempts, 1);
  // A null or empty address is refused before the bus is asked, so mAttempts stays at the 1 left
  // by the zero-timeout lookup.
  EXPECT_EQ(OBRIUDCommonFunction::GetDeviceInfo(bus, clock, nullptr, info, -1), kOBRIErr_InvalidParam);
  EXPECT_EQ(OBRIUDCommonFunction::GetDeviceInfo(bus, clock, "", info, -1), kOBRIErr_InvalidParam);
  EXPECT_EQ(bus.mAttempts, 1);
  OBRIUDCommonFunction::CMDList cmds;
  EXPECT_EQ(OBRIUDCommonFunction::GetCMDList(nullptr, cmds, -1), kOBRIErr_InvalidParam);
}

TEST(CommandSets, ReadFromTheDeviceID) {
  // The value runs from "CMD:" to the next ';' and is split on ','. Empty pieces and spaces are
  // kept. A value with no closing ';' yields no commands, yet the call still returns 0.
  struct Case {
    const char* deviceID;
    std::vector<std::string> expected;
  } cases[] = {
      {"MFG:ZORVA;CMD:D4,VKSLABEL;MDL:M1;", {"D4", "VKSLABEL"}},
      {"CMD:D4,,VKSLABEL;", {"D4", "", "VKSLABEL"}},
      {"MFG:ZORVA;CMD:;MDL:M1;", {}},
      {"MFG:ZORVA;MDL:M1;CMD:D4", {}},  // no ';' after the value
      {"MFG:ZORVA;MDL:M1;", {}},
      {"", {}},
      {"CMD: D4,PJL ;", {" D4", "PJL "}},
  };
  for (const auto& c : cases) {
    OBRIUDCommonFunction::CMDList cmds;
    EXPECT_EQ(OBRIUDCommonFunction::CMDListFromDeviceID(c.deviceID, cmds), 0);
    EXPECT_EQ(cmds, c.expected) << c.deviceID;
  }
}

TEST(CommandSets, SplitString) {
  // A trailing separator adds no empty piece ("a," gives one entry), but a lone "," still gives
  // one empty string, and "" gives none.
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a,b", {"a", "b"}}, {",a", {"", "a"}}, {"a,", {"a"}},
      {"", {}},            {",", {""}},       {"a,,b", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    // The list is prefilled so the check shows that SplitString appends without clearing; that
    // first entry is erased before the comparison.
    OBRIUDCommonFunction::CMDList out = {"kept"};
    EXPECT_EQ(OBRIUDCommonFunction::SplitString(c.text, ',', out), 0);
    out.erase(out.begin());
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

// Codes with no listed mapping, such as 1, -5 and -6 for the transport or -9 and 3 for the label
// layer, come back as -99.
TEST(ErrorTranslation, TransportAndLabelLayer) {
  const std::pair<int, OBRI_Err> transport[] = {{0, 0},   {-1, -9}, {-2, -7},  {-3, -2},
                                                {-4, -6}, {-5, -99}, {-6, -99}, {1, -99}};
  for (auto& t : transport)
    EXPECT_EQ(OBRIUDCommonFunction::ErrConvert(static_cast<RNXPLXErr>(t.first)), t.second) << t.first;
  const std::pair<int, OBRI_Err> label[] = {{0, 0},    {-1, -1},  {-2, -6},   {-3, -7},
                                            {-4, -8},  {-5, -9},  {-6, -10},  {-7, -11},
                                            {-8, -12}, {-99, -99}, {-9, -99}, {3, -99}};
  for (auto& t : label)
    EXPECT_EQ(OBRIUDCommonFunction::ErrConvert(static_cast<VKSLPars_Err>(t.first)), t.second) << t.first;
}

}  // namespace
