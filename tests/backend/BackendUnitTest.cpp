// In-process tests of the backend's pieces: standard-error messages, the
// client-library binding and the listing's character check.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "BackendJob.h"
#include "BackendMessage.h"
#include "OBRILibBinding.h"

namespace {

// Captures what a call writes on standard error.
template <typename Call>
std::string StandardError(Call call) {
  // mkstemp rewrites the XXXXXX in place, so path names the created file for the later read and
  // unlink.
  char path[] = "/tmp/zorvastderr.XXXXXX";
  int file = mkstemp(path);
  int saved = dup(2);
  // Flushing before the swap sends earlier buffered output to the real standard error instead of
  // the capture.
  fflush(stderr);
  dup2(file, 2);
  call();
  // Flushes the call's buffered output into the file before fd 2 is restored from the saved copy.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  // The descriptor is already closed, so the text is read back by path.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

// The table shows that a line end is always added: the info text that already ends in a newline
// comes out with two, and an unknown type (9) prints like plain text without a prefix.
TEST(BackendMessage, PrefixTextAndLineEnd) {
  const struct {
    msgtype type;
    const char* text;
    const char* expected;
  } cases[] = {
      {kMsgInfo, "Waiting for printer to become available.\n",
       "**** INFO **** : Waiting for printer to become available.\n\n"},
      {kMsgPlain, "plain", "plain\n"},
      {kMsgError, "bad", "**** ERROR **** : bad\n"},
      {kMsgWarning, "odd", "**** WARNING **** : odd\n"},
      {static_cast<msgtype>(9), "other", "other\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, StandardError([&] { err_msg(c.type, "%s", c.text); }));
}

// The regexes are anchored, so the whole output must match. err_system adds " : " and the errno
// text, here ENOENT left by the failed fopen.
TEST(BackendMessageDeathTest, FatalAndSystemErrorsEndWithStatusOne) {
  EXPECT_EXIT(err_fatal("Unable to open device error code %d\n", -3),
              ::testing::ExitedWithCode(1),
              "^\\*\\*\\*\\* ERROR \\*\\*\\*\\* : Unable to open device error code -3\n\n$");
  EXPECT_EXIT(
      {
        if (fopen("/nonexistent/job", "rb") == nullptr) err_system("%s", "/nonexistent/job");
      },
      ::testing::ExitedWithCode(1),
      "^\\*\\*\\*\\* ERROR \\*\\*\\*\\* : /nonexistent/job : No such file or directory\n$");
}

// Every wrapper answers -10 while nothing is bound.
void ExpectUnbound() {
  // Besides returning -10, the unbound address-string wrapper must write an empty string into its
  // buffer, which the "abc" start value reveals.
  uint64_t size = 0;
  const void* handle = nullptr;
  EXPECT_EQ(-10, OBRI_Initialize(kOBRIInitMode_Default, nullptr));
  EXPECT_EQ(-10, OBRI_Release());
  EXPECT_EQ(-10, OBRI_StartSearchDevice(kOBRISearchMode_Default, nullptr, nullptr, nullptr));
  EXPECT_EQ(-10, OBRI_StopSearchDevice());
  EXPECT_EQ(-10, OBRI_Open("a:b", &handle));
  EXPECT_EQ(-10, OBRI_Close(nullptr));
  EXPECT_EQ(-10, OBRI_OpenChannel(nullptr, kOBRIChannel_Label, nullptr, &handle, -1));
  EXPECT_EQ(-10, OBRI_CloseChannel(nullptr, -1));
  EXPECT_EQ(-10, OBRI_Write(nullptr, nullptr, &size, -1));
  EXPECT_EQ(-10, OBRI_Read(nullptr, nullptr, &size, -1));
  EXPECT_EQ(-10, OBRI_GetStatus(nullptr, nullptr, &size, -1));
  EXPECT_EQ(-10, OBRI_GetDeviceID(nullptr, nullptr, &size, -1));
  EXPECT_EQ(-10, OBRI_IOCTL(kOBRIIOCTLMode_D4Control, nullptr));
  EXPECT_EQ(-10, OBRI_Cancel(nullptr));
  EXPECT_EQ(-10, OBRI_GetSize(nullptr, &size, &size));
  EXPECT_EQ(-10, OBRI_GetVersion(nullptr));
  EXPECT_EQ(-10, OBRI_CreateLocalIFAddrList(nullptr, nullptr));
  EXPECT_EQ(-10, OBRI_ReleaseLocalIFAddrList(nullptr, nullptr));
  EXPECT_EQ(-10, OBRI_CreateIPInfoListFromAddrString("x", 0, nullptr));
  EXPECT_EQ(-10, OBRI_ReleaseIPInfoList(nullptr));
  EXPECT_EQ(-10, OBRI_UDPOpen(kOBRIUDPCast_Unicast, false, &handle, nullptr));
  EXPECT_EQ(-10, OBRI_UDPClose(nullptr));
  EXPECT_EQ(-10, OBRI_UDPWrite(nullptr, nullptr, nullptr, &size, -1));
  EXPECT_EQ(-10, OBRI_UDPRead(nullptr, nullptr, nullptr, &size, -1));
  char text[8] = "abc";
  EXPECT_EQ(-10, OBRI_IPInfoToAddressString(nullptr, text));
  EXPECT_STREQ("", text);
}

TEST(OBRILibBinding, UnboundWrappersAnswerMinusTen) { ExpectUnbound(); }

TEST(OBRILibBinding, LibraryMissingAnEntryPointIsNotUsed) {
  // Both a library lacking an entry point and a missing file leave load false and every wrapper
  // unbound.
  EXPECT_FALSE(load(SCRIPTED_INCOMPLETE_LIBRARY));
  ExpectUnbound();
  EXPECT_FALSE(load("/nonexistent/obri2.so"));
  ExpectUnbound();
}

TEST(OBRILibBinding, BoundWrappersCallTheLibraryUntilUnload) {
  // The scripted library's answers (7, "scripted", -1) pass through unchanged, and after unload()
  // every wrapper is back to -10.
  ASSERT_TRUE(load(SCRIPTED_LIBRARY));
  char text[16] = "abc";
  EXPECT_EQ(7, OBRI_IPInfoToAddressString(nullptr, text));
  EXPECT_STREQ("scripted", text);
  EXPECT_EQ(-1, OBRI_GetVersion(nullptr));
  unload();
  ExpectUnbound();
}

// A space is unsafe only inside an address, which must be percent-encoded. Quotes, control bytes
// and DEL are always unsafe, while UTF-8 bytes and the empty string pass.
TEST(Listing, CharactersThatCannotBeListed) {
  const struct {
    const char* text;
    bool address, unsafe;
  } cases[] = {
      {"zorvaUSB://ZORVA/LP%2040?serial=1", true, false},
      {"LP 40", false, false},
      {"LP 40", true, true},
      {"LP\"40", false, true},
      {"LP\n40", false, true},
      {"LP\r40", false, true},
      {"LP\t40", false, true},
      {"LP\x1b[31m", false, true},
      {"LP\x7f", false, true},
      {"LP \xc3\xa9", false, false},
      {"", false, false},
  };
  // Streaming c.text names the failing input.
  for (const auto& c : cases)
    EXPECT_EQ(c.unsafe, UnsafeForListing(c.text, c.address)) << c.text;
}

}  // namespace
