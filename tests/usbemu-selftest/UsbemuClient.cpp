// A separate client program for the emulator's self-tests: started with only
// the test bed's environment, it writes to an emulated printer from forked
// children, as the daemon's services serve each connection in a child.
//   usbemu_client <bus device address> <bytes per child> <children>
// With "hold" for <children> it writes once itself, waiting for the transfer
// without a time-out: a process to kill while its transfer is in flight.
// With "spin" it leaves that write in flight and reads for ever, so that it
// is killed in the middle of a request.
#include <libusb.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A write left in flight, then bulk IN reads one after the other for ever:
// the process is nearly always inside a request to the device.
int spinOnReads(libusb_device_handle* h, std::vector<unsigned char>& data)
{
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x01, data.data(), int(data.size()), nullptr, nullptr, 0);
    if (libusb_submit_transfer(t) != 0)
        return 14;
    unsigned char in[64];
    for (;;) {
        int got = 0;
        libusb_bulk_transfer(h, 0x82, in, sizeof in, &got, 1000);
    }
}

int writeOnce(int address, int len, unsigned timeoutMs, bool spin)
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 10;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i)
        if (libusb_get_device_address(list[i]) == address && libusb_open(list[i], &h) != 0)
            h = nullptr;
    libusb_free_device_list(list, 1);
    int rc = 0;
    std::vector<unsigned char> data(size_t(len), 0xA5);
    int done = 0;
    if (!h)
        rc = 11;
    else if (libusb_claim_interface(h, 0) != 0)
        rc = 12;
    else if (spin)
        rc = spinOnReads(h, data);
    else if (libusb_bulk_transfer(h, 0x01, data.data(), len, &done, timeoutMs) != 0 || done != len)
        rc = 13;
    if (h)
        libusb_close(h);
    libusb_exit(ctx);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    int address = std::atoi(argv[1]), len = std::atoi(argv[2]), children = std::atoi(argv[3]);
    if (std::string(argv[3]) == "hold" || std::string(argv[3]) == "spin")
        return writeOnce(address, len, 0, std::string(argv[3]) == "spin");
    int failures = 0;
    for (int i = 0; i < children; ++i) {
        pid_t pid = fork();
        if (pid < 0)
            return 3;
        if (pid == 0)
            _exit(writeOnce(address, len, 5000, false));
        int status = 0;
        waitpid(pid, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failures == 0 ? 0 : 1;
}
