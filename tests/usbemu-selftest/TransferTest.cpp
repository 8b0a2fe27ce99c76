// Bulk transfers and the knobs, through libusb's synchronous and asynchronous API.
#include "LibusbFixture.h"

#include "usbemu/SinkModel.h"

#include <thread>
#include <vector>

using namespace usbemu_test;

using UsbemuTransfer = PrinterFixture;

TEST_F(UsbemuTransfer, BulkOutArrivesByteExact)
{
    // 4 MiB + 123 bytes makes the loop below send four full 1 MiB chunks and then a short one of
    // 123 bytes; the varying byte pattern makes lost or reordered data show in the final
    // comparison.
    std::vector<uint8_t> data(4 * 1024 * 1024 + 123);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t((i * 7919) >> 3);
    size_t sent = 0;
    while (sent < data.size()) {
        int chunk = int(std::min<size_t>(1 << 20, data.size() - sent)), done = 0;
        ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x01, data.data() + sent, chunk, &done, 5000), 0);
        ASSERT_EQ(done, chunk);
        sent += size_t(done);
    }
    EXPECT_EQ(sink().data(), data);
    EXPECT_EQ(sink().receivedOn(0x01), data.size());
}

TEST_F(UsbemuTransfer, BulkInReturnsWhatTheDeviceSent)
{
    // Two messages are queued, yet the first 512-byte read returns only the first one: reads do
    // not join queued messages.
    sink().queueIn("@PJL INFO STATUS\r\n");
    sink().queueIn("CODE=10001\r\n");
    unsigned char buf[512];
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, sizeof buf, &done, 1000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(done)), "@PJL INFO STATUS\r\n");
    // A 4-byte read takes "CODE", and the next read returns the rest of that message,
    // "=10001\r\n", so a partly read message keeps its remainder.
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, 4, &done, 1000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(done)), "CODE");
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, sizeof buf, &done, 1000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(done)), "=10001\r\n");
    // Idle: zero bytes at once by default.
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, sizeof buf, &done, 1000), 0);
    EXPECT_EQ(done, 0);
}

TEST_F(UsbemuTransfer, EchoAndPendingIdleRead)
{
    // With Pending, a read with nothing queued stays open until its time-out; done starts at -1 to
    // show libusb sets it to 0.
    printer->setIdleIn(usbemu::IdleIn::Pending);
    unsigned char buf[64];
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, sizeof buf, &done, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(done, 0);

    // A read left pending is answered when the model gets data.
    std::thread feeder([&] {
        // The feeder queues data only once the read is in flight, so the bytes answer a pending
        // read rather than sitting queued before it.
        printer->waitInFlight(0x82, 1, std::chrono::seconds(5));
        sink().queueIn("late");
    });
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, sizeof buf, &done, 5000), 0);
    feeder.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(done)), "late");

    // With echo on, bytes written to 0x01 come back on 0x82.
    sink().setEcho(true);
    unsigned char msg[] = "ping";
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x01, msg, 4, &done, 1000), 0);
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, sizeof buf, &done, 1000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(done)), "ping");
}

TEST_F(UsbemuTransfer, StallUntilHaltCleared)
{
    // The stall persists: both writes fail with PIPE until the halt is cleared, so only the 8
    // bytes sent afterwards are received.
    printer->stall(0x01);
    unsigned char msg[8] = {};
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, msg, 8, &done, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, msg, 8, &done, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(handle.get(), 0x01), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, msg, 8, &done, 1000), 0);
    EXPECT_EQ(sink().received(), 8u);
}

TEST_F(UsbemuTransfer, UnansweredTransferTimesOutOrIsCancelled)
{
    printer->setUnanswered(0x01, true);
    unsigned char msg[16] = {};
    int done = -1;
    // When the synchronous call times out, the transfer is cancelled, so the device shows nothing
    // in flight afterwards.
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, msg, 16, &done, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(printer->inFlight(0x01), 0u);

    // Cancelled from another thread while the owner waits in the event loop.
    struct State {
        bool done = false;
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    } st;
    // A timeout of 0 means libusb never times the transfer out, so only the cancel from the other
    // thread can end it.
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, handle.get(), 0x01, msg, 16,
                              [](libusb_transfer* x) {
                                  auto* s = static_cast<State*>(x->user_data);
                                  s->status = x->status;
                                  s->done = true;
                              },
                              &st, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Waiting until the device sees the transfer in flight ensures the cancel hits a submitted
    // transfer, not one still being set up.
    std::thread canceller([&] {
        ASSERT_TRUE(printer->waitInFlight(0x01, 1, std::chrono::seconds(5)));
        libusb_cancel_transfer(t);
    });
    // libusb_handle_events runs the completion callback on this thread, which sets st.done and
    // ends the loop.
    while (!st.done)
        libusb_handle_events(ctx.get());
    canceller.join();
    EXPECT_EQ(st.status, LIBUSB_TRANSFER_CANCELLED);
    libusb_free_transfer(t);
    EXPECT_EQ(sink().received(), 0u);

    printer->setUnanswered(0x01, false);
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, msg, 16, &done, 1000), 0);
    EXPECT_EQ(done, 16);
}

