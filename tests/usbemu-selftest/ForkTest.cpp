// Clients in child processes: forked with threads busy, and forking again.
#include "LibusbFixture.h"

#include "usbemu/SinkModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using namespace usbemu_test;

namespace {

// In a child: open the printer by address, write `len` bytes, read the echo.
int childWrite(int address, size_t len)
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 10;
    Handle h = openAddress(ctx, address);
    int rc = 0;
    std::vector<uint8_t> data(len, 0xC3);
    int done = 0;
    if (!h)
        rc = 11;
    else if (libusb_claim_interface(h.get(), 0) != 0)
        rc = 12;
    else if (libusb_bulk_transfer(h.get(), 0x01, data.data(), int(len), &done, 5000) != 0 || done != int(len))
        rc = 13;
    h.reset();
    libusb_exit(ctx);
    return rc;
}

int waitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(UsbemuFork, ChildProcessUsesTheDevice)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#endif
    usbemu::Testbed bed;
    auto& dev = bed.add(usbemu::DeviceSpec::printer("ZV-100", "F1"));
    const int address = dev.address();   // a child must not call into the emulator
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(childWrite(address, 3 * 1024 * 1024));
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(dev.modelAs<usbemu::SinkModel>().received(), 3u * 1024 * 1024);
    EXPECT_TRUE(dev.waitClosed(std::chrono::seconds(5)));
    EXPECT_FALSE(dev.claimed(0));   // released when the child's handle went away
}

TEST(UsbemuFork, ExecutedProgramWithOnlyTheBedsEnvironment)
{
    usbemu::Testbed bed;
    auto& dev = bed.add(usbemu::DeviceSpec::printer("ZV-100", "E1"));
    std::vector<std::string> env;
    for (const auto& kv : bed.environment())
        env.push_back(kv.first + "=" + kv.second);
    const std::string address = std::to_string(dev.address());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(USBEMU_CLIENT), const_cast<char*>(address.c_str()),
                        const_cast<char*>("65536"), const_cast<char*>("5"), nullptr};
        execve(USBEMU_CLIENT, argv, envp.data());
        _exit(127);
    }
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(dev.modelAs<usbemu::SinkModel>().received(), 5u * 65536);
}

TEST(UsbemuFork, ForksWhileOtherThreadsUseTheDevice)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while other threads allocate";
#endif
    usbemu::Testbed bed;
    auto& busy = bed.add(usbemu::DeviceSpec::printer("ZV-100", "F1"));
    auto& dev = bed.add(usbemu::DeviceSpec::printer("ZV-200", "F2"));

    // Threads of the parent keep the preload's global locks busy (stat, open
    // and close of a device node). They make no calls on an open emulated
    // file: the preload's per-file lock is not fork-safe (nor is libusb).
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::string node = busy.devNode(), sys = busy.sysfsPath();
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                struct stat st;
                stat(sys.c_str(), &st);
                int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
            }
        });

    const int address = dev.address();
    const int kChildren = 40;
    int failures = 0;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A forking client (as the daemon's services are): the grandchild does the work.
            pid_t g = fork();
            if (g == 0)
                _exit(childWrite(address, 1000));
            _exit(g < 0 ? 20 : waitChild(g));
        }
        failures += waitChild(pid) != 0;
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(dev.modelAs<usbemu::SinkModel>().received(), size_t(kChildren) * 1000);
}
