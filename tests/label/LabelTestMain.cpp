// The label tests run in a private mount namespace with their own /tmp and
// /var/spool: the spool directory is a fixed path there.
#include <gtest/gtest.h>

#include "PrivateTmp.h"

int main(int argc, char** argv) {
  return RunWithPrivateTmp([&] {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  });
}
