// The cancel monitor: one cancel call once the flag is set, a clean stop
// otherwise. The flag is process-wide and never cleared, so the test that
// sets it runs in a child process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "BackendCancelController.h"

namespace {

std::atomic<int> g_calls(0);
const void* g_device = nullptr;
const int kDevice = 1;

OBRI_Err CountingCancel(const void* device) {
  g_device = device;
  ++g_calls;
  return 0;
}

TEST(BackendCancelController, RefusesToStartWithoutDeviceOrFunction) {
  BackendCancelController noDevice(nullptr, CountingCancel);
  EXPECT_EQ(-7, noDevice.StartMonitor());
  EXPECT_EQ(0, noDevice.StopMonitor());
  BackendCancelController noFunction(&kDevice, nullptr);
  EXPECT_EQ(-7, noFunction.StartMonitor());
  EXPECT_EQ(0, noFunction.StopMonitor());
}

TEST(BackendCancelController, StopsWithoutCancelling) {
  ASSERT_FALSE(BackendCancelController::IsCancel());
  g_calls = 0;
  BackendCancelController controller(&kDevice, CountingCancel);
  EXPECT_EQ(0, controller.StartMonitor());
  usleep(30 * 1000);
  EXPECT_EQ(0, controller.StopMonitor());
  EXPECT_EQ(0, g_calls.load());
}

TEST(BackendCancelControllerDeathTest, CancelsOnceWhenFlagged) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        g_calls = 0;
        BackendCancelController controller(&kDevice, CountingCancel);
        BackendCancelController::SetCancel();
        controller.StartMonitor();
        for (int i = 0; i < 500 && g_calls == 0; ++i) usleep(10 * 1000);
        controller.StopMonitor();
        usleep(30 * 1000);
        exit(g_calls == 1 && g_device == &kDevice && BackendCancelController::IsCancel() ? 0
                                                                                         : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The flag set while the monitor already runs is seen as well.
TEST(BackendCancelControllerDeathTest, CancelsWhenFlaggedLater) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        g_calls = 0;
        BackendCancelController controller(&kDevice, CountingCancel);
        controller.StartMonitor();
        usleep(30 * 1000);
        BackendCancelController::SetCancel();
        for (int i = 0; i < 500 && g_calls == 0; ++i) usleep(10 * 1000);
        controller.StopMonitor();
        exit(g_calls == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
