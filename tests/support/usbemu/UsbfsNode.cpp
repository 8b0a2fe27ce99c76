/*
 * Emulates a Linux usbfs device node for one Device by answering the ioctls that umockdev forwards
 * from client processes. Each request arrives in onIoctl under the emulator lock, is dispatched
 * through handle() to submit, reap, discard or the interface ioctls, and is completed back to the
 * client. Submitted URBs wait in each client's pending list. process(), run after each ioctl and
 * by the clock thread, moves them to reapable: it answers control requests, feeds OUT data to the
 * model at the drain rate and pulls IN data from it. A FIFO at the node's path is drained or
 * filled by syncPollable, so polling the node follows whether a URB is waiting.
 */
#include "UsbfsNode.h"

#include "usbemu/Device.h"

#include <gio/gio.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace usbemu {

namespace {

// The FIFO is reached with raw system calls: this process runs under the
// umockdev preload too, and its wrappers must not take our own fd for a client.
int rawOpen(const std::string& path, int flags)
{
    // Returns the raw syscall result: a descriptor, or -1 with errno set.
    return int(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags, 0));
}

// A resolved piece of client memory (owned reference).
class Resolved {
public:
    // Asks umockdev to map len bytes at offset within parent from client memory. On failure the
    // error is discarded and the object tests false, which callers turn into EFAULT.
    Resolved(UMockdevIoctlData* parent, size_t offset, size_t len)
    {
        GError* e = nullptr;
        mData = umockdev_ioctl_data_resolve(parent, offset, len, &e);
        if (e)
            g_error_free(e);
    }
    ~Resolved()
    {
        if (mData)
            g_object_unref(mData);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    explicit operator bool() const { return mData != nullptr; }
    template <class T> T* as() const { return reinterpret_cast<T*>(mData->data); }
    UMockdevIoctlData* get() const { return mData; }
    // Hands the reference to the caller, who then owns the unref; this is used when the memory
    // must outlive this scope, such as a URB's buffer or the URB itself.
    UMockdevIoctlData* release()
    {
        UMockdevIoctlData* d = mData;
        mData = nullptr;
        return d;
    }

private:
    UMockdevIoctlData* mData = nullptr;
};

// Little-endian 16-bit read: bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Whether the process at the other end of a client connection has closed it
// (it closed the file, or it ended). umockdev 0.17 stops reading a connection
// whose process was killed while it waited for an ioctl's answer: that
// connection never reads as closed, though the kernel would have released
// the file's claims and URBs with the process. So the socket itself is
// asked. The connection's stream is the pointer behind the first one in the
// client's private data, the one umockdev_ioctl_client_get_connected tests;
// anything else found there is left alone.
bool peerHungUp(UMockdevIoctlClient* client)
{
    auto** fields = reinterpret_cast<gpointer*>(client->priv);
    gpointer stream = fields ? fields[1] : nullptr;
    if (!stream || !G_IS_SOCKET_CONNECTION(stream))
        return false;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    pollfd p{g_socket_get_fd(socket), POLLRDHUP, 0};
    // The zero timeout makes this a non-blocking check; any hang-up or error flag counts as
    // closed.
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL));
}

// An ioctl failure: sets errno's value for the client, returns -1.
long fail(int& err, int code)
{
    err = code;
    return -1;
}

}  // namespace

// One submitted URB with references to its client memory, released when the Urb is destroyed. The
// timing fields are used only for bulk OUT URBs under a drain rate.
struct UsbfsNode::Urb {
    UMockdevIoctlData* urbData = nullptr;   // the client's struct usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;    // its data buffer; null when empty
    unsigned long clientAddr = 0;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    size_t length = 0;
    bool scheduled = false;                 // drain-rate OUT: start and end fixed
    bool discarded = false;                 // cancelled while cancels were held back
    Clock::time_point submittedAt = Clock::now();
    Clock::time_point startAt;              // its first byte drains
    Clock::time_point drainedAt;            // its last byte has drained
    Clock::time_point readyAt;              // it completes

    ~Urb()
    {
        if (buffer)
            g_object_unref(buffer);
        if (urbData)
            g_object_unref(urbData);
    }
    uint8_t* data() const { return buffer ? buffer->data : nullptr; }
    usbdevfs_urb* raw() const { return reinterpret_cast<usbdevfs_urb*>(urbData->data); }
    bool isIn() const { return (endpoint & 0x80) != 0; }
    // Control URBs share queue 0 and other URBs queue by endpoint address, so ordering, halts and
    // holds apply per endpoint.
    uint8_t queue() const { return type == USBDEVFS_URB_TYPE_CONTROL ? 0 : endpoint; }
};

// Takes a reference on the connection, which the destructor drops after the client's URBs are
// released.
UsbfsNode::Client::Client(UMockdevIoctlClient* c)
    : connection(static_cast<UMockdevIoctlClient*>(g_object_ref(c)))
{
}

