#include "emulatedcamera.h"

#include <umockdev.h>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

namespace virtualcamera {

// ---------------------------------------------------------------------------
// Preload

namespace {

bool preloadActive()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload.so");
}

// Under AddressSanitizer its runtime must come first in the preload list.
std::string sanitizerRuntime()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("libasan.so") != std::string::npos)
            return line.substr(slash);
    }
    return {};
}

} // namespace

void ensureUmockdevPreload(int /*argc*/, char **argv)
{
    if (preloadActive()) {
        // umockdev's preload sleeps briefly after each emulated ioctl; a
        // fine timer slack keeps those sleeps short.
        prctl(PR_SET_TIMERSLACK, 1UL);
        return;
    }
    std::string preload = "libumockdev-preload.so.0";
    const std::string asan = sanitizerRuntime();
    if (!asan.empty())
        preload = asan + ":" + preload;
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::cerr << "Cannot restart with the USB emulation library: " << std::strerror(errno) << std::endl;
    std::exit(127);
}

// ---------------------------------------------------------------------------
// usbdevfs handler: a GObject subclass of UMockdevIoctlBase

namespace {

// A URB the device holds until the client reaps it.
struct HeldUrb {
    // umockdev's copy of the URB and its buffer, written back to the client
    // when it is reaped (a client in another process)...
    UMockdevIoctlData *copy = nullptr;
    // ...or the URB itself, when the client is this process.
    usbdevfs_urb *here = nullptr;
};

struct HandlerState {
    VirtualDevice *device = nullptr;
    // URBs the device holds, by the client's address of the URB. Touched only
    // on umockdev's worker thread.
    std::map<UrbTag, HeldUrb> urbs;
    // Whether a client's addresses are this process's own (libusb runs here).
    std::map<UMockdevIoctlClient *, bool> sharesMemory;

    void forgetUrbs()
    {
        for (auto &entry : urbs)
            if (entry.second.copy)
                g_object_unref(entry.second.copy);
        urbs.clear();
    }
};

struct VcamUsbHandler {
    UMockdevIoctlBase parent;
    HandlerState *state;
};

struct VcamUsbHandlerClass {
    UMockdevIoctlBaseClass parentClass;
};

GType vcamUsbHandlerType();

HandlerState *stateOf(UMockdevIoctlBase *base)
{
    return reinterpret_cast<VcamUsbHandler *>(base)->state;
}

// Reads the ioctl's argument structure from the client.
template <typename T>
T *resolveArg(UMockdevIoctlClient *client, UMockdevIoctlData **data)
{
    GError *error = nullptr;
    *data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), &error);
    if (!*data) {
        if (error)
            g_error_free(error);
        return nullptr;
    }
    return reinterpret_cast<T *>((*data)->data);
}

void finish(UMockdevIoctlClient *client, int errorNumber)
{
    if (errorNumber)
        umockdev_ioctl_client_complete(client, -1, errorNumber);
    else
        umockdev_ioctl_client_complete(client, 0, 0);
}

unsigned readUnsigned(UMockdevIoctlClient *client, bool *ok)
{
    UMockdevIoctlData *data = nullptr;
    unsigned *value = resolveArg<unsigned>(client, &data);
    *ok = value != nullptr;
    return value ? *value : 0;
}

// Whether `length` bytes at `address` of this process read as `bytes`; an
// address this process has not mapped reads as nothing, not as a crash.
bool readsHereAs(gulong address, const void *bytes, size_t length)
{
    std::vector<uint8_t> here(length);
    iovec local{here.data(), length};
    iovec remote{reinterpret_cast<void *>(address), length};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length) &&
           std::memcmp(here.data(), bytes, length) == 0;
}

