// The libusb test double: loaded with LD_PRELOAD in front of the real
// libusb-1.0, it defines the calls the program makes and carries them to the
// virtual devices of the bus named by AXOLON_SIM_USB_BUS (VirtualUsbWire.h).
// Nothing passes through to the real library. See README.md for the record.
//
// Locks: gLock (contexts, devices, open handles and reference counts) covers
// one lookup, insert or remove and is never held while a connection's lock is
// taken or a socket waited on. Each connection of a handle has its own lock,
// held for one exchange, so an IN transfer on one thread never waits for an
// OUT transfer on another.
#include "VirtualUsbWire.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

struct libusb_context {
    int number;
    int refs;   // libusb_init(NULL) calls not yet matched by libusb_exit(NULL); 1 otherwise
    bool alive; // false after libusb_exit: the object stays so a late caller is told, not crashed
};

struct libusb_device {
    libusb_context *ctx;
    int refs;
    bool valid; // false once its context exited
    std::string path;
    std::string name; // the socket's file name, for the record
    ino_t inode;
    timespec changed;
    vusb::Description description;
    uint8_t port;
    uint8_t address;
};

namespace {

struct Connection {
    std::mutex lock;
    int fd = -1;
    uint32_t sequence = 0;
};

} // namespace

struct libusb_device_handle {
    libusb_device *device;
    Connection control; // everything but IN transfers
    Connection in;      // IN transfers only
    std::atomic<bool> gone{false};
    uint32_t claimed = 0; // one bit per interface, under control.lock
};

