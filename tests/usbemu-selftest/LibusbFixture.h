// Plain libusb owners for the emulator self-tests.
#pragma once

#include "usbemu/Testbed.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <string>

namespace usbemu_test {

// Lets a Context call libusb_exit when it is reset or destroyed, so a test never has to exit its
// context by hand.
struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
struct HandleDeleter {
    void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

// A failing libusb_init only marks the test failed and does not stop it; the returned Context then
// holds whatever libusb_init left in c, nullptr if it set nothing.
inline Context makeContext()
{
    libusb_context* c = nullptr;
    EXPECT_EQ(libusb_init(&c), 0);
    return Context(c);
}

// Open the device with this bus device address.
inline Handle openAddress(libusb_context* ctx, int address)
{
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    // Every listed device is checked; if none has the address, h stays null and the returned
    // Handle is empty, which callers check with ASSERT_TRUE.
    for (ssize_t i = 0; i < n; ++i) {
        if (libusb_get_device_address(list[i]) == address) {
            EXPECT_EQ(libusb_open(list[i], &h), 0);
        }
    }
    libusb_free_device_list(list, 1);
    return Handle(h);
}

// A bed with one printer whose interface 0 is claimed by `handle`.
class PrinterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        printer = &bed.add(usbemu::DeviceSpec::printer("ZV-100 Series", "SN0001"));
        ctx = makeContext();
        handle = openAddress(ctx.get(), printer->address());
        ASSERT_TRUE(handle);
        ASSERT_EQ(libusb_claim_interface(handle.get(), 0), 0);
    }
    void TearDown() override
    {
        // The handle is closed before its context is exited, since a libusb handle must not
        // outlive the context it was opened in.
        handle.reset();
        ctx.reset();
    }
    usbemu::SinkModel& sink() { return printer->modelAs<usbemu::SinkModel>(); }

    // Declared first, so the bed is destroyed only after the handle and context have been
    // released.
    usbemu::Testbed bed;
    usbemu::Device* printer = nullptr;
    Context ctx;
    Handle handle;
};

}  // namespace usbemu_test
