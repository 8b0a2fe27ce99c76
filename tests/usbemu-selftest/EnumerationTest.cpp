// Enumeration, descriptors, strings, device ID and kernel driver as libusb sees them.
#include "LibusbFixture.h"

#include "usbemu/SinkModel.h"

#include <vector>

using namespace usbemu_test;

namespace {

// What enumerate records for one listed device, copied out so that nothing in it points into
// libusb's list.
struct Seen {
    uint16_t vid, pid;
    int address;
    std::vector<int> classes;   // first alternate setting of each interface
    std::string serial;
};

// Lists every device on the context, reading its descriptor, the class of each interface of the
// active configuration, and its serial string; a failed step is recorded through EXPECT and the
// walk goes on to the next device.
std::vector<Seen> enumerate(libusb_context* ctx)
{
    std::vector<Seen> out;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        EXPECT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
        Seen s{dd.idVendor, dd.idProduct, libusb_get_device_address(list[i]), {}, {}};
        libusb_config_descriptor* cfg = nullptr;
        EXPECT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
        // If reading the active configuration failed, cfg stays null and the device is listed with
        // no classes.
        for (int k = 0; cfg && k < cfg->bNumInterfaces; ++k)
            s.classes.push_back(cfg->interface[k].altsetting[0].bInterfaceClass);
        libusb_free_config_descriptor(cfg);
        // A serial index of 0 means the device names no serial string, so nothing is opened and
        // the serial stays empty, as the scanner's does below.
        if (dd.iSerialNumber) {
            libusb_device_handle* h = nullptr;
            EXPECT_EQ(libusb_open(list[i], &h), 0);
            unsigned char buf[256] = {};
            int r = libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, buf, sizeof buf);
            EXPECT_GT(r, 0);
            // A negative result from the string read is an error code, so it yields an empty
            // serial rather than a length.
            s.serial.assign(reinterpret_cast<char*>(buf), r > 0 ? size_t(r) : 0);
            libusb_close(h);
        }
        out.push_back(s);
    }
    // Passing 1 drops the list's references to the devices; Seen holds only copied values, so
    // nothing is left dangling.
    libusb_free_device_list(list, 1);
    return out;
}

}  // namespace

TEST(UsbemuEnumeration, ListsEveryDeviceWithItsDescriptorsAndSerial)
{
    usbemu::Testbed bed;
    auto& p1 = bed.add(usbemu::DeviceSpec::printer("ZV-100 Series", "SN0001"));
    auto& p2 = bed.add(usbemu::DeviceSpec::printer("ZV-200", "SN0002", "PJL", 0x0102));
    auto& sc = bed.add(usbemu::DeviceSpec::scanner(0x0201));
    usbemu::DeviceSpec foreign = usbemu::DeviceSpec::printer("Other", "X1");
    foreign.vendorId = 0x1234;
    auto& other = bed.add(foreign);

    Context ctx = makeContext();
    std::vector<Seen> seen = enumerate(ctx.get());
    ASSERT_EQ(seen.size(), 4u);
    // The list order is not fixed, so devices are looked up by bus address; a missing address
    // records a failure and returns an empty Seen, so the checks that follow fail without
    // crashing.
    auto find = [&](int address) {
        for (const Seen& s : seen)
            if (s.address == address)
                return s;
        ADD_FAILURE() << "address " << address << " not listed";
        return Seen{};
    };
    // The device of another vendor is listed too (four in all), so any filtering by vendor is left
    // to whoever reads the list.
    Seen a = find(p1.address()), b = find(p2.address()), c = find(sc.address()), d = find(other.address());
    EXPECT_EQ(a.vid, usbemu::kVendorId);
    EXPECT_EQ(a.pid, 0x0101);
    // A default printer profile has a single interface of class 7, the USB printer class; the
    // scanner's only interface is vendor-specific (0xFF).
    EXPECT_EQ(a.classes, std::vector<int>{7});
    EXPECT_EQ(a.serial, "SN0001");
    EXPECT_EQ(b.pid, 0x0102);
    EXPECT_EQ(b.serial, "SN0002");
    EXPECT_EQ(c.pid, 0x0201);
    EXPECT_EQ(c.classes, std::vector<int>{0xFF});
    EXPECT_EQ(c.serial, "");
    EXPECT_EQ(d.vid, 0x1234);
}