UsbfsNode::Client::~Client()
{
    pending.clear();
    reapable.clear();
    g_object_unref(connection);
}

UsbfsNode::Client& UsbfsNode::clientOf(UMockdevIoctlClient* c)
{
    // try_emplace builds a Client only for a new connection and otherwise returns the existing
    // entry, so every call also registers the client.
    return mClients.try_emplace(c, c).first->second;
}

void UsbfsNode::drop(const void* client)
{
    // Claims are released only while the device is plugged and the node open; the client's pending
    // and reapable URBs are destroyed with its entry either way.
    if (!mGone && !mClosed) {
        for (Device::Interface& i : mDevice.mInterfaces)
            if (i.claimedBy == client)
                i.claimedBy = nullptr;
    }
    mClients.erase(client);
}

bool UsbfsNode::sweepClosed()
{
    // Closed clients are collected first because drop erases from mClients, which would break this
    // iteration.
    std::vector<const void*> closed;
    for (const auto& entry : mClients)
        if (!umockdev_ioctl_client_get_connected(entry.second.connection) ||
            peerHungUp(entry.second.connection))
            closed.push_back(entry.first);
    for (const void* c : closed)
        drop(c);
    // Returns true when any client was dropped, so callers wake waiters whose interfaces may now
    // be free.
    return !closed.empty();
}

UsbfsNode::UsbfsNode(Emulator& emu, Device& device, std::string devNode)
    : mEmu(emu), mDevice(device), mDevNode(std::move(devNode))
{
}

UsbfsNode::~UsbfsNode()
{
    mClients.clear();
    if (mHandler) {
        g_signal_handlers_disconnect_by_data(mHandler, this);
        g_object_unref(mHandler);
    }
    if (mFifo >= 0)
        syscall(SYS_close, mFifo);
}

// Both signal handlers get this node as user data; the destructor disconnects them by that data.
void UsbfsNode::attach()
{
    mHandler = umockdev_ioctl_base_new();
    g_signal_connect(mHandler, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(mHandler, "client-vanished", G_CALLBACK(onVanished), this);
    GError* e = nullptr;
    if (!umockdev_testbed_attach_ioctl(mEmu.testbed(), mDevNode.c_str(), mHandler, &e)) {
        std::string msg = e ? e->message : "unknown error";
        if (e)
            g_error_free(e);
        throw std::runtime_error("usbemu: cannot attach ioctl handler to " + mDevNode + ": " + msg);
    }
}

void UsbfsNode::makePollable()
{
    // Creates each missing directory below the root at every slash of the path, then puts a FIFO
    // at the node's path. The FIFO is opened read-write and non-blocking, so this process can fill
    // and drain it without blocking.
    std::string path = mEmu.rootDir() + mDevNode;
    // umockdev records DEVNAME but creates no node file without a "dev" attribute.
    for (size_t slash = mEmu.rootDir().size() + 1; (slash = path.find('/', slash)) != std::string::npos; ++slash)
        syscall(SYS_mkdirat, AT_FDCWD, path.substr(0, slash).c_str(), 0755);
    // Any earlier file at the path is removed so mknodat does not fail with EEXIST.
    syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0);
    if (syscall(SYS_mknodat, AT_FDCWD, path.c_str(), S_IFIFO | 0666, 0) != 0)
        throw std::runtime_error("usbemu: cannot create FIFO " + path + ": " + std::strerror(errno));
    int fd = rawOpen(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("usbemu: cannot open FIFO " + path);
    fcntl(fd, F_SETPIPE_SZ, 4096);   // smallest pipe: filling it is one write
    // Held under the lock because syncPollable reads client state; the FIFO starts empty, so the
    // sync fills it when nothing is reapable.
    LockedScope l(mEmu);
    mFifo = fd;
    mFifoFull = false;
    syncPollable();
}

void UsbfsNode::unplug()
{
    // Only sets the flag: process() then fails pending URBs with ESHUTDOWN, and handle() answers
    // new requests other than reap and discard with ENODEV.
    mGone = true;
}

// Every request is completed here, with ENODEV once the node is closed; the handler returns TRUE
// for all of them.
int UsbfsNode::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* p)
{
    auto* self = static_cast<UsbfsNode*>(p);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    int err = 0;
    LockedScope l(self->mEmu);
    long res = -1;
    if (self->mClosed) {
        err = ENODEV;
    } else {
        res = self->handle(client, request, err);
    }
    // Completing writes the resolved memory back to the client; under the
    // lock, so no other thread finishes a URB that is being written.
    umockdev_ioctl_client_complete(client, res, res < 0 ? err : 0);
    if (!self->mClosed) {
        // Running process right after the ioctl lets a new control URB, or an IN URB with data
        // ready, become reapable before the client's next call.
        self->mEmu.process();
        self->mEmu.changed();
    }
    return TRUE;
}