// The device's answer to a URB, read from `urb` and its `buffer` wherever they are.
int submitToDevice(HandlerState *state, UrbTag tag, const usbdevfs_urb &urb, uint8_t *buffer)
{
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length >= 8) {
        SetupPacket setup;
        setup.requestType = buffer[0];
        setup.request = buffer[1];
        setup.value = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
        setup.index = static_cast<uint16_t>(buffer[4] | buffer[5] << 8);
        setup.length = static_cast<uint16_t>(buffer[6] | buffer[7] << 8);
        if (8 + setup.length > urb.buffer_length)
            return EINVAL;
        return state->device->hostSubmitControl(tag, setup, buffer + 8);
    }
    if (urb.type == USBDEVFS_URB_TYPE_BULK)
        return state->device->hostSubmitBulk(tag, urb.endpoint, buffer, static_cast<size_t>(urb.buffer_length));
    return EINVAL;
}

// umockdev hands the handler copies of the client's memory, each a round
// trip over its socket, and writes them back when the ioctl ends: a bulk
// transfer's buffer crosses the socket four times. When the client is this
// process (libusb and the virtual camera live in one program, the preload
// library passes the same addresses on), the device reads and writes the
// URB and its buffer where they are, as the kernel does; whether it is, is
// checked once per client by comparing umockdev's copy of its first URB
// with what this process has at that address.
void submitUrb(HandlerState *state, UMockdevIoctlClient *client)
{
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    const UrbTag tag = *reinterpret_cast<const gulong *>(arg->data);
    const auto known = state->sharesMemory.find(client);
    // The URB as the client's memory holds it, read over once; none (the
    // client answered EFAULT) when it cannot be.
    UMockdevIoctlData *urbData = nullptr;
    const auto resolveUrb = [&] {
        if (urbData)
            return true;
        GError *error = nullptr;
        urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (urbData)
            return true;
        if (error)
            g_error_free(error);
        finish(client, EFAULT);
        return false;
    };
    if (known == state->sharesMemory.end()) {
        if (!resolveUrb())
            return;
        state->sharesMemory[client] = readsHereAs(tag, urbData->data, sizeof(usbdevfs_urb));
    }
    if (state->sharesMemory[client]) {
        auto *urb = reinterpret_cast<usbdevfs_urb *>(tag);
        state->urbs[tag] = HeldUrb{nullptr, urb};
        const int result = submitToDevice(state, tag, *urb, static_cast<uint8_t *>(urb->buffer));
        if (result != 0)
            state->urbs.erase(tag);
        finish(client, result);
        return;
    }

    if (!resolveUrb())
        return;
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
    uint8_t *buffer = nullptr;
    if (urb->buffer_length > 0) {
        GError *error = nullptr;
        UMockdevIoctlData *bufferData = umockdev_ioctl_data_resolve(
            urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
        if (!bufferData) {
            if (error)
                g_error_free(error);
            finish(client, EFAULT);
            return;
        }
        buffer = bufferData->data;
    }
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length < 8) {
        finish(client, EINVAL);
        return;
    }
    state->urbs[tag] = HeldUrb{static_cast<UMockdevIoctlData *>(g_object_ref(urbData)), nullptr};
    const int result = submitToDevice(state, tag, *urb, buffer);
    if (result != 0) {
        g_object_unref(state->urbs[tag].copy);
        state->urbs.erase(tag);
    }
    finish(client, result);
}

