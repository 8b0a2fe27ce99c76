/*
 * Emulates one USB device. plug() creates its usbfs node and its umockdev sysfs entry, then
 * publishes the address, node and fresh bus state under the emulator lock. Each knob and getter
 * takes the same lock. Knobs that affect transfers call process() so transfers in flight are
 * re-evaluated, and changed() so waiters on mChanged wake. unplug() ends the node, announces the
 * removal and unlinks the device file.
 */
#include "usbemu/Device.h"

#include "Emulator.h"
#include "UsbfsNode.h"

#include <umockdev.h>

#include <cstdio>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>
#include <fcntl.h>

namespace usbemu {

Device::Device(Emulator& emu, DeviceSpec profile, std::shared_ptr<DeviceModel> model, int port)
    : mEmu(emu), mSpec(std::move(profile)), mModel(std::move(model)), mPort(port)
{
    // The callback captures the emulator, not the device, so a model's inputReady() only kicks the
    // emulator.
    Emulator* e = &mEmu;
    mModel->mInputReady = [e] { e->kick(); };
}

Device::~Device()
{
    // The model is shared and may outlive this device; clearing the callback makes its later
    // inputReady() calls do nothing.
    mModel->mInputReady = nullptr;
}

void Device::plug()
{
    int addr;
    {
        LockedScope l(mEmu);
        // The address is taken under the lock, which is then released because plug() runs without
        // it. Each plug takes the next address, so a replug gets a new one.
        addr = mEmu.mNextAddress++;
    }
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busNumber(), addr);
    auto n = std::make_unique<UsbfsNode>(mEmu, *this, node);
    n->attach();
    n->makePollable();   // the node exists before anyone hears of the device

    // What libusb reads from sysfs: bus position, speed, active
    // configuration and the raw descriptors.
    const std::string name = "1-" + std::to_string(mPort);
    char busnum[16], devnum[16], vid[16], pid[16], cfg[16], minor[16];
    std::snprintf(busnum, sizeof busnum, "%d", busNumber());
    std::snprintf(devnum, sizeof devnum, "%d", addr);
    std::snprintf(vid, sizeof vid, "%04x", mSpec.vendorId);
    std::snprintf(pid, sizeof pid, "%04x", mSpec.productId);
    std::snprintf(cfg, sizeof cfg, "%d", mSpec.activeConfig);
    // The usbfs minor number is (bus - 1) * 128 + address - 1, so bus 1, address 5 gives minor 4.
    // Major 189 is the Linux usb_device character major.
    std::snprintf(minor, sizeof minor, "%d", (busNumber() - 1) * 128 + addr - 1);
    gchar* sys = umockdev_testbed_add_device(
        mEmu.testbed(), "usb", name.c_str(), nullptr,
        // attributes
        "busnum", busnum, "devnum", devnum, "speed", "480", "bConfigurationValue", cfg,
        "idVendor", vid, "idProduct", pid, "serial", mSpec.serial.c_str(), nullptr,
        // properties
        "DEVTYPE", "usb_device", "DEVNAME", node, "BUSNUM", busnum, "DEVNUM", devnum,
        "MAJOR", "189", "MINOR", minor, "PRODUCT", vid, nullptr);
    if (!sys)
        throw std::runtime_error("usbemu: cannot add device " + name);
    std::vector<uint8_t> desc = mSpec.descriptors();
    umockdev_testbed_set_attribute_binary(mEmu.testbed(), sys, "descriptors", desc.data(),
                                          int(desc.size()));
    // The path is copied before g_free releases the string umockdev returned.
    std::string sysPath = sys;
    g_free(sys);
    // umockdev announced the device before its descriptors existed; a libusb
    // hotplug monitor that looked then skipped it. Announce it complete.
    umockdev_testbed_uevent(mEmu.testbed(), sysPath.c_str(), "add");

    // State is published only after the sysfs entry is complete. Halts and drain timestamps start
    // fresh on each plug, while the unanswered and cancel-hold knobs carry over.
    LockedScope l(mEmu);
    mAddress = addr;
    mSysPath = sysPath;
    mNode = n.get();
    mActiveConfig = mSpec.activeConfig;
    resetBusState();
    mHalted.clear();
    mDrainedAt.clear();
    // The emulator's node list owns the node; mNode only points at it.
    mEmu.mNodes.push_back(std::move(n));
}

void Device::resetBusState()
{
    mInterfaces.clear();
    // With no configuration matching mActiveConfig, no interfaces exist and the per-interface
    // getters report false or 0.
    if (const ConfigSpec* c = activeConfig())
        for (const InterfaceSpec& i : c->interfaces) {
            Interface s;
            s.driverBound = i.kernelDriverBound;
            mInterfaces.push_back(s);
        }
}

const ConfigSpec* Device::activeConfig() const
{
    for (const ConfigSpec& c : mSpec.configs)
        if (c.configurationValue == mActiveConfig)
            return &c;
    return nullptr;
}

const AltSettingSpec* Device::currentAlt(uint8_t intf) const
{
    const ConfigSpec* c = activeConfig();
    // Both the spec and the runtime interface list must cover `intf`; an alt index outside the
    // spec's settings also gives null.
    if (!c || intf >= c->interfaces.size() || intf >= mInterfaces.size())
        return nullptr;
    const InterfaceSpec& i = c->interfaces[intf];
    return mInterfaces[intf].alt < i.altSettings.size() ? &i.altSettings[mInterfaces[intf].alt]
                                                        : nullptr;
}