void UsbfsNode::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* p)
{
    auto* self = static_cast<UsbfsNode*>(p);
    LockedScope l(self->mEmu);
    // A vanished client gives up its claims and URBs; the FIFO and waiters are updated because its
    // reapable URBs went with it.
    self->drop(client);
    self->syncPollable();
    self->mEmu.changed();
}

long UsbfsNode::handle(UMockdevIoctlClient* client, unsigned long request, int& err)
{
    // A file closed just before this request (another process's, say) gives
    // up its claims first, as closing a usbfs file does at once.
    if (sweepClosed())
        mEmu.changed();
    // The client is registered even for requests that then fail, so it is swept once it closes.
    clientOf(client);
    // After unplug only reap and discard remain, so clients can collect the URBs that process()
    // failed with ESHUTDOWN.
    if (mGone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB &&
        request != USBDEVFS_DISCARDURB)
        return fail(err, ENODEV);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        Resolved caps(arg, 0, sizeof(uint32_t));
        if (!caps)
            return fail(err, EFAULT);
        // With scatter-gather one URB per transfer, whatever its size;
        // without it libusb splits bulk transfers (bulk continuation).
        *caps.as<uint32_t>() = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                               USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                               (mDevice.mBulkScatterGather ? USBDEVFS_CAP_BULK_SCATTER_GATHER : 0);
        return 0;
    }
    case USBDEVFS_SUBMITURB:
        return submit(client, err);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return reap(client, err);
    case USBDEVFS_DISCARDURB:
        return discard(client, err);
    case USBDEVFS_RESET:
        // Reset succeeds without changing any emulated state.
        return 0;
    default:
        return interfaceIoctl(client, request, err);
    }
}

long UsbfsNode::submit(UMockdevIoctlClient* client, int& err)
{
    // Maps the client's struct usbdevfs_urb; the resolved memory is kept as urbData, so status and
    // length written later reach the client.
    Resolved u(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb));
    if (!u)
        return fail(err, EFAULT);
    const usbdevfs_urb* raw = u.as<usbdevfs_urb>();
    auto urb = std::make_unique<Urb>();
    urb->type = raw->type;
    urb->endpoint = raw->endpoint;
    urb->clientAddr = u.get()->client_addr;
    // A negative length is rejected before it is cast to size_t.
    if (raw->buffer_length < 0)
        return fail(err, EINVAL);
    urb->length = size_t(raw->buffer_length);

    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control URB must hold at least the 8-byte setup packet and target endpoint 0, in
        // either direction.
        if (urb->length < 8 || (urb->endpoint & 0x7F) != 0)
            return fail(err, EINVAL);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        // The endpoint must belong to the current alternate of some interface in the active
        // configuration and have transfer type 2 (bulk); when several match, the last interface
        // wins.
        const ConfigSpec* cfg = mDevice.activeConfig();
        int owner = -1;
        for (size_t i = 0; cfg && i < cfg->interfaces.size(); ++i) {
            const AltSettingSpec* alt = mDevice.currentAlt(uint8_t(i));
            for (size_t e = 0; alt && e < alt->endpoints.size(); ++e)
                if (alt->endpoints[e].address == urb->endpoint &&
                    (alt->endpoints[e].attributes & 3) == 2)
                    owner = int(i);
        }
        if (owner < 0)
            return fail(err, ENOENT);
        // usbfs claims an unclaimed interface on first use, as here.
        if (claim(client, unsigned(owner), err) < 0)
            return -1;
    } else {
        return fail(err, EINVAL);   // these devices have no interrupt or isochronous endpoints
    }

    // A zero-length URB keeps a null buffer, and process() never passes it to the model.
    if (urb->length > 0) {
        Resolved buf(u.get(), offsetof(usbdevfs_urb, buffer), urb->length);
        if (!buf)
            return fail(err, EFAULT);
        urb->buffer = buf.release();
    }
    // Setup bytes are checked only after the buffer is resolved, because controlRecipientBusy
    // reads them; the length is already at least 8.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && controlRecipientBusy(client, urb->data(), err))
        return -1;
    // URBs are queued in submission order, and process() keeps that order within each queue.
    urb->urbData = u.release();
    clientOf(client).pending.push_back(std::move(urb));
    return 0;
}