void reapUrb(HandlerState *state, UMockdevIoctlClient *client)
{
    UrbCompletion completion;
    HeldUrb held;
    bool found = false;
    while (!found && state->device->hostReap(completion)) {
        auto it = state->urbs.find(completion.tag);
        if (it == state->urbs.end())
            continue; // belonged to an earlier client
        held = it->second;
        state->urbs.erase(it);
        found = true;
    }
    if (!found) {
        finish(client, state->device->isPlugged() ? EAGAIN : ENODEV);
        return;
    }
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    if (held.here) {
        held.here->status = completion.status;
        held.here->actual_length = static_cast<int>(completion.actualLength);
        *reinterpret_cast<void **>(*reinterpret_cast<const gulong *>(arg->data)) = held.here;
        finish(client, 0);
        return;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(held.copy->data);
    urb->status = completion.status;
    urb->actual_length = static_cast<int>(completion.actualLength);

    GError *error = nullptr;
    UMockdevIoctlData *pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &error);
    if (!pointer) {
        if (error)
            g_error_free(error);
        g_object_unref(held.copy);
        finish(client, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(pointer, 0, held.copy);
    g_object_unref(held.copy);
    finish(client, 0);
}

gboolean handleIoctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    HandlerState *state = stateOf(base);
    VirtualDevice &device = *state->device;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *data = nullptr;
    bool ok = false;

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        auto *caps = resolveArg<uint32_t>(client, &data);
        if (!caps) {
            finish(client, EFAULT);
            break;
        }
        *caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        finish(client, 0);
        break;
    }
    case USBDEVFS_GETDRIVER: {
        auto *query = resolveArg<usbdevfs_getdriver>(client, &data);
        if (!query) {
            finish(client, EFAULT);
            break;
        }
        std::string driver;
        const int error = device.hostGetDriver(query->interface, driver);
        if (!error) {
            std::strncpy(query->driver, driver.c_str(), sizeof(query->driver) - 1);
            query->driver[sizeof(query->driver) - 1] = '\0';
        }
        finish(client, error);
        break;
    }
    case USBDEVFS_SETCONFIGURATION: {
        const unsigned configuration = readUnsigned(client, &ok);
        finish(client, ok ? device.hostSetConfiguration(configuration) : EFAULT);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        const unsigned number = readUnsigned(client, &ok);
        finish(client, ok ? device.hostClaimInterface(number) : EFAULT);
        break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        auto *claim = resolveArg<usbdevfs_disconnect_claim>(client, &data);
        finish(client, claim ? device.hostClaimInterface(claim->interface) : EFAULT);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        const unsigned number = readUnsigned(client, &ok);
        finish(client, ok ? device.hostReleaseInterface(number) : EFAULT);
        break;
    }
    case USBDEVFS_RESET:
        finish(client, device.hostReset());
        break;
    case USBDEVFS_CLEAR_HALT: {
        const unsigned endpoint = readUnsigned(client, &ok);
        finish(client, ok ? device.hostClearHalt(endpoint) : EFAULT);
        break;
    }
    case USBDEVFS_CONNECTINFO: {
        auto *info = resolveArg<usbdevfs_connectinfo>(client, &data);
        if (!info) {
            finish(client, EFAULT);
            break;
        }
        info->devnum = 2;
        info->slow = 0;
        finish(client, 0);
        break;
    }
    case USBDEVFS_GET_SPEED:
        umockdev_ioctl_client_complete(client, 5 /* USB_SPEED_SUPER */, 0);
        break;
    case USBDEVFS_CONTROL: {
        auto *control = resolveArg<usbdevfs_ctrltransfer>(client, &data);
        if (!control) {
            finish(client, EFAULT);
            break;
        }
        SetupPacket setup{control->bRequestType, control->bRequest, control->wValue, control->wIndex,
                          control->wLength};
        uint8_t *bytes = nullptr;
        if (setup.length > 0) {
            GError *error = nullptr;
            UMockdevIoctlData *payload =
                umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_ctrltransfer, data), setup.length, &error);
            if (!payload) {
                if (error)
                    g_error_free(error);
                finish(client, EFAULT);
                break;
            }
            bytes = payload->data;
        }
        const int result = device.hostControl(setup, bytes);
        if (result < 0)
            umockdev_ioctl_client_complete(client, -1, -result);
        else
            umockdev_ioctl_client_complete(client, result, 0);
        break;
    }
    case USBDEVFS_SUBMITURB:
        submitUrb(state, client);
        break;
    case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address itself, not a pointer to read.
        const UrbTag tag = *reinterpret_cast<const gulong *>(umockdev_ioctl_client_get_arg(client)->data);
        finish(client, device.hostDiscard(tag) ? 0 : EINVAL);
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // Never block the worker thread: libusb polls the node before reaping.
        reapUrb(state, client);
        break;
    default:
        finish(client, ENOTTY);
        break;
    }
    return TRUE;
}

