// Clients in child processes: forked with threads busy, and forking again.
#include "LibusbFixture.h"

#include "usbemu/SinkModel.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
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

// Exit code of a child; a child stuck for 20 s is killed and counts as -2.
int waitChild(pid_t pid)
{
    for (int i = 0; i < 2000; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        if (r < 0)
            return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

}  // namespace

// A child that goes on running after fork() needs locks other threads may have
// held at the fork: the sanitizers' allocators are not fork-safe here, and
// ThreadSanitizer starts no threads after such a fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_FORK_WITHOUT_EXEC_UNDER_SANITIZERS() \
    GTEST_SKIP() << "fork without exec in a threaded process is unreliable under sanitizers"
#else
#define SKIP_FORK_WITHOUT_EXEC_UNDER_SANITIZERS() (void)0
#endif

TEST(UsbemuFork, ChildProcessUsesTheDevice)
{
    SKIP_FORK_WITHOUT_EXEC_UNDER_SANITIZERS();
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

// Starts the client program on the device with only the bed's environment;
// its process id.
pid_t startClient(usbemu::Testbed& bed, usbemu::Device& dev, const char* bytes, const char* children)
{
    std::vector<std::string> env;
    for (const auto& kv : bed.environment())
        env.push_back(kv.first + "=" + kv.second);
    const std::string address = std::to_string(dev.address());
    std::vector<char*> envp;   // built before the fork: the child only execs
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(USBEMU_CLIENT), const_cast<char*>(address.c_str()),
                    const_cast<char*>(bytes), const_cast<char*>(children), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execve(USBEMU_CLIENT, argv, envp.data());
        _exit(127);
    }
    return pid;
}

TEST(UsbemuFork, ExecutedProgramWithOnlyTheBedsEnvironment)
{
    usbemu::Testbed bed;
    auto& dev = bed.add(usbemu::DeviceSpec::printer("ZV-100", "E1"));
    pid_t pid = startClient(bed, dev, "65536", "5");
    ASSERT_GE(pid, 0);
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(dev.modelAs<usbemu::SinkModel>().received(), 5u * 65536);
}

// A process killed while its transfer is in flight gives up its claim and
// its open files at once, as the kernel releases them when a process ends:
// the next process claims the interface without waiting.
TEST(UsbemuFork, KilledClientGivesUpItsClaimAndHandles)
{
    usbemu::Testbed bed;
    auto& dev = bed.add(usbemu::DeviceSpec::printer("ZV-100", "K1"));
    dev.setUnanswered(0x01, true);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = startClient(bed, dev, "4096", round % 2 ? "spin" : "hold");
        ASSERT_GE(pid, 0);
        ASSERT_TRUE(dev.waitInFlight(0x01, 1, std::chrono::seconds(20)));
        ASSERT_TRUE(dev.claimed(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        ASSERT_EQ(0, kill(pid, SIGKILL));
        ASSERT_EQ(waitChild(pid), 100 + SIGKILL);
        EXPECT_TRUE(dev.waitClosed(std::chrono::seconds(5))) << dev.openHandles() << " handles open";
        EXPECT_FALSE(dev.claimed(0));
        EXPECT_EQ(0u, dev.inFlight(0x01));
    }
    Context ctx = makeContext();
    Handle h = openAddress(ctx.get(), dev.address());
    ASSERT_TRUE(h);
    EXPECT_EQ(0, libusb_claim_interface(h.get(), 0));
}

TEST(UsbemuFork, ChildForkedWhileAnotherThreadHoldsThePreloadsLocks)
{
    SKIP_FORK_WITHOUT_EXEC_UNDER_SANITIZERS();
    usbemu::Testbed bed;
    auto& dev = bed.add(usbemu::DeviceSpec::printer("ZV-200", "F2"));
    const int address = dev.address();

    // What a thread inside a wrapped call (open, stat, ioctl) does at the
    // moment of a fork, made certain: it holds umockdev's two global locks.
    auto* trapPathLock = static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, "trap_path_lock"));
    auto* ioctlLock = static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, "ioctl_lock"));
    ASSERT_TRUE(trapPathLock && ioctlLock);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, forked = false;
    std::thread holder([&] {
        pthread_mutex_lock(trapPathLock);
        pthread_mutex_lock(ioctlLock);
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        cv.wait(g, [&] { return forked; });
        pthread_mutex_unlock(ioctlLock);
        pthread_mutex_unlock(trapPathLock);
    });
    pid_t pid;
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
        pid = fork();
        if (pid == 0) {
            // A forking client (as the daemon's services are): the grandchild works too.
            int rc = childWrite(address, 1000);
            pid_t g2 = rc == 0 ? fork() : -1;
            if (g2 == 0)
                _exit(childWrite(address, 1000));
            _exit(rc != 0 ? rc : g2 < 0 ? 20 : waitChild(g2));
        }
        forked = true;
        cv.notify_all();
    }
    holder.join();
    ASSERT_GE(pid, 0);
    EXPECT_EQ(waitChild(pid), 0);   // without the fork fix the child hangs here
    EXPECT_EQ(dev.modelAs<usbemu::SinkModel>().received(), 2000u);
}