// Returns true, with err set, only when an interface-recipient request names an interface that
// another client or a kernel driver holds. Otherwise it claims that interface for this client.
bool UsbfsNode::controlRecipientBusy(const void* client, const uint8_t* setup, int& err)
{
    // As usbfs: a request to an interface needs that interface, claimed on
    // first use; only the printer class GET_DEVICE_ID may go to any printer
    // interface (its wIndex names interface and alternate setting).
    if ((setup[0] & 0x1F) != 0x01)
        return false;
    // For example, bmRequestType 0xA1, bRequest 0 and wIndex 0x0100 address interface 1, alternate
    // 0; if that alternate is class 7, no claim is needed.
    const ConfigSpec* cfg = mDevice.activeConfig();
    uint8_t hi = setup[5], lo = setup[4];
    if (setup[0] == 0xA1 && setup[1] == 0 && cfg && hi < cfg->interfaces.size() &&
        lo < cfg->interfaces[hi].altSettings.size() &&
        cfg->interfaces[hi].altSettings[lo].interfaceClass == 0x07)
        return false;
    // Other interface requests take the low byte of wIndex as the interface number.
    if (lo >= mDevice.mInterfaces.size())
        return false;   // no such interface: the device answers (it stalls)
    return claim(client, lo, err) < 0;
}

// URBs come back in completion order per client. Both reap requests answer at once: EAGAIN when
// nothing is reapable, or ENODEV once the device is unplugged.
long UsbfsNode::reap(UMockdevIoctlClient* client, int& err)
{
    Client& c = clientOf(client);
    if (c.reapable.empty())
        return fail(err, mGone ? ENODEV : EAGAIN);
    // The argument is a pointer-sized slot in client memory that receives the reaped URB's
    // address.
    Resolved slot(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
    if (!slot)
        return fail(err, EFAULT);
    std::unique_ptr<Urb> urb = std::move(c.reapable.front());
    c.reapable.pop_front();
    // The slot now points at the URB: completing the ioctl writes back the
    // URB (status, length) and an IN buffer.
    umockdev_ioctl_data_set_ptr(slot.get(), 0, urb->urbData);
    // Taking the last reapable URB refills the FIFO, so polling stops reporting one.
    syncPollable();
    return 0;
}

long UsbfsNode::discard(UMockdevIoctlClient* client, int& err)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long addr = 0;
    // The argument holds the URB's client address; at most sizeof addr bytes are copied, and a
    // shorter argument leaves the rest zero.
    std::memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, size_t(arg->data_len)));
    Client& c = clientOf(client);
    for (size_t i = 0; i < c.pending.size(); ++i) {
        if (c.pending[i]->clientAddr != addr)
            continue;
        // On a held queue the URB is only flagged; process() ends it with ENOENT once the hold is
        // lifted.
        if (mDevice.mCancelHeld.count(c.pending[i]->queue())) {
            c.pending[i]->discarded = true;   // ends when the hold is lifted
            return 0;
        }
        // A drain-rate OUT URB that had begun draining hands those bytes to the model and reports
        // them as its actual length.
        size_t done = consumePartly(*c.pending[i], Clock::now());
        finish(c, i, -ENOENT, done);
        return 0;
    }
    // No pending URB of this client has that address; it may be finished already or belong to
    // another connection.
    return fail(err, EINVAL);   // already completed
}

// Claiming again by the same client succeeds; another client's claim or a bound kernel driver
// gives EBUSY, and an unknown interface ENOENT.
long UsbfsNode::claim(const void* client, unsigned intf, int& err)
{
    if (intf >= mDevice.mInterfaces.size())
        return fail(err, ENOENT);
    Device::Interface& i = mDevice.mInterfaces[intf];
    if (i.claimedBy == client)
        return 0;
    if (i.claimedBy || i.driverBound)
        return fail(err, EBUSY);
    i.claimedBy = client;
    return 0;
}

const char* UsbfsNode::boundDriver(const Device::Interface& i) const
{
    // A client claim reports "usbfs"; a bound interface reports the spec's driver name, and a free
    // one reports null.
    return i.claimedBy ? "usbfs" : i.driverBound ? mDevice.mSpec.kernelDriver.c_str() : nullptr;
}

