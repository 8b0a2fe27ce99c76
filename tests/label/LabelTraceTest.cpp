// The label layer's level-7 trace lines that support reads logs against:
// each case drives the layer to a point and looks for its exact text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LabelTestUtil.h"
#include "LogCapture.h"

namespace {

// Views a string literal as the unsigned byte pointer that the parser's Write takes.
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

class LabelTrace : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // Sets the captured log level to 7, the priority Logged looks for.
    s_log.mLevel = 7;
  }
  // True when a level-7 line carries exactly `text` behind its prefix.
  static bool Logged(const std::string& text) {
    // A line matches only if it ends with the text and also contains it right behind a colon and
    // two spaces, so the text must be a whole trace message rather than just a tail of one.
    for (const LoggedLine& l : Lines())
      if (l.priority == 7 && l.line.size() >= text.size() &&
          l.line.compare(l.line.size() - text.size(), text.size(), text) == 0 &&
          l.line.find(":  " + text) != std::string::npos)
        return true;
    return false;
  }
};

struct TraceCase {
  const char* what;
  VKSLParseInitParam mode;
  std::function<void(LabelRig&)> drive;
  std::vector<const char*> lines;   // as they reach the system log (no STX)
};

TEST_F(LabelTrace, LinesAsSupportReadsThem) {
  const TraceCase cases[] = {
      {"format, cut at the caret behind its end", kVKSLParse_PrintJob,
       [](LabelRig& r) { r.WriteOne("^XA^FO10,10^FS^XZ^XA"); },
       {"CVksLabelIO::SetPrintData DataLen:20 Written:0.\n",
        "CVksLabelIO::SetPrintData Written:18  PrintExec=1\n",
        "CVksLabelIO::FindBinCmdTbl +++\n",
        "CVksLabelIO::FindBinCmd not found\n",
        "CVksLabelIO::FindBinCmdTbl --- nRC 0\n",
        "CVksLabelIO::FindKeyAddress +++\n",
        "CVksLabelIO::FindKeyAddress --- \n"}},
      {"download header at a block's end, payload in the next block", kVKSLParse_PrintJob,
       [](LabelRig& r) {
         // The five payload bytes are split across two writes: this block ends two bytes into
         // them, and the second write brings the rest.
         r.WriteOne("~DYR:X,P,P,5,,AB");
         r.WriteOne("CDE^XA");
       },
       {"CVksLabelIO::FindBinCmd --- bRC 19\n",
        "CVksLabelIO::FindBinCmdTbl --- nRC 19\n",
        "CVksLabelIO::SetBinData  *** Input Param Error. BUG ? ***\n",
        "CVksLabelIO::SetPrintData --- dwWritten:3  PrintExec=1\n",
        "CVksLabelIO::GetPrinterDriveSpace --- bRC 8000000\n"}},
      {"storage too small for a download", kVKSLParse_PrintJob,
       [](LabelRig& r) {
         r.printer.SetFreeSpace("18");
         // The hook runs as a copy: its count lives outside it.
         auto polls = std::make_shared<int>(0);
         r.link.SetAfterWrite([&r, polls] {
           // The hook runs after each link write; on the second one, free space becomes 19, the
           // size of the download command, so the repeated storage check passes.
           if (++*polls == 2) r.printer.SetFreeSpace("19");
         });
         r.WriteOne("~DYR:X,P,P,5,,ABCDE^XA");
       },
       {"CVksLabelIO::CheckPrinterBuffer - DriveSpace/PrinterBuffer is not enough. Return "
        "PrinterBuffLen 18\n",
        "CVksLabelIO::GetPrinterDriveSpace --- bRC 18\n"}},
      {"buffer query answered without a value", kVKSLParse_PrintJob,
       [](LabelRig& r) {
         // An empty value leaves the buffer reply without a number, which is the case whose sent
         // command and expected reply header are traced.
         r.printer.SetBufferValue("");
         r.WriteOne("^XA^XZ");
       },
       {"CVksLabelIO::GetCmdReplyValue - SendCmd=~H(SPB,F SendCmdLen=8\n",
        "CVksLabelIO::GetCmdReplyValue - Correct_ReplyHeader=^S(SPB,F, "
        "Correct_ReplyHeaderLen=10\n"}},
      {"command with its echo", kVKSLParse_Command,
       [](LabelRig& r) {
         // Only the three command bytes are counted, and the return code is not checked; the
         // expected trace comes from running in command mode.
         uint32_t n = 3;
         r.parser.Write(U("~JA"), &n, 3000);
       },
       {"CVksLabelIO::ExecCmd --- bRC\n"}},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Captured lines are cleared for each case, so a line from an earlier case cannot satisfy this
    // one's checks.
    Lines().clear();
    // Each case gets a fresh rig, so no parser or printer state carries over from the case before.
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(c.mode));
    c.drive(rig);
    // Only the presence of each line is checked, not their order or count, and the drive's own
    // return codes are never looked at.
    for (const char* line : c.lines) EXPECT_TRUE(Logged(line)) << line;
  }
}

}  // namespace
