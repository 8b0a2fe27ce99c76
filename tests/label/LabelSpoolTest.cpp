// Spool files: a private directory of our own under a root-owned one,
// exclusive names, no file left behind by a cancelled, failed or abandoned
// job, and a job that fails, saying why, when there is no spool or the spool
// fails under a download.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "LabelTestUtil.h"
#include "LogCapture.h"
#include "PrivateTmp.h"
#include "VKSLabel/OBRIReadBinFile.h"
#include "VKSLabel/ZVBTFile.h"

namespace {

const char* kDir = VKSL_SPOOL_DIR;

class LabelSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateTmpActive()) GTEST_SKIP() << "needs a private /tmp and /var/spool";
    system("rm -rf " VKSL_SPOOL_DIR);
    oldMask = umask(022);
  }
  void TearDown() override {
    if (PrivateTmpActive()) umask(oldMask);
  }
  static std::string Name(unsigned counter) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s/%06x%08x", kDir, static_cast<unsigned>(getpid()) & 0xFFFFFFu,
             counter);
    return buf;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
  mode_t oldMask = 022;
};

TEST_F(LabelSpool, CreatesPrivateDirectoryAndFilesWhateverTheMask) {
  for (mode_t mask : {mode_t(0), mode_t(0777)}) {
    system("rm -rf " VKSL_SPOOL_DIR);
    umask(mask);
    ZVBTFile f;
    int fd = f.Open(true);
    ASSERT_NE(-1, fd) << "mask " << mask;
    EXPECT_EQ(fd, f.Open(true));   // reuse: the same file, nothing new
    EXPECT_EQ(Name(0), f.GetPath());
    EXPECT_EQ(0700u, ModeOf(kDir));
    EXPECT_EQ(0600u, ModeOf(Name(0)));
    EXPECT_EQ(4, f.Write("data", 4));
    EXPECT_EQ(0, f.Close());
    EXPECT_STREQ("", f.GetPath());
    EXPECT_FALSE(f.IsOpen());
  }
}

TEST_F(LabelSpool, ExistingNameIsSkipped) {
  ZVBTFile first;
  ASSERT_NE(-1, first.Open(false));
  ZVBTFile second;
  ASSERT_NE(-1, second.Open(false));
  EXPECT_EQ(Name(1), second.GetPath());
}

