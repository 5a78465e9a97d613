// libsim_hid_double.so: a hidapi test double. Loaded with LD_PRELOAD in front of the real
// library, it defines the hidapi calls the program makes and carries them to virtual HID
// devices over Unix sockets (HidWire.h); nothing reaches the real hidapi or a hidraw node.
// The bus is a directory named by AXOLON_SIM_HID_BUS: every *.sock in it is one device, in
// name order. Unset or empty: no devices.
#include "HidWire.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/un.h>
#include <vector>

// Per-handle state: the connected socket, the text hid_error returns for this handle, and the flag
// hid_read uses to choose a timeout of 0 or -1.
struct hid_device_ {
    int fd = -1;
    std::wstring error;
    bool nonblocking = false;
};

namespace {

std::mutex gLock; // guards gError only; a device handle is its caller's
std::wstring gError = L"Success";

void setGlobalError(const wchar_t *text) {
    std::lock_guard<std::mutex> hold(gLock);
    gError = text;
}

// Rescans the directory on every call, so sockets added or removed between calls are seen. Only
// names longer than ".sock" that end with it count. Sorting the full paths gives the device order.
// A missing directory gives no devices.
std::vector<std::string> busSockets() {
    std::vector<std::string> paths;
    const char *bus = std::getenv("AXOLON_SIM_HID_BUS");
    if (bus == nullptr || *bus == '\0')
        return paths;
    DIR *dir = ::opendir(bus);
    if (dir == nullptr)
        return paths;
    while (dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0)
            paths.push_back(std::string(bus) + "/" + name);
    }
    ::closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
}

int connectTo(const std::string &path) {
    sockaddr_un address{};
    // sun_path must hold the path and its terminator, so a path that does not fit gives -1 instead
    // of being cut short.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Description {
    unsigned short vendor = 0;
    unsigned short product = 0;
    std::wstring serial;
};

// Sends an empty info request and expects a kInfo reply of at least 4 bytes: vendor in bytes 0-1
// and product in bytes 2-3, both little-endian, then the serial. Each serial byte becomes one
// wchar_t. For example 34 12 78 56 'A' gives vendor 0x1234, product 0x5678 and serial L"A".
bool describe(int fd, Description &d) {
    if (!hidwire::sendMessage(fd, hidwire::kInfoRequest, nullptr, 0))
        return false;
    hidwire::Type type{};
    std::vector<uint8_t> payload;
    if (!hidwire::readMessage(fd, type, payload) || type != hidwire::kInfo || payload.size() < 4)
        return false;
    d.vendor = static_cast<unsigned short>(payload[0] | payload[1] << 8);
    d.product = static_cast<unsigned short>(payload[2] | payload[3] << 8);
    d.serial.assign(payload.begin() + 4, payload.end());
    return true;
}

wchar_t *wideCopy(const std::wstring &text) {
    // calloc zero-fills the buffer, so the terminator is already there. The copy is released with
    // free in hid_free_enumeration, and a failed allocation gives null.
    auto *copy = static_cast<wchar_t *>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    if (copy != nullptr)
        std::wmemcpy(copy, text.c_str(), text.size());
    return copy;
}

} // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return 0; }
int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

