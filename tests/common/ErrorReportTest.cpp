// The error-report convention: raise and catch lines, their levels and the
// operation's result.
#include <new>
#include <string>

#include "DebugPrefix/OBRIErrorReport.h"
#include "LogCapture.h"

namespace {

int g_raiseLine = 0;
int g_catchLine = 0;

// An operation that follows the convention and fails with `e`.
OBRI_Err Transfer(OBRI_Err e) {
  OBRI_Err err = 0;
  try {
    g_raiseLine = __LINE__ + 1;
    OBRI_THROW(e);
  }
  OBRI_CATCH(err) g_catchLine = __LINE__;
  return err;
}

OBRI_Err QuietExit(OBRI_Err e) {
  OBRI_Err err = 0;
  try {
    OBRI_THROW_QUIET(e);
  }
  OBRI_CATCH(err) g_catchLine = __LINE__;
  return err;
}

OBRI_Err OutOfMemory() {
  OBRI_Err err = 0;
  try {
    throw std::bad_alloc();
  }
  OBRI_CATCH(err) g_catchLine = __LINE__;
  return err;
}

// A site that throws a named constant directly must still raise an OBRI_Err.
OBRI_Err ThrowConstant() {
  OBRI_Err err = 0;
  try {
    throw kOBRIErr_Timeout;
  }
  OBRI_CATCH(err) g_catchLine = __LINE__;
  return err;
}

std::string Line(const char* fmt, const char* func, int line, int err = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, "ErrorReportTest.cpp", func, line, err);
  return LogCaptureTest::Prefix() + buf;
}

const char kThrow[] = "--Throw Exception-- File :%s, Func :%s, Line :%d, err=%d\n";
const char kCatch[] = "--Catch Exception-- File :%s, Func :%s, Line :%d, err=%d\n";
const char kCatchTimeout[] = "--Catch Exception-- File :%s, Func :%s, Line :%d, err=%d(Timeout Error)\n";
const char kCatchFatal[] = "--Catch Exception-- File :%s, Func :%s, Line :%d, fatal err.\n";

class ErrorReportTest : public LogCaptureTest {};

// A raised error writes the raise line (6) and the catch line: level 6 with
// "(Timeout Error)" for -9, level 3 for any other value.
TEST_F(ErrorReportTest, RaisedErrorWritesRaiseAndCatchLines) {
  struct Case {
    OBRI_Err err;
    int catchLevel;
    const char* catchFormat;
  } cases[] = {{-9, 6, kCatchTimeout}, {-7, 3, kCatch}, {-99, 3, kCatch}, {-2, 3, kCatch}};
  for (const Case& c : cases) {
    Lines().clear();
    EXPECT_EQ(c.err, Transfer(c.err));
    ASSERT_EQ(2u, Lines().size()) << c.err;
    EXPECT_EQ(6, Lines()[0].priority);
    EXPECT_EQ(Line(kThrow, "Transfer", g_raiseLine, c.err), Lines()[0].line);
    EXPECT_EQ(c.catchLevel, Lines()[1].priority);
    EXPECT_EQ(Line(c.catchFormat, "Transfer", g_catchLine, c.err), Lines()[1].line);
  }
}

TEST_F(ErrorReportTest, ForeignExceptionIsFatal) {
  EXPECT_EQ(-99, OutOfMemory());
  ASSERT_EQ(1u, Lines().size());
  EXPECT_EQ(2, Lines()[0].priority);
  EXPECT_EQ(Line(kCatchFatal, "OutOfMemory", g_catchLine), Lines()[0].line);
}

TEST_F(ErrorReportTest, QuietRaises) {
  EXPECT_EQ(0, QuietExit(0));
  EXPECT_TRUE(Lines().empty());

  EXPECT_EQ(-2, QuietExit(-2));  // no raise line, only the catch line
  ASSERT_EQ(1u, Lines().size());
  EXPECT_EQ(3, Lines()[0].priority);
  EXPECT_EQ(Line(kCatch, "QuietExit", g_catchLine, -2), Lines()[0].line);
}

TEST_F(ErrorReportTest, NamedConstantIsAnErrorValue) {
  EXPECT_EQ(-9, ThrowConstant());
  ASSERT_EQ(1u, Lines().size());
  EXPECT_EQ(Line(kCatchTimeout, "ThrowConstant", g_catchLine, -9), Lines()[0].line);
}

TEST(ErrorReportBaseNameTest, StripsTheDirectory) {
  EXPECT_STREQ("OBRISocket.cpp", OBRIBaseName("/work/Source/Common/Socket/OBRISocket.cpp"));
  EXPECT_STREQ("main.cpp", OBRIBaseName("main.cpp"));
  EXPECT_STREQ("", OBRIBaseName("dir/"));
}

}  // namespace