// Whatever another user left at a name in /tmp does not matter: the spool
// directory is not there.
TEST_F(LabelSpool, NothingInTmpIsUsed) {
  const char* old = "/tmp/zorvaquellopbackend";
  struct Case {
    const char* what;
    void (*make)(const char*);
  } cases[] = {
      {"a directory of another user",
       [](const char* p) {
         mkdir(p, 0700);
         chown(p, 65534, 65534);
       }},
      {"a file", [](const char* p) { close(open(p, O_CREAT | O_WRONLY, 0600)); }},
      {"a link", [](const char* p) { symlink("/tmp", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system("rm -rf /tmp/zorvaquellopbackend " VKSL_SPOOL_DIR);
    c.make(old);
    ZVBTFile f;
    ASSERT_NE(-1, f.Open(true));
    EXPECT_EQ(Name(0), f.GetPath());
    EXPECT_EQ("/var/spool/zorvaquellopbackend/", std::string(f.GetPath()).substr(0, 31));
    EXPECT_EQ(0700u, ModeOf(kDir));
  }
  system("rm -rf /tmp/zorvaquellopbackend");
}

// The directory's parent must let nobody else make names in it.
TEST_F(LabelSpool, ParentOthersCanWriteIsRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"writable by all", 0777, 0},
      {"writable by all, sticky", 01777, 0},
      {"writable by its group", 0775, 0},
      {"owned by another user", 0755, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system("rm -rf " VKSL_SPOOL_DIR);
    ASSERT_EQ(0, chmod(VKSL_SPOOL_PARENT, c.mode));
    ASSERT_EQ(0, chown(VKSL_SPOOL_PARENT, c.owner, 0));
    ZVBTFile f;
    EXPECT_EQ(-1, f.Open(true));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_NE(0, access(kDir, F_OK)) << "made in a directory that is not safe";
  }
  ASSERT_EQ(0, chown(VKSL_SPOOL_PARENT, 0, 0));
  ASSERT_EQ(0, chmod(VKSL_SPOOL_PARENT, 0755));
  ZVBTFile f;
  EXPECT_NE(-1, f.Open(true));
}

// The directory must be a real directory, ours alone.
TEST_F(LabelSpool, ForeignDirectoryIsRefused) {
  struct Case {
    const char* what;
    void (*make)();
  } cases[] = {
      {"owned by another user",
       [] {
         mkdir(kDir, 0700);
         chown(kDir, 65534, 65534);
       }},
      {"open to others", [] { mkdir(kDir, 0755); chmod(kDir, 0755); }},
      {"symbolic link to a private directory",
       [] {
         mkdir(VKSL_SPOOL_PARENT "/elsewhere", 0700);
         symlink(VKSL_SPOOL_PARENT "/elsewhere", kDir);
       }},
      {"regular file", [] { close(open(kDir, O_CREAT | O_WRONLY, 0600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system("rm -rf " VKSL_SPOOL_DIR " " VKSL_SPOOL_PARENT "/elsewhere");
    c.make();
    ZVBTFile f;
    EXPECT_EQ(-1, f.Open(true));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(labelstreams::SpoolFiles().empty() || std::string(c.what) == "owned by another user");
  }
  system("rm -rf " VKSL_SPOOL_PARENT "/elsewhere");
}

// What a process that no longer runs left behind goes; everything else
// stays: a running process's file, other names, entries that are not
// regular files (a link is not followed), and a directory that is not
// private.
TEST_F(LabelSpool, LeftoversOfEndedWritersAreRemoved) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
  auto name = [](unsigned pid, unsigned counter) {
    char buf[32];
    snprintf(buf, sizeof buf, "%06x%08x", pid & 0xFFFFFFu, counter);
    return std::string(buf);
  };
  const std::string dir = std::string(kDir) + "/";
  auto make = [&](const std::string& file) { close(open((dir + file).c_str(), O_CREAT | O_WRONLY, 0600)); };
  auto exists = [&](const std::string& file) {
    struct stat st;
    return lstat((dir + file).c_str(), &st) == 0;
  };

  ZVBTFile writer;
  ASSERT_NE(-1, writer.Open(true));  // the private directory, and a file named after this process
  ASSERT_EQ(0, writer.Close());
  const std::string ownName = name(getpid(), 0), endedName = name(ended, 7),
                    runningName = name(getppid(), 0), endedLink = name(ended, 8),
                    endedDir = name(ended, 9);
  make(endedName);
  make(runningName);
  make("notes");
  make(name(ended, 1) + "0");  // one digit too many
  close(open("/tmp/link-target", O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(0, symlink("/tmp/link-target", (dir + endedLink).c_str()));
  ASSERT_EQ(0, mkdir((dir + endedDir).c_str(), 0700));
  EXPECT_EQ(2, ZVBTFile::RemoveLeftovers());
  EXPECT_FALSE(exists(ownName));
  EXPECT_FALSE(exists(endedName));
  for (const std::string& kept : {runningName, std::string("notes"), name(ended, 1) + "0", endedLink, endedDir})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(0, access("/tmp/link-target", F_OK));

  make(endedName);
  chmod(kDir, 0755);
  EXPECT_EQ(0, ZVBTFile::RemoveLeftovers());
  EXPECT_TRUE(exists(endedName));
  system("rm -rf " VKSL_SPOOL_DIR " /tmp/link-target");
  EXPECT_EQ(0, ZVBTFile::RemoveLeftovers());  // no directory: nothing to do
}

TEST_F(LabelSpool, ReaderOpenReadDelete) {
  OBRIReadBinFile r;
  EXPECT_EQ(-1, r.Open(nullptr));
  EXPECT_EQ(-1, r.Open("/tmp/missing-spool-file"));
  OBRIReadBinFile empty;
  EXPECT_EQ(0, empty.Delete());

  ZVBTFile w;
  ASSERT_NE(-1, w.Open(true));
  const std::string path = w.GetPath();
  ASSERT_EQ(6, w.Write("abcdef", 6));
  ASSERT_EQ(0, w.Close());
  ASSERT_EQ(0, r.Open(path.c_str()));
  char buf[16];
  EXPECT_EQ(6u, r.Read(buf, sizeof buf));   // short: the caller compares
  EXPECT_EQ(0, r.Close());
  EXPECT_EQ(0, r.Delete());
  EXPECT_NE(0, access(path.c_str(), F_OK));
  EXPECT_EQ(0, r.Delete());   // nothing left to remove
}

// Cancelled in the middle of a spooled download: the file goes, and nothing
// more reaches the printer, not even the end-of-job flush.
TEST_F(LabelSpool, CancelMidSpooledDownload) {
  const std::string job = labelstreams::SpoolJob();
  const size_t cut = 1200000;
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job.substr(0, cut), 4096));
  ASSERT_EQ(1u, labelstreams::SpoolFiles().size());
  const size_t events = rig.printer.Events().size();
  const std::string sent = rig.printer.JobData();

  EXPECT_EQ(kVKSLPars_Success, rig.parser.Cancel());
  EXPECT_EQ(kVKSLPars_Success, rig.WriteAll(job.substr(cut), 4096));
  EXPECT_TRUE(labelstreams::SpoolFiles().empty());
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
  EXPECT_EQ(events, rig.printer.Events().size());
  EXPECT_EQ(sent, rig.printer.JobData());
}

// A job that ends, or a parser that goes, in the middle of a spooled download
// leaves no file.
TEST_F(LabelSpool, AbandonedDownloadLeavesNoFile) {
  const std::string job = labelstreams::SpoolJob();
  {
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job.substr(0, 1100000), 65536));
    ASSERT_EQ(1u, labelstreams::SpoolFiles().size());
    EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
    EXPECT_TRUE(labelstreams::SpoolFiles().empty());
  }
  {
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job.substr(0, 1100000), 65536));
    ASSERT_EQ(1u, labelstreams::SpoolFiles().size());
  }
  EXPECT_TRUE(labelstreams::SpoolFiles().empty());
}

// A spooled download whose sending fails is lost: its file goes and the job's
// later writes fail, so no data is dropped in silence.
TEST_F(LabelSpool, FailedSpooledSendRemovesFileAndFailsJob) {
  const std::string job = labelstreams::SpoolJob();
  LabelRig rig;
  ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
  rig.link.FailNextWrite([](const unsigned char*, uint32_t n) { return n == 1048576; }, 1000);
  EXPECT_EQ(kVKSLPars_Failure, rig.WriteAll(job, 65536));
  EXPECT_TRUE(labelstreams::SpoolFiles().empty());
  EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(labelstreams::Format(9)));
  EXPECT_EQ(kVKSLPars_Success, rig.parser.Terminate());
}