long UsbfsNode::interfaceIoctl(UMockdevIoctlClient* client, unsigned long request, int& err)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::vector<Device::Interface>& intfs = mDevice.mInterfaces;
    const DeviceSpec& profile = mDevice.mSpec;
    switch (request) {
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    // These five requests all take one unsigned: an interface number, an endpoint address or a
    // configuration value.
    case USBDEVFS_SETCONFIGURATION: {
        Resolved r(arg, 0, sizeof(unsigned));
        if (!r)
            return fail(err, EFAULT);
        unsigned v = *r.as<unsigned>();
        if (request == USBDEVFS_CLAIMINTERFACE)
            return claim(client, v, err);
        if (request == USBDEVFS_RELEASEINTERFACE) {
            // Releasing an interface this client does not hold gives EINVAL.
            if (v >= intfs.size() || intfs[v].claimedBy != client)
                return fail(err, EINVAL);
            intfs[v].claimedBy = nullptr;
            return 0;
        }
        if (request == USBDEVFS_SETCONFIGURATION) {
            // Selecting the active configuration again returns without resetting any bus state.
            if (int(v) == mDevice.mActiveConfig)
                return 0;
            bool exists = false;
            for (const ConfigSpec& c : profile.configs)
                exists = exists || c.configurationValue == v;
            if (!exists)
                return fail(err, EINVAL);
            // Any interface claimed by another client blocks the change; the caller's own claims
            // do not.
            for (const Device::Interface& i : intfs)
                if (i.claimedBy && i.claimedBy != client)
                    return fail(err, EBUSY);
            mDevice.mActiveConfig = uint8_t(v);
            mDevice.resetBusState();
            // libusb reads the active configuration from sysfs.
            umockdev_testbed_set_attribute(mEmu.testbed(), mDevice.mSysPath.c_str(),
                                           "bConfigurationValue", std::to_string(v).c_str());
            return 0;
        }
        // Clears the halt on endpoint address v; an address that was not halted is ignored.
        mDevice.mHalted.erase(uint8_t(v));   // CLEAR_HALT, RESETEP
        return 0;
    }
    case USBDEVFS_SETINTERFACE: {
        Resolved r(arg, 0, sizeof(usbdevfs_setinterface));
        if (!r)
            return fail(err, EFAULT);
        const usbdevfs_setinterface* s = r.as<usbdevfs_setinterface>();
        // Setting an alternate first claims the interface for this client.
        if (claim(client, s->interface, err) < 0)
            return -1;
        const ConfigSpec* cfg = mDevice.activeConfig();
        if (s->altsetting >= cfg->interfaces[s->interface].altSettings.size())
            return fail(err, EINVAL);
        intfs[s->interface].alt = uint8_t(s->altsetting);
        // Halts are cleared on every endpoint of every alternate of this interface, not only on
        // the chosen one.
        for (const AltSettingSpec& a : cfg->interfaces[s->interface].altSettings)
            for (const EndpointSpec& e : a.endpoints)
                mDevice.mHalted.erase(e.address);
        return 0;
    }
    case USBDEVFS_GETDRIVER: {
        Resolved r(arg, 0, sizeof(usbdevfs_getdriver));
        if (!r)
            return fail(err, EFAULT);
        usbdevfs_getdriver* g = r.as<usbdevfs_getdriver>();
        // An out-of-range interface, or one with no holder, gives ENODATA.
        const char* name = g->interface < intfs.size() ? boundDriver(intfs[g->interface]) : nullptr;
        if (!name)
            return fail(err, ENODATA);
        std::memset(g->driver, 0, sizeof g->driver);
        // The name is cut short if needed to leave a terminating zero.
        std::strncpy(g->driver, name, sizeof g->driver - 1);
        return 0;
    }
    case USBDEVFS_IOCTL: {
        Resolved r(arg, 0, sizeof(usbdevfs_ioctl));
        if (!r)
            return fail(err, EFAULT);
        const usbdevfs_ioctl* io = r.as<usbdevfs_ioctl>();
        // ifno is signed, so negative values are rejected before indexing.
        if (io->ifno < 0 || size_t(io->ifno) >= intfs.size())
            return fail(err, EINVAL);
        Device::Interface& i = intfs[size_t(io->ifno)];
        if (io->ioctl_code == int(USBDEVFS_DISCONNECT)) {
            // Unbinds whichever driver holds it, usbfs included, as the kernel does.
            if (!i.claimedBy && !i.driverBound)
                return fail(err, ENODATA);
            // DISCONNECT frees both kinds of holder, so any client can claim the interface
            // afterwards.
            i.claimedBy = nullptr;
            i.driverBound = false;
            return 0;
        }
        if (io->ioctl_code == int(USBDEVFS_CONNECT)) {
            if (i.claimedBy || i.driverBound)
                return fail(err, EBUSY);
            // Like the kernel: 1 when a driver was bound, 0 when none matched.
            i.driverBound = mDevice.activeConfig()->interfaces[size_t(io->ifno)].kernelDriverBound;
            // Reconnecting restores the spec's kernelDriverBound for that interface in the active
            // configuration.
            return i.driverBound ? 1 : 0;
        }
        return fail(err, ENOTTY);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        Resolved r(arg, 0, sizeof(usbdevfs_disconnect_claim));
        if (!r)
            return fail(err, EFAULT);
        const usbdevfs_disconnect_claim* dc = r.as<usbdevfs_disconnect_claim>();
        if (dc->interface >= intfs.size())
            return fail(err, ENOENT);
        Device::Interface& i = intfs[dc->interface];
        if (i.claimedBy == client)
            return 0;
        // The driver-name flags matter only when something holds the interface; a free interface
        // is claimed directly.
        if (const char* bound = boundDriver(i)) {
            // A claim held by another client compares as "usbfs". Without either flag, any holder
            // is evicted, another client included.
            bool same = std::strncmp(dc->driver, bound, sizeof dc->driver) == 0;
            if (((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !same) ||
                ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && same)) {
                return fail(err, EBUSY);
            }
            i.claimedBy = nullptr;
            i.driverBound = false;
        }
        return claim(client, dc->interface, err);
    }
    default:
        return fail(err, ENOTTY);
    }
}

