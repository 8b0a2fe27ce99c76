// The logger: level filter, system-log and console line formats byte for
// byte, cleaning of control characters and colour sequences, the 4095-byte
// cut, setlog's once-only console echo and the debug marker file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "LogCapture.h"
#include "PrivateMounts.h"
#include "testdata/TextMatch.h"

namespace {

class LogTest : public LogCaptureTest {
 protected:
  // Runs `write` with console echo on and returns what reached stdout.
  template <typename F>
  std::string Console(F write) {
    s_log.mConsole = true;
    ::testing::internal::CaptureStdout();
    write();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // Checks the console line's time stamp and returns the rest of it.
  static std::string AfterTimeStamp(const std::string& console) {
    EXPECT_TRUE(testdata::MatchesERE(console, "^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} "))
        << console;
    return console.size() > 13 ? console.substr(13) : std::string();
  }
};

TEST_F(LogTest, WritesSystemLogAndConsoleLinesByteForByte) {
  std::string console = Console([] { _putlog(6, "value %d %s\n", 42, "ok"); });
  ASSERT_EQ(1u, Lines().size());
  EXPECT_EQ(6, Lines()[0].priority);
  EXPECT_EQ(Prefix() + "value 42 ok\n", Lines()[0].line);
  EXPECT_EQ(Prefix() + "value 42 ok\n\r\n", AfterTimeStamp(console));
}

TEST_F(LogTest, FiltersByLevel) {
  struct Case {
    int logLevel;
    int messageLevel;
    bool written;
  } cases[] = {
      {6, 7, false}, {6, 6, true}, {6, 3, true}, {6, 2, true},
      {7, 7, true},  {2, 3, false}, {-1, 0, false},
  };
  for (const Case& c : cases) {
    Lines().clear();
    s_log.mLevel = c.logLevel;
    std::string console = Console([&] { _putlog(c.messageLevel, "m\n"); });
    SCOPED_TRACE(testing::Message() << "log level " << c.logLevel << ", message " << c.messageLevel);
    EXPECT_EQ(c.written ? 1u : 0u, Lines().size());
    EXPECT_EQ(c.written, !console.empty());
    if (c.written) {
      EXPECT_EQ(c.messageLevel, Lines()[0].priority);
    }
  }
}

TEST_F(LogTest, WithoutConsoleEchoNothingReachesStdout) {
  ::testing::internal::CaptureStdout();
  _putlog(2, "quiet console\n");
  std::fflush(stdout);
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, Lines().size());
}

// The system log gets the cleaned text; the console the text as formatted.
TEST_F(LogTest, CleansSystemLogText) {
  struct Case {
    const char* text;
    const char* cleaned;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;31mred", "[1;31mred"},
      {"a\x1b[38mb\x1b[x", "ab[x"},
      {"a\bb\ac\x7f" "d", "abcd"},
      {"tab\there\nline\rcr\v\f", "tab\there\nline\rcr\v\f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"\x01\x02\x0e\x1f" "x", "x"},
      {"end\x1b[3", "end[3"},
      {"end\x1b[12", "end[12"},
      {"\x1b\x1b[5mz", "z"},
  };
  for (const Case& c : cases) {
    Lines().clear();
    std::string console = Console([&] { _putlog(6, "%s", c.text); });
    ASSERT_EQ(1u, Lines().size()) << c.text;
    EXPECT_EQ(Prefix() + c.cleaned, Lines()[0].line) << c.text;
    EXPECT_EQ(Prefix() + c.text + "\r\n", AfterTimeStamp(console));
  }
}

// The whole zero-filled buffer is cleaned, so text after an embedded zero
// byte still reaches the system log; the console line stops at the zero.
TEST_F(LogTest, EmbeddedZeroByte) {
  std::string console = Console([] { _putlog(6, "a%cb", 0); });
  ASSERT_EQ(1u, Lines().size());
  EXPECT_EQ(Prefix() + "ab", Lines()[0].line);
  EXPECT_EQ(Prefix() + "a\r\n", AfterTimeStamp(console));
}

TEST_F(LogTest, CutsTextAt4095Bytes) {
  std::string text(5000, 'x');
  for (size_t i = 0; i < text.size(); i += 100) text[i] = 'A' + (i / 100) % 26;
  std::string console = Console([&] { _putlog(6, "%s", text.c_str()); });
  ASSERT_EQ(1u, Lines().size());
  EXPECT_EQ(Prefix() + text.substr(0, 4095), Lines()[0].line);
  EXPECT_EQ(Prefix() + text.substr(0, 4095) + "\r\n", AfterTimeStamp(console));
}

TEST_F(LogTest, NullFormatWritesNothing) {
  const char* format = nullptr;
  std::string console = Console([&] { _putlog(2, format); });
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ("", console);
}

TEST(LogTimeStringTest, FormatsLocalTime) {
  char out[1024];
  EXPECT_STREQ("09:05:03.007", OBRILog::FormatTimeString(out, 9, 5, 3, 7200000));
  EXPECT_STREQ("23:59:59.999", OBRILog::FormatTimeString(out, 23, 59, 59, 999999999));
  EXPECT_STREQ("00:00:00.000", OBRILog::FormatTimeString(out, 0, 0, 0, 999999));
  EXPECT_EQ(out, OBRILog::GetCurrentTimeString(out));
  EXPECT_TRUE(testdata::MatchesERE(out, "^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}$"))
      << out;
}

// The first setlog fixes console echo for the life of the process, so each
// case runs in a child process of its own.
TEST(SetlogTest, FirstCallFixesConsoleLaterCallsOnlyTheLevel) {
  EXPECT_EXIT(
      {
        setlog(7, true);
        setlog(6, false);
        std::exit(s_log.mLevel == 6 && s_log.mConsole ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setlog(3, false);
        setlog(7, true);
        std::exit(s_log.mLevel == 7 && !s_log.mConsole ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The marker file lives at a fixed path; the check runs in a child with a
// private mount namespace and a tmpfs over /opt, so the machine's /opt is
// neither read nor changed.
TEST(DebugModeFileTest, ExistsOnlyWhenTheMarkerFileDoes) {
  harness::PrivateMounts mounts(harness::kPrivateOpt);
  pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    if (!mounts.Enter()) _exit(77);
    if (existDebugModeFile() != 0) _exit(1);
    if (mkdir("/opt/zorva", 0755) != 0) _exit(2);
    if (existDebugModeFile() != 0) _exit(3);
    int fd = open(OBRI_DEBUG_MODE_FILE, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) _exit(4);
    close(fd);
    if (existDebugModeFile() != 1) _exit(5);
    if (unlink(OBRI_DEBUG_MODE_FILE) != 0 || existDebugModeFile() != 0) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