// Without a spool the job fails, instead of spooling somewhere unsafe or
// dropping the download: the write that needs the spool fails at once, so
// do the job's later writes, and the log says why.
class LabelSpoolMissing : public LogCaptureTest {
 protected:
  void SetUp() override {
    if (!PrivateTmpActive()) GTEST_SKIP() << "needs a private /tmp and /var/spool";
    LogCaptureTest::SetUp();
  }
  void TearDown() override {
    if (!PrivateTmpActive()) return;
    LogCaptureTest::TearDown();
    system("rm -rf " VKSL_SPOOL_DIR);
    chmod(VKSL_SPOOL_PARENT, 0755);
  }
};

TEST_F(LabelSpoolMissing, JobFailsAtOnceAndSaysWhy) {
  struct Case {
    const char* what;
    void (*make)();
  } cases[] = {
      {"directory open to others", [] { mkdir(kDir, 0777), chmod(kDir, 0777); }},
      {"parent open to others", [] { chmod(VKSL_SPOOL_PARENT, 01777); }},
  };
  const std::string job = labelstreams::SpoolJob();
  const size_t head = job.find("~DE");
  ASSERT_NE(std::string::npos, head);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system("rm -rf " VKSL_SPOOL_DIR);
    chmod(VKSL_SPOOL_PARENT, 0755);
    c.make();
    Lines().clear();
    LabelRig rig;
    ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
    ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job.substr(0, head), 4096));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(job.substr(head, 65536)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(job.substr(head + 65536, 65536)));
    EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(labelstreams::Format(9)));
    EXPECT_TRUE(labelstreams::SpoolFiles().empty());
    EXPECT_EQ(std::string::npos, rig.printer.JobData().find("~DE"))
        << "part of the download went out";
    bool said = false;
    for (const LoggedLine& l : Lines())
      said = said || (l.priority == 3 &&
                      l.line.find("no spool file in " VKSL_SPOOL_DIR) != std::string::npos);
    EXPECT_TRUE(said) << "no error line";
    rig.parser.Terminate();
  }
}