// Returns the earliest time it needs to run again, or time_point max when nothing is timed. Passes
// repeat until one completes nothing, because model state changes can unblock earlier URBs. For
// example, in echo mode an OUT handled after a waiting IN makes that IN answerable on the next
// pass.
Clock::time_point UsbfsNode::process(Clock::time_point now)
{
    Clock::time_point next = Clock::time_point::max();
    if (mClosed)
        return next;
    if (sweepClosed())
        mEmu.changed();
    if (!mClients.empty())
        next = now + std::chrono::milliseconds(20);   // look for closed files again
    // Endpoints whose previous OUT transfer was drained in this pass: a
    // transfer queued behind it starts where that one ended, not when the
    // clock thread came round, so queued transfers keep the device busy.
    std::set<uint8_t> streaming;
    bool progress = true;
    while (progress) {
        progress = false;
        for (auto& entry : mClients) {
            Client& c = entry.second;
            std::set<uint8_t> blocked;   // a waiting URB holds up the later ones of its queue
            for (size_t i = 0; i < c.pending.size();) {
                Urb& u = *c.pending[i];
                uint8_t q = u.queue();
                // Once unplugged, every pending URB fails with ESHUTDOWN; OUT URBs first deliver
                // whatever had already drained.
                if (mGone) {
                    finish(c, i, -ESHUTDOWN, consumePartly(u, now));
                    progress = true;
                    continue;
                }
                // A queue blocked earlier in this pass keeps its later URBs waiting, which
                // preserves per-queue order within a client.
                if (blocked.count(q)) {
                    ++i;
                    continue;
                }
                if (u.discarded) {
                    if (mDevice.mCancelHeld.count(q)) {
                        blocked.insert(q);
                        ++i;
                    } else {
                        finish(c, i, -ENOENT, consumePartly(u, now));
                        progress = true;
                    }
                    continue;
                }
                // A halted bulk endpoint fails each URB with EPIPE until the halt is cleared;
                // queue 0 is never checked for halts.
                if (q != 0 && mDevice.mHalted.count(q)) {
                    finish(c, i, -EPIPE, 0);
                    progress = true;
                    continue;
                }
                // Model holds are asked only for bulk queues; control requests can be held only
                // through mUnanswered.
                if (mDevice.mUnanswered.count(q) || (q != 0 && mDevice.mModel->holding(q))) {
                    blocked.insert(q);
                    ++i;
                    continue;
                }
                if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
                    int status = 0;
                    size_t actual = 0;
                    answerControl(u, status, actual);
                    finish(c, i, status, actual);
                    progress = true;
                    continue;
                }
                if (!u.isIn()) {
                    // With a drain rate, OUT timing is fixed once per URB. It starts after the
                    // previous transfer on the endpoint finished draining and drains for length
                    // over rate. It is accepted once the part still to drain fits the receive
                    // buffer.
                    if (mDevice.mDrainRate > 0) {
                        if (!u.scheduled) {
                            auto& drainedAt = mDevice.mDrainedAt[q];
                            // For example, at 1000 B/s a 500-byte URB with a 200-byte buffer
                            // starting at t drains by t+0.5 s and is ready at t+0.3 s, or at
                            // submission if that is later.
                            u.startAt = streaming.count(q) ? std::max(drainedAt, u.submittedAt)
                                                           : std::max(now, drainedAt);
                            u.drainedAt = u.startAt + std::chrono::nanoseconds(
                                uint64_t(u.length) * 1000000000ull / mDevice.mDrainRate);
                            // A receive buffer takes the transfer once all
                            // still to drain, this transfer included, fits.
                            const auto buffered = std::chrono::nanoseconds(
                                uint64_t(mDevice.mReceiveBuffer) * 1000000000ull / mDevice.mDrainRate);
                            u.readyAt = std::max(u.submittedAt, u.drainedAt - buffered);
                            u.scheduled = true;
                        }
                        // The URB is not accepted yet: the node wakes at readyAt, and later URBs
                        // of this queue stay behind it.
                        if (now < u.readyAt) {
                            next = std::min(next, u.readyAt);
                            blocked.insert(q);
                            ++i;
                            continue;
                        }
                        // The endpoint's drain end moves to this transfer's, so the next transfer
                        // starts after it.
                        mDevice.mDrainedAt[q] = u.drainedAt;
                        streaming.insert(q);
                    }
                    // Data reach the model only when the URB completes, all at once.
                    if (u.length > 0)
                        mDevice.mModel->bulkOut(q, u.data(), u.length);
                    finish(c, i, 0, u.length);
                    progress = true;
                    continue;
                }
                // A zero-length IN URB never asks the model, and the model's count is clamped to
                // the URB length below.
                size_t n = u.length > 0 ? mDevice.mModel->bulkIn(q, u.data(), u.length) : 0;
                // With no data, the URB completes empty only in ZeroLength idle mode; otherwise it
                // waits and blocks its queue.
                if (n > 0 || mDevice.mIdleIn == IdleIn::ZeroLength) {
                    finish(c, i, 0, std::min(n, u.length));
                    progress = true;
                    continue;
                }
                blocked.insert(q);
                ++i;
            }
        }
    }
    // The FIFO follows the reapable state after every change made in this pass.
    syncPollable();
    return next;
}