namespace {

std::mutex gLock;
// Every context ever made, the devices with references and the open handles:
// reachable from here, so a leak check reports only what the program leaked.
std::vector<libusb_context *> *gContexts = new std::vector<libusb_context *>;
std::vector<libusb_device *> *gDevices = new std::vector<libusb_device *>;
std::vector<libusb_device_handle *> *gHandles = new std::vector<libusb_device_handle *>;
libusb_context *gDefault = nullptr;
int gNextContext = 1;

// How long the double waits for a device to answer a request that is not a
// transfer (open, claim, release, clear halt, descriptors).
constexpr uint32_t kRequestTimeoutMs = 5000;
constexpr int kMaxInterfaces = 32;
constexpr uint8_t kSerialIndex = 1;
constexpr size_t kMaxOutChunk = vusb::kMaxDatagram - sizeof(vusb::Request);
constexpr uint64_t kVerdictGraceMs = 100;
constexpr size_t kMaxInChunk = vusb::kMaxDatagram - sizeof(vusb::Reply);

uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// One line to the record file, in one write, so processes sharing it never interleave.
__attribute__((format(printf, 1, 2))) void record(const char *format, ...) {
    const char *path = std::getenv(vusb::kRecordEnv);
    if (path == nullptr || *path == '\0')
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    n = std::min<int>(n, static_cast<int>(sizeof line) - 2);
    line[n++] = '\n';
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
}

libusb_context *resolveLocked(libusb_context *ctx) {
    if (ctx == nullptr)
        return gDefault;
    return ctx->alive ? ctx : nullptr;
}

int connectTo(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    while ((r = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Answer {
    int32_t status = vusb::kOk;
    uint32_t length = 0;
    std::vector<uint8_t> data;
};

// One request and its reply on `fd` (the caller holds the connection's lock).
// Waits until deadlineMs (UINT64_MAX: forever); on expiry the answer is
// TIMEOUT and the late reply is dropped by the next exchange, which waits for
// its own sequence number. kErrNoDevice once the device closed the connection.
Answer exchange(int fd, uint32_t *sequence, vusb::Request request, const uint8_t *payload, size_t payloadLength,
                uint64_t deadlineMs) {
    Answer answer;
    if (fd < 0) {
        answer.status = vusb::kErrNoDevice;
        return answer;
    }
    request.sequence = ++*sequence;
    iovec parts[2] = {{&request, sizeof request}, {const_cast<uint8_t *>(payload), payloadLength}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = payloadLength > 0 ? 2 : 1;
    ssize_t sent;
    while ((sent = sendmsg(fd, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0) {
        answer.status =
            (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? vusb::kErrNoDevice : vusb::kErrIo;
        return answer;
    }
    // One buffer per thread: zeroing a fresh one per transfer cost more than the transfer.
    thread_local std::vector<uint8_t> buffer(vusb::kMaxDatagram + 1);
    for (;;) {
        int wait = -1;
        if (deadlineMs != UINT64_MAX) {
            const uint64_t now = nowMs();
            if (now >= deadlineMs) {
                answer.status = vusb::kErrTimeout;
                return answer;
            }
            wait = static_cast<int>(std::min<uint64_t>(deadlineMs - now, INT_MAX));
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            answer.status = vusb::kErrIo;
            return answer;
        }
        if (ready == 0)
            continue; // the deadline check above ends it
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            answer.status = (n == 0 || errno == ECONNRESET) ? vusb::kErrNoDevice : vusb::kErrIo;
            return answer;
        }
        vusb::Reply reply;
        if (static_cast<size_t>(n) < sizeof reply)
            continue;
        std::memcpy(&reply, buffer.data(), sizeof reply);
        if (reply.sequence != request.sequence)
            continue; // the answer to a request that already timed out
        answer.status = reply.status;
        answer.length = reply.length;
        answer.data.assign(buffer.begin() + sizeof reply, buffer.begin() + n);
        return answer;
    }
}

// Describes the device behind a fresh connection, as a listing does.
bool describe(const std::string &path, vusb::Description *description) {
    const int fd = connectTo(path);
    if (fd < 0)
        return false;
    uint32_t sequence = 0;
    vusb::Request request{};
    request.op = vusb::kDescribe;
    const Answer a = exchange(fd, &sequence, request, nullptr, 0, nowMs() + kRequestTimeoutMs);
    close(fd);
    if (a.status != vusb::kOk || a.data.size() != sizeof *description)
        return false;
    std::memcpy(description, a.data.data(), sizeof *description);
    return true;
}

bool sameFile(const libusb_device *d, const struct stat &st) {
    return d->inode == st.st_ino && d->changed.tv_sec == st.st_ctim.tv_sec && d->changed.tv_nsec == st.st_ctim.tv_nsec;
}

// A handle learns that its device went: later calls answer NO_DEVICE at once.
int32_t noted(libusb_device_handle *h, int32_t status) {
    if (status == vusb::kErrNoDevice)
        h->gone = true;
    return status;
}

// Control-connection request of a handle that is not a transfer.
int32_t controlRequest(libusb_device_handle *h, uint8_t op, uint8_t endpoint, uint16_t value, Answer *out = nullptr) {
    if (h->gone)
        return vusb::kErrNoDevice;
    vusb::Request request{};
    request.op = op;
    request.endpoint = endpoint;
    request.value = value;
    Answer a = exchange(h->control.fd, &h->control.sequence, request, nullptr, 0, nowMs() + kRequestTimeoutMs);
    if (out != nullptr)
        *out = a;
    return noted(h, a.status);
}

const vusb::Description *endpointOwner(const libusb_device *d, uint8_t endpoint, uint16_t *maxPacket) {
    const vusb::Description &x = d->description;
    if (!x.interfacePresent || endpoint == 0)
        return nullptr;
    if (endpoint == x.inEndpoint) {
        *maxPacket = x.inMaxPacket;
        return &x;
    }
    if (endpoint == x.outEndpoint) {
        *maxPacket = x.outMaxPacket;
        return &x;
    }
    return nullptr;
}

// One configuration block in one allocation; the config is its first member,
// so libusb_free_config_descriptor frees the whole block from its pointer.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor altsetting;
    libusb_endpoint_descriptor endpoints[2];
};

int makeConfig(const libusb_device *dev, libusb_config_descriptor **config) {
    const vusb::Description &d = dev->description;
    if (d.configDescriptorError != 0)
        return d.configDescriptorError;
    auto *block = static_cast<ConfigBlock *>(std::calloc(1, sizeof(ConfigBlock)));
    if (block == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    libusb_interface_descriptor &alt = block->altsetting;
    alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
    alt.bDescriptorType = LIBUSB_DT_INTERFACE;
    alt.bInterfaceNumber = d.interfaceNumber;
    alt.bInterfaceClass = d.interfaceClass;
    alt.bInterfaceSubClass = d.interfaceSubClass;
    alt.bInterfaceProtocol = d.interfaceProtocol;
    alt.endpoint = block->endpoints;
    const struct {
        uint8_t address, attributes;
        uint16_t maxPacket;
    } eps[2] = {{d.inEndpoint, d.inAttributes, d.inMaxPacket}, {d.outEndpoint, d.outAttributes, d.outMaxPacket}};
    for (const auto &e : eps) {
        if (e.address == 0)
            continue;
        libusb_endpoint_descriptor &x = block->endpoints[alt.bNumEndpoints++];
        x.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        x.bDescriptorType = LIBUSB_DT_ENDPOINT;
        x.bEndpointAddress = e.address;
        x.bmAttributes = e.attributes;
        x.wMaxPacketSize = e.maxPacket;
        x.bInterval = (e.attributes & 3) == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 1 : 0;
    }
    if (alt.bNumEndpoints == 0)
        alt.endpoint = nullptr;
    block->interface.altsetting = &block->altsetting;
    block->interface.num_altsetting = 1;
    libusb_config_descriptor &c = block->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.bNumInterfaces = d.interfacePresent ? 1 : 0;
    c.wTotalLength = static_cast<uint16_t>(
        LIBUSB_DT_CONFIG_SIZE +
        (d.interfacePresent ? LIBUSB_DT_INTERFACE_SIZE + alt.bNumEndpoints * LIBUSB_DT_ENDPOINT_SIZE : 0));
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 50;
    c.interface = d.interfacePresent ? &block->interface : nullptr;
    *config = &block->config;
    return LIBUSB_SUCCESS;
}

int transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length, int *transferred,
             unsigned int timeoutMs) {
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    const char *direction = in ? "IN" : "OUT";
    if (transferred != nullptr)
        *transferred = 0;
    if (h == nullptr || length < 0 || (data == nullptr && length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    uint16_t maxPacket = 0;
    int status = LIBUSB_SUCCESS;
    int done = 0;
    if (h->gone) {
        status = LIBUSB_ERROR_NO_DEVICE;
    } else if (endpointOwner(h->device, endpoint, &maxPacket) == nullptr) {
        status = LIBUSB_ERROR_IO; // usbfs refuses a transfer to an endpoint the device does not have
    } else {
        const uint64_t deadline = timeoutMs == 0 ? UINT64_MAX : nowMs() + timeoutMs;
        // The device decides by the deadline whether it took the transfer; its answer may be
        // on its way when the deadline passes, so it is awaited a little longer.
        const uint64_t verdict = deadline == UINT64_MAX ? deadline : deadline + kVerdictGraceMs;
        Connection &c = in ? h->in : h->control;
        std::lock_guard<std::mutex> hold(c.lock);
        vusb::Request request{};
        request.endpoint = endpoint;
        request.timeoutMs = timeoutMs;
        request.deadlineMs = deadline == UINT64_MAX ? 0 : deadline;
        if (in) {
            request.op = vusb::kBulkIn;
            request.length = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(length), kMaxInChunk));
            const Answer a = exchange(c.fd, &c.sequence, request, nullptr, 0, verdict);
            status = noted(h, a.status);
            done = static_cast<int>(std::min<size_t>(a.data.size(), static_cast<size_t>(length)));
            if (done > 0)
                std::memcpy(data, a.data.data(), static_cast<size_t>(done));
        } else {
            request.op = vusb::kBulkOut;
            // Bigger than one datagram: the device sees it in pieces, the caller one transfer.
            do {
                const size_t piece = std::min<size_t>(static_cast<size_t>(length - done), kMaxOutChunk);
                request.length = static_cast<uint32_t>(piece);
                if (deadline != UINT64_MAX) {
                    const uint64_t now = nowMs();
                    request.timeoutMs = now >= deadline ? 1 : static_cast<uint32_t>(deadline - now);
                }
                const Answer a = exchange(c.fd, &c.sequence, request, data + done, piece, verdict);
                status = noted(h, a.status);
                done += static_cast<int>(std::min<uint32_t>(a.length, static_cast<uint32_t>(piece)));
                if (status != vusb::kOk || a.length < piece)
                    break;
            } while (done < length);
        }
    }
    if (transferred != nullptr)
        *transferred = done;
    record("%s %s %02X %d %d %d", direction, h->device->name.c_str(), endpoint, length, status, done);
    return status;
}

const char *const kStatusNames[] = {
    "LIBUSB_TRANSFER_ERROR", "LIBUSB_TRANSFER_TIMED_OUT", "LIBUSB_TRANSFER_CANCELLED",
    "LIBUSB_TRANSFER_STALL", "LIBUSB_TRANSFER_NO_DEVICE", "LIBUSB_TRANSFER_OVERFLOW",
};

} // namespace

int libusb_init(libusb_context **ctx) {
    std::lock_guard<std::mutex> hold(gLock);
    libusb_context *c = ctx == nullptr ? gDefault : nullptr;
    if (c != nullptr) {
        ++c->refs;
    } else {
        c = new libusb_context{gNextContext++, 1, true};
        gContexts->push_back(c);
        if (ctx == nullptr)
            gDefault = c;
        else
            *ctx = c;
    }
    record("INIT %d", c->number);
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context *ctx) {
    std::lock_guard<std::mutex> hold(gLock);
    libusb_context *c = resolveLocked(ctx);
    if (c == nullptr)
        return;
    record("EXIT %d", c->number);
    if (c == gDefault && --c->refs > 0)
        return;
    c->alive = false;
    if (c == gDefault)
        gDefault = nullptr;
    for (libusb_device *d : *gDevices)
        if (d->ctx == c)
            d->valid = false;
    // Handles left open: their calls answer NO_DEVICE from now on. shutdown
    // wakes a transfer waiting on them; the descriptors close with the handle.
    for (libusb_device_handle *h : *gHandles) {
        if (h->device->ctx != c)
            continue;
        h->gone = true;
        shutdown(h->control.fd, SHUT_RDWR);
        shutdown(h->in.fd, SHUT_RDWR);
    }
}

int libusb_set_option(libusb_context *, enum libusb_option option, ...) {
    return option < LIBUSB_OPTION_MAX ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;
}

ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    libusb_context *c;
    {
        std::lock_guard<std::mutex> hold(gLock);
        c = resolveLocked(ctx);
    }
    if (list == nullptr || c == nullptr) {
        // Contexts are never freed, so an exited one still has its number.
        record("LIST %d %d", c ? c->number : ctx ? ctx->number : 0, LIBUSB_ERROR_INVALID_PARAM);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    std::vector<std::string> names;
    const char *bus = std::getenv(vusb::kBusEnv);
    if (DIR *dir = bus != nullptr && *bus != '\0' ? opendir(bus) : nullptr) {
        while (const dirent *e = readdir(dir)) {
            const std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0)
                names.push_back(n);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<libusb_device *> found;
    for (const std::string &n : names) {
        const std::string path = std::string(bus) + "/" + n;
        struct stat st;
        vusb::Description d;
        // A socket nobody listens on (a device that was killed) is not a device.
        if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !describe(path, &d))
            continue;
        const uint8_t port = static_cast<uint8_t>(found.size() + 1);
        std::lock_guard<std::mutex> hold(gLock);
        if (!c->alive)
            break;
        // The same device, still plugged in, is the same object, as in libusb.
        auto same = std::find_if(gDevices->begin(), gDevices->end(), [&](const libusb_device *x) {
            return x->ctx == c && x->valid && x->path == path && sameFile(x, st) &&
                   std::memcmp(&x->description, &d, sizeof d) == 0;
        });
        libusb_device *dev;
        if (same != gDevices->end()) {
            dev = *same;
            ++dev->refs;
        } else {
            dev = new libusb_device{c,         1,          true, path, n,
                                    st.st_ino, st.st_ctim, d,    port, static_cast<uint8_t>(1 + st.st_ino % 127)};
            gDevices->push_back(dev);
        }
        found.push_back(dev);
    }
    auto **out = static_cast<libusb_device **>(std::calloc(found.size() + 1, sizeof(libusb_device *)));
    if (out == nullptr) {
        for (libusb_device *d : found)
            libusb_unref_device(d);
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(found.begin(), found.end(), out);
    *list = out;
    record("LIST %d %zu", c->number, found.size());
    return static_cast<ssize_t>(found.size());
}

void libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (list == nullptr)
        return;
    if (unref_devices)
        for (libusb_device **d = list; *d != nullptr; ++d)
            libusb_unref_device(*d);
    std::free(list);
}

libusb_device *libusb_ref_device(libusb_device *dev) {
    std::lock_guard<std::mutex> hold(gLock);
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device *dev) {
    if (dev == nullptr)
        return;
    std::lock_guard<std::mutex> hold(gLock);
    if (--dev->refs > 0)
        return;
    gDevices->erase(std::remove(gDevices->begin(), gDevices->end(), dev), gDevices->end());
    delete dev;
}

int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
    const vusb::Description &d = dev->description;
    if (d.deviceDescriptorError != 0)
        return d.deviceDescriptorError;
    *desc = {};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = LIBUSB_CLASS_PER_INTERFACE;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = d.vendorId;
    desc->idProduct = d.productId;
    desc->bcdDevice = d.bcdDevice;
    desc->iSerialNumber = d.serialString[0] != '\0' ? kSerialIndex : 0;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number(libusb_device *) { return 1; }

uint8_t libusb_get_device_address(libusb_device *dev) { return dev->address; }

uint8_t libusb_get_port_number(libusb_device *dev) { return dev->port; }

int libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index, struct libusb_config_descriptor **config) {
    if (dev == nullptr || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (config_index >= 1)
        return LIBUSB_ERROR_NOT_FOUND;
    return makeConfig(dev, config);
}

int libusb_get_active_config_descriptor(libusb_device *dev, struct libusb_config_descriptor **config) {
    if (dev == nullptr || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    return makeConfig(dev, config);
}

void libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
    std::free(config); // the start of its ConfigBlock
}

int libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint) {
    if (dev->description.configDescriptorError != 0)
        return LIBUSB_ERROR_OTHER;
    uint16_t maxPacket = 0;
    return endpointOwner(dev, endpoint, &maxPacket) != nullptr ? static_cast<int>(maxPacket)
                                                               : static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
}

int libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
    if (dev == nullptr || dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    int status = LIBUSB_SUCCESS;
    struct stat st;
    bool valid;
    {
        std::lock_guard<std::mutex> hold(gLock);
        valid = dev->valid;
    }
    // A device that was unplugged is gone even when one came back at its path.
    if (!valid || stat(dev->path.c_str(), &st) != 0 || !sameFile(dev, st))
        status = LIBUSB_ERROR_NO_DEVICE;
    auto *h = new libusb_device_handle;
    h->device = dev;
    for (Connection *c : {&h->control, &h->in}) {
        if (status != LIBUSB_SUCCESS)
            break;
        c->fd = connectTo(dev->path);
        if (c->fd < 0) {
            status = LIBUSB_ERROR_NO_DEVICE;
            break;
        }
        vusb::Request request{};
        request.op = vusb::kOpen;
        status = exchange(c->fd, &c->sequence, request, nullptr, 0, nowMs() + kRequestTimeoutMs).status;
    }
    if (status == LIBUSB_SUCCESS) {
        std::lock_guard<std::mutex> hold(gLock);
        if (dev->valid) {
            ++dev->refs;
            gHandles->push_back(h);
        } else {
            status = LIBUSB_ERROR_NO_DEVICE; // its context exited meanwhile
        }
    }
    record("OPEN %s %d", dev->name.c_str(), status);
    if (status != LIBUSB_SUCCESS) {
        for (Connection *c : {&h->control, &h->in})
            if (c->fd >= 0)
                close(c->fd);
        delete h;
        return status;
    }
    *dev_handle = h;
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle *dev_handle) {
    if (dev_handle == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(gLock);
        gHandles->erase(std::remove(gHandles->begin(), gHandles->end(), dev_handle), gHandles->end());
    }
    // A transfer still waiting on another thread wakes up with NO_DEVICE
    // before the descriptors go, so their numbers are never reused under it.
    dev_handle->gone = true;
    for (Connection *c : {&dev_handle->control, &dev_handle->in}) {
        shutdown(c->fd, SHUT_RDWR);
        std::lock_guard<std::mutex> hold(c->lock);
        close(c->fd);
        c->fd = -1;
    }
    record("CLOSE %s", dev_handle->device->name.c_str());
    libusb_unref_device(dev_handle->device);
    delete dev_handle;
}

libusb_device *libusb_get_device(libusb_device_handle *dev_handle) { return dev_handle->device; }

int libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle, uint8_t desc_index, unsigned char *data,
                                       int length) {
    if (dev_handle == nullptr || data == nullptr || length <= 0 || desc_index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    Answer a;
    int32_t status;
    {
        std::lock_guard<std::mutex> hold(dev_handle->control.lock);
        status = controlRequest(dev_handle, vusb::kDescribe, 0, 0, &a);
    }
    if (status != vusb::kOk)
        return status;
    vusb::Description d;
    if (a.data.size() != sizeof d)
        return LIBUSB_ERROR_IO;
    std::memcpy(&d, a.data.data(), sizeof d);
    d.serialString[sizeof d.serialString - 1] = '\0';
    if (desc_index != kSerialIndex || d.serialString[0] == '\0')
        return LIBUSB_ERROR_PIPE; // the device stalls a request for a string it does not have
    int n = 0;
    for (const char *s = d.serialString; *s != '\0' && n < length - 1; ++s)
        data[n++] = static_cast<unsigned char>(*s) < 0x80 ? static_cast<unsigned char>(*s) : '?';
    data[n] = 0;
    return n;
}

int libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
    if (dev_handle == nullptr || interface_number < 0 || interface_number >= kMaxInterfaces)
        return LIBUSB_ERROR_INVALID_PARAM;
    int32_t status;
    {
        std::lock_guard<std::mutex> hold(dev_handle->control.lock);
        const uint32_t bit = 1u << interface_number;
        if (dev_handle->gone)
            status = LIBUSB_ERROR_NO_DEVICE;
        else if (dev_handle->claimed & bit)
            status = LIBUSB_SUCCESS; // claiming again is allowed and does nothing
        else
            status = controlRequest(dev_handle, vusb::kClaim, 0, static_cast<uint16_t>(interface_number));
        if (status == LIBUSB_SUCCESS)
            dev_handle->claimed |= bit;
    }
    record("CLAIM %s %d %d", dev_handle->device->name.c_str(), interface_number, status);
    return status;
}

int libusb_release_interface(libusb_device_handle *dev_handle, int interface_number) {
    if (dev_handle == nullptr || interface_number < 0 || interface_number >= kMaxInterfaces)
        return LIBUSB_ERROR_INVALID_PARAM;
    int32_t status;
    {
        std::lock_guard<std::mutex> hold(dev_handle->control.lock);
        const uint32_t bit = 1u << interface_number;
        if (dev_handle->gone)
            status = LIBUSB_ERROR_NO_DEVICE;
        else if (!(dev_handle->claimed & bit))
            status = LIBUSB_ERROR_NOT_FOUND;
        else
            status = controlRequest(dev_handle, vusb::kRelease, 0, static_cast<uint16_t>(interface_number));
        if (status == LIBUSB_SUCCESS)
            dev_handle->claimed &= ~bit;
    }
    record("RELEASE %s %d %d", dev_handle->device->name.c_str(), interface_number, status);
    return status;
}

int libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint, unsigned char *data, int length,
                         int *actual_length, unsigned int timeout) {
    return transfer(dev_handle, endpoint, data, length, actual_length, timeout);
}

int libusb_interrupt_transfer(libusb_device_handle *dev_handle, unsigned char endpoint, unsigned char *data, int length,
                              int *actual_length, unsigned int timeout) {
    return transfer(dev_handle, endpoint, data, length, actual_length, timeout);
}

int libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint) {
    if (dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    int32_t status;
    {
        std::lock_guard<std::mutex> hold(dev_handle->control.lock);
        status = controlRequest(dev_handle, vusb::kClearHalt, endpoint, 0);
    }
    record("CLEAR_HALT %s %02X %d", dev_handle->device->name.c_str(), endpoint, status);
    return status;
}

int libusb_kernel_driver_active(libusb_device_handle *dev_handle, int interface_number) {
    if (dev_handle == nullptr || interface_number < 0 || interface_number >= kMaxInterfaces)
        return LIBUSB_ERROR_INVALID_PARAM;
    return dev_handle->gone ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle *dev_handle, int) {
    return dev_handle == nullptr ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_SUCCESS;
}

const char *libusb_error_name(int errcode) {
    switch (errcode) {
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default:
        break;
    }
    // The transfer status codes share the call with the errors.
    if (errcode >= LIBUSB_TRANSFER_ERROR && errcode <= LIBUSB_TRANSFER_OVERFLOW)
        return kStatusNames[errcode - LIBUSB_TRANSFER_ERROR];
    return "**UNKNOWN**";
}

const char *libusb_strerror(int errcode) {
    switch (errcode) {
    case LIBUSB_SUCCESS:
        return "Success";
    case LIBUSB_ERROR_IO:
        return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
        return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
        return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
        return "Entity not found";
    case LIBUSB_ERROR_BUSY:
        return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
        return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
        return "Overflow";
    case LIBUSB_ERROR_PIPE:
        return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
        return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
        return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "Operation not supported or unimplemented on this platform";
    default:
        return "Other error"; // what the library answers for any code it does not know
    }
}