void clientConnected(UMockdevIoctlBase *base, UMockdevIoctlClient * /*client*/)
{
    HandlerState *state = stateOf(base);
    state->forgetUrbs();
    state->sharesMemory.clear();
    state->device->hostConnected();
}

void vcamUsbHandlerClassInit(gpointer klass, gpointer /*data*/)
{
    auto *baseClass = static_cast<UMockdevIoctlBaseClass *>(klass);
    baseClass->handle_ioctl = handleIoctl;
    baseClass->client_connected = clientConnected;
}

GType vcamUsbHandlerType()
{
    static GType type = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        GTypeInfo info{};
        info.class_size = sizeof(VcamUsbHandlerClass);
        info.class_init = vcamUsbHandlerClassInit;
        info.instance_size = sizeof(VcamUsbHandler);
        type = g_type_register_static(UMOCKDEV_TYPE_IOCTL_BASE, "GatecamVirtualUsbHandler", &info, GTypeFlags(0));
    });
    return type;
}

// Descriptors as the camera's FX3 firmware reports them at SuperSpeed.
std::vector<uint8_t> descriptors()
{
    const uint8_t lo = vendorId & 0xFF, hi = vendorId >> 8;
    const uint8_t plo = productId & 0xFF, phi = productId >> 8;
    return {
        // device: USB 3.0, EP0 packet 2^9 bytes, one configuration
        18, 1, 0x00, 0x03, 0x00, 0x00, 0x00, 9, lo, hi, plo, phi, 0x00, 0x01, 0, 0, 0, 1,
        // configuration 1, 44 bytes in all, one interface, bus powered
        9, 2, 44, 0, 1, 1, 0, 0x80, 0x32,
        // interface 0, vendor class, two endpoints
        9, 4, 0, 0, 2, 0xFF, 0x00, 0x00, 0,
        // bulk IN 0x81, 1024-byte packets, then its SuperSpeed companion
        7, 5, bulkInEndpoint, 0x02, 0x00, 0x04, 0, 6, 0x30, 0, 0, 0, 0,
        // bulk OUT 0x01, 1024-byte packets, then its SuperSpeed companion
        7, 5, bulkOutEndpoint, 0x02, 0x00, 0x04, 0, 6, 0x30, 0, 0, 0, 0,
    };
}

constexpr const char *deviceNode = "/dev/bus/usb/001/002";

} // namespace

// ---------------------------------------------------------------------------

struct EmulatedCamera::Impl {
    VirtualDevice device;
    UMockdevTestbed *testbed = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    HandlerState state;
    std::string sysPath;
    std::string root;
    std::string nodePath;
    // Our end of the FIFO that stands as the device node: one byte in it
    // means "nothing to reap" (the node does not poll writable).
    int fifo = -1;
    std::mutex fifoMutex;

    void addDevice()
    {
        gchar *path = umockdev_testbed_add_device(
            testbed, "usb", "usb1/1-1", nullptr,
            // sysfs attributes
            "idVendor", "04b4\n", "idProduct", "00f1\n", "busnum", "1\n", "devnum", "2\n", "speed", "5000\n",
            "bConfigurationValue", "1\n", nullptr,
            // udev properties
            "DEVNAME", deviceNode, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "002", nullptr);
        sysPath = path ? path : "";
        g_free(path);
        std::vector<uint8_t> bytes = descriptors();
        umockdev_testbed_set_attribute_binary(testbed, sysPath.c_str(), "descriptors", bytes.data(),
                                              static_cast<gint>(bytes.size()));
    }