// Only a scheduled bulk OUT URB past its start counts as partly drained: rate times elapsed time,
// capped at its length. For example, at 1000 B/s and 0.25 s past startAt, 250 bytes go to the
// model. The endpoint's drain end becomes now, so the next transfer starts from here.
size_t UsbfsNode::consumePartly(Urb& u, Clock::time_point now)
{
    if (u.type != USBDEVFS_URB_TYPE_BULK || u.isIn() || !u.scheduled || now <= u.startAt)
        return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - u.startAt).count();
    size_t done = std::min(u.length, size_t(uint64_t(ns) * mDevice.mDrainRate / 1000000000ull));
    if (done > 0)
        mDevice.mModel->bulkOut(u.endpoint, u.data(), done);
    mDevice.mDrainedAt[u.endpoint] = now;
    return done;
}

// Moves the URB from pending to reapable and writes status and actual length into the client's URB
// memory. Cancelled or shut-down control requests are logged as unanswered, since answerControl
// never logged them.
void UsbfsNode::finish(Client& c, size_t index, int status, size_t actual)
{
    std::unique_ptr<Urb> u = std::move(c.pending[index]);
    // Erasing shifts later URBs down, so loops over pending keep the same index after finishing
    // one.
    c.pending.erase(c.pending.begin() + long(index));
    if (u->type == USBDEVFS_URB_TYPE_CONTROL && (status == -ENOENT || status == -ESHUTDOWN)) {
        ControlRecord rec = controlRecord(*u);
        rec.unanswered = true;
        mDevice.mControlLog.push_back(std::move(rec));
    }
    u->raw()->status = status;
    u->raw()->actual_length = int(actual);
    c.reapable.push_back(std::move(u));
}

ControlRecord UsbfsNode::controlRecord(const Urb& u) const
{
    const uint8_t* b = u.data();
    ControlRecord rec;
    // Setup fields are little-endian, with wValue, wIndex and wLength at bytes 2, 4 and 6.
    rec.setup = ControlSetup{b[0], b[1], le16(b + 2), le16(b + 4), le16(b + 6)};
    if ((rec.setup.bmRequestType & 0x80) == 0)
        rec.out.assign(b + 8, b + 8 + std::min<size_t>(rec.setup.wLength, u.length - 8));
    return rec;
}

void UsbfsNode::answerControl(Urb& u, int& status, size_t& actual)
{
    uint8_t* b = u.data();
    ControlRecord rec = controlRecord(u);
    const ControlSetup& s = rec.setup;
    bool toHost = (s.bmRequestType & 0x80) != 0;
    // Room for the answer is the smaller of wLength and the buffer after the setup packet; wLength
    // 255 in a 64-byte URB gives 56.
    size_t room = std::min<size_t>(s.wLength, u.length - 8);

    std::vector<uint8_t> in;
    ControlResult r = ControlResult::NotHandled;
    // Only class and vendor requests (type bits 5-6 nonzero) reach the model; standard requests
    // always go to builtInControl.
    if ((s.bmRequestType & 0x60) != 0)   // class or vendor: the model may answer first
        r = mDevice.mModel->control(s, rec.out, in);
    if (r == ControlResult::NotHandled)
        r = builtInControl(s, in);

    // Any result but Handled, a model's Stall included, fails the URB with EPIPE and logs it as
    // stalled.
    if (r != ControlResult::Handled) {
        rec.stalled = true;
        status = -EPIPE;
        actual = 0;
    } else if (toHost) {
        actual = std::min(in.size(), room);
        std::memcpy(b + 8, in.data(), actual);
        rec.answered = actual;
        status = 0;
    } else {
        // An OUT data stage counts as fully taken up to room, whatever the handler read from it.
        actual = room;
        status = 0;
    }
    // Every answered or stalled control request is logged in completion order.
    mDevice.mControlLog.push_back(std::move(rec));
}