int Device::address() const
{
    LockedScope l(mEmu);
    return mAddress;
}

std::string Device::devNode() const
{
    char node[32];
    // The path comes from the current address, so after a replug it names the new node; while
    // unplugged, it names the last one.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busNumber(), address());
    return node;
}

std::string Device::sysfsPath() const
{
    LockedScope l(mEmu);
    return mSysPath;
}

void Device::setDrainRate(uint64_t bytesPerSecond)
{
    LockedScope l(mEmu);
    mDrainRate = bytesPerSecond;
    // process() lets transfers already in flight pick up the new rate.
    mEmu.process();
}

void Device::setReceiveBuffer(size_t bytes)
{
    LockedScope l(mEmu);
    mReceiveBuffer = bytes;
    mEmu.process();
}

void Device::setIdleIn(IdleIn mode)
{
    LockedScope l(mEmu);
    mIdleIn = mode;
    mEmu.process();
}

void Device::setBulkScatterGather(bool offered)
{
    LockedScope l(mEmu);
    // No process() call is made, because libusb reads this setting only when it opens the device.
    mBulkScatterGather = offered;
}

void Device::stall(uint8_t endpoint)
{
    LockedScope l(mEmu);
    mHalted.insert(endpoint);
    mEmu.process();
    mEmu.changed();
}

void Device::setUnanswered(uint8_t endpoint, bool unanswered)
{
    LockedScope l(mEmu);
    if (unanswered)
        mUnanswered.insert(endpoint);
    else
        mUnanswered.erase(endpoint);
    mEmu.process();
    mEmu.changed();
}

void Device::holdCancel(uint8_t endpoint, bool held)
{
    LockedScope l(mEmu);
    if (held)
        mCancelHeld.insert(endpoint);
    else
        mCancelHeld.erase(endpoint);
    mEmu.process();
    mEmu.changed();
}

void Device::unplug()
{
    std::string sysPath;
    std::string node;
    {
        LockedScope l(mEmu);
        // Unplugging an unplugged device does nothing.
        if (!mNode)
            return;
        mNode->unplug();
        node = mNode->devNode();
        // With mNode null, plugged() is false and the getters report 0, while the node object
        // itself stays in the emulator's list.
        mNode = nullptr;
        sysPath = mSysPath;
        mEmu.process();
        mEmu.changed();
    }
    // The node object stays: clients still holding it open get ENODEV.
    // The remove event goes out while the device's properties can still be
    // read, so that libusb's hotplug monitor can tell which device left.
    umockdev_testbed_uevent(mEmu.testbed(), sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(mEmu.testbed(), sysPath.c_str());
    std::string path = mEmu.rootDir() + node;
    // The device file is removed from the emulator's root, so looking the device up by path no
    // longer finds it.
    syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0);
}

void Device::replug()
{
    // Replugging a device that is already plugged does nothing; an unplugged one gets a new
    // address through plug().
    if (plugged())
        return;
    plug();
}

bool Device::plugged() const
{
    LockedScope l(mEmu);
    return mNode != nullptr;
}

std::vector<ControlRecord> Device::controlLog() const
{
    LockedScope l(mEmu);
    // A copy is returned, so the caller can read it after the lock is released.
    return mControlLog;
}

void Device::clearControlLog()
{
    LockedScope l(mEmu);
    mControlLog.clear();
}

unsigned Device::softResets() const
{
    LockedScope l(mEmu);
    return mSoftResets;
}

bool Device::kernelDriverBound(uint8_t intf) const
{
    LockedScope l(mEmu);
    return intf < mInterfaces.size() && mInterfaces[intf].driverBound;
}

bool Device::claimed(uint8_t intf) const
{
    LockedScope l(mEmu);
    return intf < mInterfaces.size() && mInterfaces[intf].claimedBy != nullptr;
}

uint8_t Device::altSetting(uint8_t intf) const
{
    LockedScope l(mEmu);
    return intf < mInterfaces.size() ? mInterfaces[intf].alt : 0;
}

size_t Device::inFlight(uint8_t endpoint) const
{
    LockedScope l(mEmu);
    return mNode ? mNode->inFlight(endpoint) : 0;
}

bool Device::waitInFlight(uint8_t endpoint, size_t count, std::chrono::milliseconds timeout) const
{
    LockedScope l(mEmu);
    // The wait returns the predicate's value at the timeout. While the device is unplugged, the
    // predicate is never true.
    return mEmu.mChanged.wait_for(l.lock(), timeout,
                                  [&] { return mNode && mNode->inFlight(endpoint) >= count; });
}

bool Device::waitClosed(std::chrono::milliseconds timeout) const
{
    LockedScope l(mEmu);
    // An unplugged device counts as closed.
    return mEmu.mChanged.wait_for(l.lock(), timeout, [&] { return !mNode || mNode->clients() == 0; });
}

size_t Device::openHandles() const
{
    LockedScope l(mEmu);
    return mNode ? mNode->clients() : 0;
}

}  // namespace usbemu