    void makeNode()
    {
        const std::string dir = nodePath.substr(0, nodePath.rfind('/'));
        g_mkdir_with_parents(dir.c_str(), 0755);
        ::unlink(nodePath.c_str());
        if (mkfifo(nodePath.c_str(), 0666) != 0) {
            std::cerr << "virtual camera: cannot create " << nodePath << ": " << std::strerror(errno) << std::endl;
            return;
        }
        const int fd = ::open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // One page of pipe: a single byte then fills it as far as poll()
        // is concerned, so POLLOUT reports exactly "a URB can be reaped".
        fcntl(fd, F_SETPIPE_SZ, 4096);
        std::lock_guard<std::mutex> lock(fifoMutex);
        if (fifo >= 0)
            ::close(fifo);
        fifo = fd;
    }

    void setReady(bool ready)
    {
        std::lock_guard<std::mutex> lock(fifoMutex);
        if (fifo < 0)
            return;
        char byte = 0;
        if (ready) {
            while (::read(fifo, &byte, 1) == 1) {
            }
        } else {
            if (::write(fifo, &byte, 1) != 1) {
                // Already holds its byte.
            }
        }
    }
};

EmulatedCamera::EmulatedCamera() : impl(new Impl)
{
    Impl &d = *impl;
    d.testbed = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(d.testbed);
    d.root = root;
    g_free(root);
    d.nodePath = d.root + deviceNode;

    d.addDevice();
    d.makeNode();
    d.device.setReadyNotifier([this](bool ready) { impl->setReady(ready); });

    d.state.device = &d.device;
    d.handler = static_cast<UMockdevIoctlBase *>(g_object_new(vcamUsbHandlerType(), nullptr));
    reinterpret_cast<VcamUsbHandler *>(d.handler)->state = &d.state;
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(d.testbed, deviceNode, d.handler, &error)) {
        std::cerr << "virtual camera: cannot attach the USB handler: " << (error ? error->message : "?")
                  << std::endl;
        if (error)
            g_error_free(error);
    }
}

EmulatedCamera::~EmulatedCamera()
{
    Impl &d = *impl;
    umockdev_testbed_detach_ioctl(d.testbed, deviceNode, nullptr);
    d.device.setReadyNotifier(nullptr);
    g_object_unref(d.testbed);
    // The worker thread has stopped handling our node; the URB copies it
    // kept for us can go.
    d.state.forgetUrbs();
    g_object_unref(d.handler);
    if (d.fifo >= 0)
        ::close(d.fifo);
}

VirtualDevice &EmulatedCamera::device()
{
    return impl->device;
}

std::string EmulatedCamera::rootDir() const
{
    return impl->root;
}

void EmulatedCamera::setPresent(bool present)
{
    Impl &d = *impl;
    const bool isPresent = !d.sysPath.empty();
    if (present == isPresent)
        return;
    // The uevents tell a running libusb (its hotplug monitor) that the
    // device came or went, as the kernel would.
    if (!present) {
        umockdev_testbed_uevent(d.testbed, d.sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(d.testbed, d.sysPath.c_str());
        d.sysPath.clear();
    } else {
        d.addDevice();
        umockdev_testbed_uevent(d.testbed, d.sysPath.c_str(), "add");
        struct stat st;
        if (::stat(d.nodePath.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
            setNodeOpenable(true);
    }
}

void EmulatedCamera::setNodeOpenable(bool openable)
{
    Impl &d = *impl;
    if (openable) {
        ::rmdir(d.nodePath.c_str());
        d.makeNode();
        d.device.setReadyNotifier([this](bool ready) { impl->setReady(ready); });
    } else {
        // Deleting the node would let opens fall through to the real /dev;
        // a directory in its place makes open() fail.
        ::unlink(d.nodePath.c_str());
        ::mkdir(d.nodePath.c_str(), 0755);
    }
}

void EmulatedCamera::unplug()
{
    impl->device.unplug();
    setPresent(false);
}

void EmulatedCamera::plugIn()
{
    setPresent(true);
    impl->device.plugIn();
}

} // namespace virtualcamera
