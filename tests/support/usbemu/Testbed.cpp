#include "usbemu/Testbed.h"

#include "Emulator.h"
#include "usbemu/SinkModel.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>
#include <stdexcept>

namespace usbemu {

namespace {

// umockdev creates its directory with g_dir_make_tmp(), which reads TMPDIR
// on first use only; point it at our base for that call.
UMockdevTestbed* newTestbedBelow(const std::string& base)
{
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", base.c_str(), 1);
    UMockdevTestbed* tb = umockdev_testbed_new();
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    return tb;
}

// LD_PRELOAD splits its list at spaces and colons and knows no quoting: a
// library whose path has one would silently not be loaded.
void RequirePreloadablePaths()
{
    for (const char* path : {USBEMU_SANITIZER_RUNTIME, USBEMU_UMOCKDEV_PRELOAD, USBEMU_FORKFIX})
        if (std::strpbrk(path, " \t:"))
            throw std::runtime_error(std::string("usbemu: LD_PRELOAD cannot carry \"") + path +
                                     "\" (it splits at spaces and colons); build in a directory "
                                     "whose path has none");
}

}  // namespace

Testbed::Testbed()
{
    RequirePreloadablePaths();
    if (!preloaded())
        throw std::runtime_error(
            "usbemu: this process does not run under the umockdev preload; register the test "
            "with usbemu_add_test() or start it with LD_PRELOAD=" + preload());
    const char* env = std::getenv("USBEMU_BASE");
    std::string base = env && *env ? env : "/var/tmp";
    const std::set<pid_t> earlier = Emulator::threads();
    UMockdevTestbed* tb = newTestbedBelow(base);
    gchar* root = umockdev_testbed_get_root_dir(tb);
    bool placed = std::string(root).rfind(base + "/", 0) == 0;
    std::string where = root;
    g_free(root);
    if (!placed) {
        g_object_unref(tb);
        throw std::runtime_error("usbemu: test bed landed in " + where + ", not below " + base +
                                 " (glib read TMPDIR earlier in this process)");
    }
    mEmu = std::make_unique<Emulator>(tb, earlier);
}

Testbed::~Testbed() = default;

Device& Testbed::add(DeviceSpec profile, std::shared_ptr<DeviceModel> model)
{
    if (!model)
        model = std::make_shared<SinkModel>();
    int port;
    {
        LockedScope l(*mEmu);
        port = int(mEmu->mDevices.size()) + 1;
    }
    std::unique_ptr<Device> d(new Device(*mEmu, std::move(profile), std::move(model), port));
    Device& ref = *d;
    {
        LockedScope l(*mEmu);
        mEmu->mDevices.push_back(std::move(d));
    }
    ref.plug();
    return ref;
}

std::vector<Device*> Testbed::devices() const
{
    LockedScope l(*mEmu);
    std::vector<Device*> v;
    for (auto& d : mEmu->mDevices)
        v.push_back(d.get());
    return v;
}

const std::string& Testbed::rootDir() const
{
    return mEmu->rootDir();
}

std::vector<std::pair<std::string, std::string>> Testbed::environment() const
{
    std::vector<std::pair<std::string, std::string>> env{{"LD_PRELOAD", preload()},
                                                         {"UMOCKDEV_DIR", rootDir()}};
    // A sanitized build's children need the options this process runs with
    // (ASan must accept coming after umockdev's preload).
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(name))
            env.emplace_back(name, v);
    // And LeakSanitizer must pass over the preload's own lost entries, even
    // when this process was started without the suppressions.
    const char* leaks = std::getenv("LSAN_OPTIONS");
    std::string lsan = leaks ? leaks : "";
    if (lsan.find(USBEMU_LSAN_SUPPRESSIONS) == std::string::npos)
        lsan += std::string(":suppressions=") + USBEMU_LSAN_SUPPRESSIONS;
    env.emplace_back("LSAN_OPTIONS", lsan);
    return env;
}

std::string Testbed::preload()
{
    // A sanitizer's runtime, when it is a library of its own, comes first, so
    // that it sees the calls umockdev's wrappers make (see CMakeLists.txt).
    const std::string runtime = USBEMU_SANITIZER_RUNTIME;
    return (runtime.empty() ? "" : runtime + ":") + USBEMU_UMOCKDEV_PRELOAD + ":" + USBEMU_FORKFIX;
}

bool Testbed::preloaded()
{
    // A symbol only umockdev's preload library defines.
    return dlsym(RTLD_DEFAULT, "trap_path_lock") != nullptr;
}

void Testbed::runUnderPreload(char** argv)
{
    if (preloaded())
        return;
    try {
        RequirePreloadablePaths();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(2);
    }
    setenv("LD_PRELOAD", preload().c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("re-exec under the umockdev preload");
    std::exit(2);
}

}  // namespace usbemu