// The spool fails under a download: no private directory, a full file
// system, a file size limit, or a file that cannot be read back whole. The
// job fails, leaves no file and sends none of the download; the log says why
// in one level-3 line with the system's reason; once the spool is mended the
// next spooled job prints whole.
class LabelSpoolFailure : public LabelSpoolMissing {};

TEST_F(LabelSpoolFailure, JobFailsAndTheLogSaysWhyOnce) {
  const std::string job = labelstreams::SpoolJob();
  const size_t head = job.find("~DE");
  ASSERT_NE(std::string::npos, head);
  auto spoolFile = [] {
    const std::vector<std::string> names = labelstreams::SpoolFiles();
    return names.size() == 1 ? std::string(kDir) + "/" + names[0] : std::string();
  };
  struct rlimit sizeLimit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &sizeLimit));
  struct Case {
    const char* what;
    size_t brokenAt;   // bytes of the job written before the spool breaks
    std::function<void()> breakIt, mend;
    const char* said;
  } cases[] = {
      {"no private directory", head, [] { chmod(VKSL_SPOOL_PARENT, 01777); },
       [] { chmod(VKSL_SPOOL_PARENT, 0755); },
       "no spool file in " VKSL_SPOOL_DIR ": Operation not permitted"},
      {"full file system", head,
       [] { ASSERT_EQ(0, mount("tmpfs", VKSL_SPOOL_PARENT, "tmpfs", 0, "size=1m,mode=0755")); },
       [] { ASSERT_EQ(0, umount(VKSL_SPOOL_PARENT)); }, ": No space left on device"},
      {"file size limit", head,
       [] {
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = {512 * 1024, RLIM_INFINITY};
         ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
       },
       [&] {
         ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &sizeLimit));
         signal(SIGXFSZ, SIG_DFL);
       },
       ": File too large"},
      {"file removed while spooling", head + 600000,
       [&] { ASSERT_EQ(0, unlink(spoolFile().c_str())); }, [] {},
       " not opened for reading back: No such file or directory"},
      {"file replaced by a short one while spooling", head + 600000,
       [&] {
         const std::string path = spoolFile();
         ASSERT_EQ(0, unlink(path.c_str()));
         const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
         ASSERT_EQ(10, write(fd, "0123456789", 10));
         close(fd);
       },
       [] {}, " read back 10 of 1048576 bytes: the file ended early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system("rm -rf " VKSL_SPOOL_DIR);
    {
      LabelRig rig;
      ASSERT_EQ(kVKSLPars_Success, rig.parser.Init(kVKSLParse_PrintJob));
      ASSERT_EQ(kVKSLPars_Success, rig.WriteAll(job.substr(0, c.brokenAt), 65536));
      c.breakIt();
      Lines().clear();
      EXPECT_EQ(kVKSLPars_Failure, rig.WriteAll(job.substr(c.brokenAt), 65536));
      EXPECT_EQ(kVKSLPars_Failure, rig.WriteOne(labelstreams::Format(9)));
      EXPECT_TRUE(labelstreams::SpoolFiles().empty());
      EXPECT_EQ(std::string::npos, rig.printer.JobData().find("~DE"))
          << "part of the download went out";
      rig.parser.Terminate();
      c.mend();
    }
    std::vector<std::string> reasons;
    for (const LoggedLine& l : Lines())
      if (l.priority == 3 && l.line.find(VKSL_SPOOL_DIR) != std::string::npos)
        reasons.push_back(l.line);
    EXPECT_EQ(1u, reasons.size()) << "lines naming the spool";
    for (const std::string& reason : reasons)
      EXPECT_NE(std::string::npos, reason.find(c.said)) << reason;

    LabelRig next;
    ASSERT_EQ(kVKSLPars_Success, next.parser.Init(kVKSLParse_PrintJob));
    EXPECT_EQ(kVKSLPars_Success, next.WriteAll(job, 65536));
    EXPECT_EQ(kVKSLPars_Success, next.parser.Terminate());
    EXPECT_TRUE(next.printer.JobData() == job) << next.printer.JobData().size() << " bytes";
    EXPECT_TRUE(labelstreams::SpoolFiles().empty());
  }
}

}  // namespace