// Switches on bmRequestType in the high byte and bRequest in the low, so 0x8006 is device-to-host
// standard request 6.
ControlResult UsbfsNode::builtInControl(const ControlSetup& s, std::vector<uint8_t>& in)
{
    const DeviceSpec& profile = mDevice.mSpec;
    const ConfigSpec* cfg = mDevice.activeConfig();
    auto handled = [&](std::vector<uint8_t> bytes) {
        in = std::move(bytes);
        return ControlResult::Handled;
    };
    uint8_t lo = uint8_t(s.wIndex & 0xFF);
    uint8_t hi = uint8_t(s.wIndex >> 8);

    switch ((unsigned(s.bmRequestType) << 8) | s.bRequest) {
    case 0x8006: {   // GET_DESCRIPTOR
        uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue & 0xFF);
        // The descriptor type is the high byte of wValue and the index the low byte: 1 is the
        // device, 2 a configuration by position, 3 a string; anything else stalls.
        if (type == 1)
            return handled(profile.deviceDescriptor());
        if (type == 2 && index < profile.configs.size())
            return handled(profile.configDescriptor(index));
        if (type == 3) {
            std::vector<uint8_t> d = profile.stringDescriptor(index);
            if (!d.empty())
                return handled(d);
        }
        return ControlResult::Stall;
    }
    case 0x8000:   // GET_STATUS, device: self powered
        return handled({1, 0});
    // GET_STATUS to an interface answers two zero bytes.
    case 0x8100:
        return handled({0, 0});
    // GET_STATUS to an endpoint sets bit 0 while endpoint address lo is halted.
    case 0x8200:
        return handled({uint8_t(mDevice.mHalted.count(lo) ? 1 : 0), 0});
    case 0x8008:   // GET_CONFIGURATION
        return handled({mDevice.mActiveConfig});
    case 0x810A:   // GET_INTERFACE
        if (lo >= mDevice.mInterfaces.size())
            return ControlResult::Stall;
        return handled({mDevice.mInterfaces[lo].alt});
    case 0x0201:   // CLEAR_FEATURE(ENDPOINT_HALT)
        mDevice.mHalted.erase(lo);
        return ControlResult::Handled;
    case 0x0203:   // SET_FEATURE(ENDPOINT_HALT)
        mDevice.mHalted.insert(lo);
        return ControlResult::Handled;
    case 0xA100: {   // printer class GET_DEVICE_ID; wIndex: interface << 8 | alternate setting
        if (!cfg || hi >= cfg->interfaces.size() || lo >= cfg->interfaces[hi].altSettings.size())
            return ControlResult::Stall;
        const AltSettingSpec& alt = cfg->interfaces[hi].altSettings[lo];
        if (alt.interfaceClass != 0x07)
            return ControlResult::Stall;
        // When set, a raw reply goes out unchanged for any printer-class alternate, before the
        // per-alternate ID is considered.
        if (!profile.rawDeviceIdReply.empty())
            return handled(profile.rawDeviceIdReply);
        const std::string& id = alt.deviceId.empty() ? profile.deviceId : alt.deviceId;
        if (id.empty())
            return ControlResult::Stall;
        // The reply is a big-endian length that counts its own two bytes, then the text; a 40-byte
        // ID gives 0x00, 0x2A and 40 bytes. The cap at 0xFFFF truncates longer text, and
        // answerControl may clip it further to room.
        size_t len = std::min<size_t>(id.size() + 2, 0xFFFF);
        std::vector<uint8_t> reply{uint8_t(len >> 8), uint8_t(len & 0xFF)};
        reply.insert(reply.end(), id.begin(), id.begin() + long(len - 2));
        return handled(reply);
    }
    case 0xA101:   // printer class GET_PORT_STATUS: selected, no error
        return handled({0x18});
    case 0x2102:   // printer class SOFT_RESET (interface recipient ...
    case 0x2302:   // ... or "other", as some hosts send it)
        // Each soft reset is counted on the device and passed to the model with the low byte of
        // wIndex as interface.
        ++mDevice.mSoftResets;
        mDevice.mModel->softReset(lo);
        return ControlResult::Handled;
    default:
        return ControlResult::Stall;
    }
}

// Counts pending URBs on one queue across all clients; endpoint 0 counts control requests.
size_t UsbfsNode::inFlight(uint8_t endpoint) const
{
    size_t n = 0;
    for (const auto& entry : mClients)
        for (const auto& u : entry.second.pending)
            n += u->queue() == endpoint ? 1 : 0;
    return n;
}

// Keeps the FIFO drained while any client has a URB to reap and filled otherwise, so the node's
// writability follows whether a URB is waiting. mFifoFull records the state, so the FIFO is
// drained or filled only when the state flips.
void UsbfsNode::syncPollable()
{
    if (mFifo < 0)
        return;
    bool ready = false;
    for (const auto& entry : mClients)
        ready = ready || !entry.second.reapable.empty();
    static const char kFill[4096] = {};
    char sink[4096];
    if (ready && mFifoFull) {
        // The non-blocking reads and writes loop until the pipe is empty or full and the call
        // fails.
        while (syscall(SYS_read, mFifo, sink, sizeof sink) > 0) {
        }
        mFifoFull = false;
    } else if (!ready && !mFifoFull) {
        while (syscall(SYS_write, mFifo, kFill, sizeof kFill) > 0) {
        }
        mFifoFull = true;
    }
}

}  // namespace usbemu
