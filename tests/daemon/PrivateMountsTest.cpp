// The private mount namespaces of the daemon tests: a tree below a hidden
// directory (a clone under /tmp or /opt) stays in view at its own path,
// while the rest of that directory is hidden.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "PrivateMounts.h"

namespace {

TEST(PrivateMounts, KeepsATreeBelowAHiddenDirectoryInView) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  struct Case {
    unsigned dir;
    const char* top;
  } cases[] = {{harness::kPrivateTmp, "/tmp"},
               {harness::kPrivateOpt, "/opt"},
               {harness::kPrivateVarSpool, "/var/spool"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    std::string base = std::string(c.top) + "/private-mounts-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&base[0]));
    const std::string tree = base + "/clone/build", program = tree + "/program",
                      made = tree + "/made", other = base + "/other";
    std::filesystem::create_directories(tree);
    std::filesystem::create_directories(other);
    std::ofstream(program) << "x";

    harness::PrivateMounts mounts(c.dir, {tree});
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      if (!mounts.Enter()) _exit(1);
      if (access(program.c_str(), R_OK) != 0) _exit(2);  // the tree is in view
      if (access(other.c_str(), F_OK) == 0) _exit(3);    // the rest is not
      if (mkdir(made.c_str(), 0755) != 0) _exit(4);      // and it is the same tree
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(std::filesystem::is_directory(made)) << "the tree in view is another one";
    std::filesystem::remove_all(base);
  }
}

}  // namespace