// Connects to each socket, asks it to describe itself, then closes it. A vendor or product of 0
// matches anything. `next` points at the last link, so entries stay in bus order. If an allocation
// fails, the list built so far is returned.
struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    hid_device_info *first = nullptr, **next = &first;
    for (const std::string &path : busSockets()) {
        const int fd = connectTo(path);
        if (fd < 0)
            continue;
        Description d;
        const bool ok = describe(fd, d);
        ::close(fd);
        if (!ok || (vendor_id != 0 && vendor_id != d.vendor) || (product_id != 0 && product_id != d.product))
            continue;
        auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
        if (info == nullptr)
            break;
        info->path = strdup(path.c_str());
        info->vendor_id = d.vendor;
        info->product_id = d.product;
        info->serial_number = wideCopy(d.serial);
        info->manufacturer_string = wideCopy(L"");
        info->product_string = wideCopy(L"");
        info->interface_number = -1;
        info->bus_type = HID_API_BUS_USB;
        *next = info;
        next = &info->next;
    }
    if (first == nullptr)
        setGlobalError(L"No HID devices found in the system.");
    return first;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info *devs) {
    while (devs != nullptr) {
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

// Opens any socket that accepts a connection; no description is exchanged here.
HID_API_EXPORT hid_device *HID_API_CALL hid_open_path(const char *path) {
    const int fd = path != nullptr ? connectTo(path) : -1;
    if (fd < 0) {
        setGlobalError(L"Failed to open a device with the given path");
        return nullptr;
    }
    auto *device = new hid_device_;
    device->fd = fd;
    device->error = L"Success";
    return device;
}

// Matching is exact, with no 0 wildcard. A null serial matches any device. The first match in name
// order wins, and the socket used to describe it becomes the handle; sockets that do not match are
// closed.
HID_API_EXPORT hid_device *HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t *serial_number) {
    for (const std::string &path : busSockets()) {
        const int fd = connectTo(path);
        if (fd < 0)
            continue;
        Description d;
        if (describe(fd, d) && d.vendor == vendor_id && d.product == product_id &&
            (serial_number == nullptr || d.serial == serial_number)) {
            auto *device = new hid_device_;
            device->fd = fd;
            device->error = L"Success";
            return device;
        }
        ::close(fd);
    }
    setGlobalError(L"No HID device with the requested vendor and product id");
    return nullptr;
}

// The whole report, report id included, travels as one kOutput message. Success returns the full
// length.
int HID_API_EXPORT HID_API_CALL hid_write(hid_device *dev, const unsigned char *data, size_t length) {
    if (dev == nullptr || data == nullptr || length == 0)
        return -1;
    if (!hidwire::sendMessage(dev->fd, hidwire::kOutput, data, length)) {
        dev->error = L"Device disconnected";
        return -1;
    }
    dev->error = L"Success";
    return static_cast<int>(length);
}

// A negative timeout makes poll wait indefinitely, and 0 checks once. Once data is ready,
// readMessage blocks for the whole message. A report longer than `length` is cut to fit and the
// rest is lost. Any message other than an input report counts as a disconnect.
int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device *dev, unsigned char *data, size_t length,
                                                 int milliseconds) {
    if (dev == nullptr || data == nullptr)
        return -1;
    pollfd p{dev->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, milliseconds);
    if (ready < 0) {
        dev->error = L"poll failed";
        return -1;
    }
    if (ready == 0)
        return 0;
    hidwire::Type type{};
    std::vector<uint8_t> payload;
    // Only input reports travel this way once the device is open.
    if (!hidwire::readMessage(dev->fd, type, payload) || type != hidwire::kInput) {
        dev->error = L"Device disconnected";
        return -1;
    }
    const size_t n = std::min(length, payload.size());
    std::memcpy(data, payload.data(), n);
    dev->error = L"Success";
    return static_cast<int>(n);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device *dev, unsigned char *data, size_t length) {
    // A nonblocking handle polls once; otherwise the read waits until a report arrives.
    return hid_read_timeout(dev, data, length, dev != nullptr && dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device *dev, int nonblock) {
    if (dev == nullptr)
        return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device *dev) {
    if (dev == nullptr)
        return;
    ::close(dev->fd);
    delete dev;
}

// A handle reports its own last error. With no handle, the shared message is returned while the
// lock is held.
HID_API_EXPORT const wchar_t *HID_API_CALL hid_error(hid_device *dev) {
    if (dev != nullptr)
        return dev->error.c_str();
    std::lock_guard<std::mutex> hold(gLock);
    return gError.c_str();
}

} // extern "C"