TEST(UsbemuEnumeration, InterfacesAltSettingsAndEndpoints)
{
    usbemu::Testbed bed;
    usbemu::DeviceSpec profile = usbemu::DeviceSpec::printer("ZV-300", "S3");
    profile.config().interfaces.push_back(usbemu::DeviceSpec::utilityInterface(0x03, 0x84));
    profile.config().interfaces.push_back(usbemu::DeviceSpec::scannerInterface(0x05, 0x86));
    usbemu::AltSettingSpec alt1 = profile.config().interfaces[0].altSettings[0];
    alt1.interfaceProtocol = 0x01;   // unidirectional printer
    // The added alternate carries one endpoint, so the two settings of interface 0 differ in
    // protocol and in endpoint count.
    alt1.endpoints = {{0x07}};
    profile.config().interfaces[0].altSettings.push_back(alt1);
    auto& dev = bed.add(profile);

    Context ctx = makeContext();
    Handle h = openAddress(ctx.get(), dev.address());
    ASSERT_TRUE(h);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h.get()), &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 3);
    ASSERT_EQ(cfg->interface[0].num_altsetting, 2);
    const libusb_interface_descriptor& p = cfg->interface[0].altsetting[0];
    EXPECT_EQ(p.bInterfaceClass, 7);
    EXPECT_EQ(p.bInterfaceSubClass, 1);
    EXPECT_EQ(p.bInterfaceProtocol, 2);
    ASSERT_EQ(p.bNumEndpoints, 2);
    EXPECT_EQ(p.endpoint[0].bEndpointAddress, 0x01);
    EXPECT_EQ(p.endpoint[1].bEndpointAddress, 0x82);
    // Only the low two bits of bmAttributes give the transfer type; the masking drops any other
    // bits.
    EXPECT_EQ(p.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(cfg->interface[0].altsetting[1].bInterfaceProtocol, 1);
    const libusb_interface_descriptor& u = cfg->interface[1].altsetting[0];
    EXPECT_EQ(u.bInterfaceClass, 0xFF);
    EXPECT_EQ(u.bInterfaceSubClass, 0xAA);
    EXPECT_EQ(u.bInterfaceProtocol, 0x01);
    EXPECT_EQ(u.endpoint[1].bEndpointAddress, 0x84);
    EXPECT_EQ(cfg->interface[2].altsetting[0].bInterfaceProtocol, 0xFF);
    libusb_free_config_descriptor(cfg);

    // The interface is claimed first, and then selecting alternate 1 must reach the device, while
    // alternate 2, past the last one, gives LIBUSB_ERROR_NOT_FOUND.
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(h.get(), 0, 1), 0);
    EXPECT_EQ(dev.altSetting(0), 1);
    EXPECT_EQ(libusb_set_interface_alt_setting(h.get(), 0, 2), LIBUSB_ERROR_NOT_FOUND);
}

TEST(UsbemuEnumeration, DeviceIdSoftResetAndControlLog)
{
    usbemu::Testbed bed;
    auto& dev = bed.add(usbemu::DeviceSpec::printer("ZV-100 Series", "SN0001", "PJL,D4"));
    Context ctx = makeContext();
    Handle h = openAddress(ctx.get(), dev.address());
    ASSERT_TRUE(h);

    unsigned char buf[512] = {};
    // Request type 0xA1 is a class request to an interface, device to host; request 0 asks for the
    // device ID.
    int n = libusb_control_transfer(h.get(), 0xA1, 0, 0, 0, buf, sizeof buf, 1000);
    const std::string id = "MFG:ZORVA;CMD:PJL,D4;MDL:ZV-100 Series;CLS:PRINTER;";
    // The ID text is 51 characters, so the reply is 53 bytes and its first two bytes read 0x00,
    // 0x35: a big-endian length that counts those two bytes too.
    ASSERT_EQ(n, int(id.size() + 2));
    EXPECT_EQ((buf[0] << 8) | buf[1], int(id.size() + 2));   // big-endian, counts itself
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 2, id.size()), id);

    // wIndex names interface 0, alternate setting 5, which does not exist.
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xA1, 0, 0, 0x0005, buf, sizeof buf, 1000),
              LIBUSB_ERROR_PIPE);
    // Class request 2 from host to interface with no data is the printer-class soft reset; both
    // the device and its sink model count it.
    EXPECT_EQ(libusb_control_transfer(h.get(), 0x21, 2, 0, 0, nullptr, 0, 1000), 0);
    EXPECT_EQ(dev.softResets(), 1u);
    EXPECT_EQ(dev.modelAs<usbemu::SinkModel>().softResets(), 1u);
    // Unknown vendor request: stalls.
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xC0, 0x77, 0, 0, buf, 4, 1000), LIBUSB_ERROR_PIPE);

    // A device that leaves the control endpoint unanswered: the request times out.
    dev.setUnanswered(0, true);
    // With endpoint 0 unanswered, the request ends at its own 100 ms time-out and is logged as
    // unanswered.
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xA1, 0, 0, 0, buf, sizeof buf, 100), LIBUSB_ERROR_TIMEOUT);
    dev.setUnanswered(0, false);

    std::vector<usbemu::ControlRecord> log = dev.controlLog();
    // Five requests in order: the device ID, the stalled ID for a missing alternate, the soft
    // reset, the stalled vendor request and the unanswered ID request.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_TRUE(log[4].unanswered);
    EXPECT_EQ(log[4].setup.bmRequestType, 0xA1);
    EXPECT_EQ(log[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(log[0].setup.wLength, 512);
    EXPECT_EQ(log[0].answered, id.size() + 2);
    EXPECT_TRUE(log[1].stalled);
    EXPECT_EQ(log[2].setup.bRequest, 2);
    EXPECT_FALSE(log[2].stalled);
    EXPECT_TRUE(log[3].stalled);
}

TEST(UsbemuEnumeration, BoundKernelDriverMustBeDetached)
{
    usbemu::Testbed bed;
    usbemu::DeviceSpec profile = usbemu::DeviceSpec::printer("ZV-100", "K1");
    profile.config().interfaces[0].kernelDriverBound = true;
    auto& dev = bed.add(profile);
    Context ctx = makeContext();
    Handle h = openAddress(ctx.get(), dev.address());
    ASSERT_TRUE(h);

    // While the kernel driver is bound, a claim gives LIBUSB_ERROR_BUSY; after the detach the same
    // claim succeeds.
    EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 1);
    EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(h.get(), 0), 0);
    EXPECT_FALSE(dev.kernelDriverBound(0));
    EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 0);
    EXPECT_EQ(libusb_claim_interface(h.get(), 0), 0);
    EXPECT_TRUE(dev.claimed(0));
    // A second handle cannot take the claimed interface.
    Handle other = openAddress(ctx.get(), dev.address());
    EXPECT_EQ(libusb_claim_interface(other.get(), 0), LIBUSB_ERROR_BUSY);
    // Interface requests need the interface; the device ID may be asked anyway.
    unsigned char id[512];
    // Request 1 is an interface request, and this handle holds no claim, so it gives
    // LIBUSB_ERROR_IO, while request 0, the device ID, is still answered with more than its two
    // length bytes.
    EXPECT_EQ(libusb_control_transfer(other.get(), 0xA1, 1, 0, 0, id, 1, 1000), LIBUSB_ERROR_IO);
    EXPECT_GT(libusb_control_transfer(other.get(), 0xA1, 0, 0, 0, id, sizeof id, 1000), 2);
    // Released: the driver goes back on request.
    EXPECT_EQ(libusb_release_interface(h.get(), 0), 0);
    // The driver is attached again only after the interface is released.
    EXPECT_EQ(libusb_attach_kernel_driver(h.get(), 0), 0);
    EXPECT_TRUE(dev.kernelDriverBound(0));
    EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 1);
}