TEST_F(UsbemuTransfer, DrainRateReportsPartialWriteOnTimeout)
{
    // At 100000 B/s roughly 20000 bytes drain in the 200 ms time-out, so done falls between 0 and
    // 1000000 and matches what the sink received.
    printer->setDrainRate(100000);   // 100 kB/s: 1 MB takes 10 s
    std::vector<uint8_t> data(1000000, 0x5A);
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, data.data(), int(data.size()), &done, 200),
              LIBUSB_ERROR_TIMEOUT);
    EXPECT_GT(done, 0);
    EXPECT_LT(done, int(data.size()));
    EXPECT_EQ(sink().received(), size_t(done));
}

TEST_F(UsbemuTransfer, ReceiveBufferTakesWritesUntilItIsFull)
{
    // A 262144-byte buffer takes four 65536-byte writes at once; at 10 kB/s only about 3000 bytes
    // drain in the fifth write's 300 ms, so it times out short.
    printer->setDrainRate(10000);          // 10 kB/s: 64 KiB take over 6 s to drain
    printer->setReceiveBuffer(4 * 65536);
    std::vector<uint8_t> data(65536, 0x5A);
    int done = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, data.data(), int(data.size()), &done, 2000), 0) << i;
        EXPECT_EQ(done, int(data.size())) << i;
    }
    // The buffer is full: the next write waits for the drain and times out.
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, data.data(), int(data.size()), &done, 300),
              LIBUSB_ERROR_TIMEOUT);
    EXPECT_LT(done, int(data.size()));
}

TEST_F(UsbemuTransfer, UnplugMidTransferGivesNoDevice)
{
    // Pending keeps the read open so that the unplug lands while it is in flight.
    printer->setIdleIn(usbemu::IdleIn::Pending);
    std::thread unplugger([&] {
        ASSERT_TRUE(printer->waitInFlight(0x82, 1, std::chrono::seconds(5)));
        printer->unplug();
    });
    unsigned char buf[64];
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x82, buf, sizeof buf, &done, 5000), LIBUSB_ERROR_NO_DEVICE);
    unplugger.join();
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), 0x01, buf, 8, &done, 1000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_control_transfer(handle.get(), 0xA1, 0, 0, 0, buf, sizeof buf, 1000),
              LIBUSB_ERROR_NO_DEVICE);

    // Gone from a new enumeration at once, and from this context's list when
    // its hotplug monitor has seen the remove event.
    auto listed = [](libusb_context* c) {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(c, &list);
        libusb_free_device_list(list, 1);
        return n;
    };
    {
        Context fresh = makeContext();
        EXPECT_EQ(listed(fresh.get()), 0);
    }
    // Polls for up to 500 × 10 ms = 5 s for the hotplug monitor to drop the device.
    for (int i = 0; i < 500 && listed(ctx.get()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(listed(ctx.get()), 0);
    int before = printer->address();
    // Replugging gives the device a new address, so the new handle below must be found with the
    // new one.
    printer->replug();
    EXPECT_NE(printer->address(), before);
    // Waits until this context lists the device again; opening before that would find no device at
    // the new address.
    for (int i = 0; i < 500 && listed(ctx.get()) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Handle again = openAddress(ctx.get(), printer->address());
    ASSERT_TRUE(again);
    ASSERT_EQ(libusb_claim_interface(again.get(), 0), 0);
    unsigned char msg[4] = {1, 2, 3, 4};
    EXPECT_EQ(libusb_bulk_transfer(again.get(), 0x01, msg, 4, &done, 1000), 0);
}
