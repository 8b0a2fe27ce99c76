// Captures what the logger sends to the system log.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DebugPrefix/OBRILog.h"

struct LoggedLine {
  int priority;
  std::string line;
};

// Installs a capturing system-log sink and a known logger state (level 6,
// no console echo) for each test, and puts the previous state back after.
class LogCaptureTest : public ::testing::Test {
 public:
  // System-log lines captured so far.
  static std::vector<LoggedLine>& Lines();
  // "%06u:%06lX:  " for this process and the calling thread.
  static std::string Prefix();

 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  OBRILog mSaved;
  OBRISyslogSink mSavedSink = nullptr;
};