TEST(UsbemuEnumeration, SecondConfigurationCanBeSelected)
{
    usbemu::Testbed bed;
    usbemu::DeviceSpec profile = usbemu::DeviceSpec::printer("ZV-400", "C2");
    usbemu::ConfigSpec second;
    second.configurationValue = 2;
    second.interfaces.push_back(usbemu::DeviceSpec::scannerInterface(0x03, 0x84));
    profile.configs.push_back(second);
    auto& dev = bed.add(profile);

    Context ctx = makeContext();
    Handle h = openAddress(ctx.get(), dev.address());
    ASSERT_TRUE(h);
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h.get()), &dd), 0);
    EXPECT_EQ(dd.bNumConfigurations, 2);
    // After switching to configuration 2, interface 0 is the scanner interface with endpoint 0x03,
    // so claiming 0 and sending to 0x03 work.
    ASSERT_EQ(libusb_set_configuration(h.get(), 2), 0);
    int value = 0;
    EXPECT_EQ(libusb_get_configuration(h.get(), &value), 0);
    EXPECT_EQ(value, 2);
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
    unsigned char msg[4] = {1, 2, 3, 4};
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x03, msg, 4, &done, 1000), 0);
    // The first configuration's endpoint is gone: usbfs refuses the URB.
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x01, msg, 4, &done, 1000), LIBUSB_ERROR_IO);
}

// Closing a file gives up its claims at once, as on usbfs: a handle opened
// right after another one was closed without releasing (by a process that
// ended, say) claims the interface without waiting for the emulator to
// notice the close on its own.
TEST(UsbemuEnumeration, ClosedHandleGivesUpItsClaimAtOnce)
{
    usbemu::Testbed bed;
    auto& printer = bed.add(usbemu::DeviceSpec::printer("ZV-100", "C1"));
    Context ctx = makeContext();
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx.get(), &list);
    ASSERT_EQ(n, 1);
    // The extra reference keeps the device alive after the list is freed, until the unref once the
    // loop is done.
    libusb_device* dev = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    // Each Handle ends at the end of its iteration without releasing its claim; if that claim were
    // still held, the next iteration's claim would get LIBUSB_ERROR_BUSY.
    for (int i = 0; i < 100; ++i) {
        libusb_device_handle* raw = nullptr;
        ASSERT_EQ(libusb_open(dev, &raw), 0);
        Handle h(raw);
        EXPECT_EQ(libusb_claim_interface(h.get(), 0), 0) << "after " << i << " closed handles";
    }
    libusb_unref_device(dev);
    // The last close may take up to five seconds to register before the claim is checked as gone.
    EXPECT_TRUE(printer.waitClosed(std::chrono::seconds(5)));
    EXPECT_FALSE(printer.claimed(0));
}
