// Listing the virtual bus through the double: devices in name order, their
// device and configuration descriptors and serial strings exactly as the
// device was configured, foreign and malformed ones included.
#include "UsbLab.h"
#include "VirtualUsbWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace usblab;

namespace {

// Lets Config free its descriptor through libusb_free_config_descriptor.
struct ConfigOwner {
    void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};
using Config = std::unique_ptr<libusb_config_descriptor, ConfigOwner>;

// Always asks for configuration index 0. It returns null on failure, and the status is written
// only when a pointer is given.
Config config(libusb_device *d, int *status = nullptr) {
    libusb_config_descriptor *c = nullptr;
    const int r = libusb_get_config_descriptor(d, 0, &c);
    if (status != nullptr)
        *status = r;
    return Config(r == LIBUSB_SUCCESS ? c : nullptr);
}

struct Endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
    // Compares all three fields, so endpoint vectors can be checked with EXPECT_EQ. The operator<<
    // below prints address and attributes in hex for failure messages.
    bool operator==(const Endpoint &o) const {
        return address == o.address && attributes == o.attributes && maxPacket == o.maxPacket;
    }
};

std::ostream &operator<<(std::ostream &os, const Endpoint &e) {
    return os << "{" << std::hex << int(e.address) << " attr " << int(e.attributes) << std::dec << " max "
              << e.maxPacket << "}";
}

// Copies endpoints in descriptor order. When bNumEndpoints is 0 the result is empty.
std::vector<Endpoint> endpoints(const libusb_interface_descriptor &alt) {
    std::vector<Endpoint> out;
    for (int i = 0; i < alt.bNumEndpoints; ++i)
        out.push_back({alt.endpoint[i].bEndpointAddress, alt.endpoint[i].bmAttributes, alt.endpoint[i].wMaxPacketSize});
    return out;
}

} // namespace

// The devices start in the order c, a, b, yet they are expected in the list as a, b, c.
TEST_F(UsbLab, ListsDevicesInNameOrderWithTheirIdentity) {
    // Started out of order: the bus orders by socket name, not by arrival.
    auto c = device("c", {"--serial", "0000000C", "--model", "0x11", "--usb-interrupt", "--usb-in-max", "512",
                          "--usb-out-max", "512"});
    auto a = device("a", {"--serial", "0000000A"});
    auto b = device("b", {"--serial", "0000000B", "--usb-vendor", "1234", "--usb-product", "8001"});
    ASSERT_TRUE(a->ready() && b->ready() && c->ready());
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 3);
    const struct {
        uint16_t vendor, product;
        const char *serial;
    } expected[3] = {{0x24FF, 0x000D, "0000000A"}, {0x1234, 0x8001, "0000000B"}, {0x24FF, 0x0011, "0000000C"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].serial);
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), LIBUSB_SUCCESS);
        EXPECT_EQ(d.idVendor, expected[i].vendor);
        EXPECT_EQ(d.idProduct, expected[i].product);
        EXPECT_EQ(d.bNumConfigurations, 1);
        EXPECT_NE(d.iSerialNumber, 0);
        // Port numbers count from 1 in list order.
        EXPECT_EQ(libusb_get_port_number(list[i]), i + 1);
        libusb_device_handle *h = nullptr;
        ASSERT_EQ(libusb_open(list[i], &h), LIBUSB_SUCCESS);
        EXPECT_EQ(serialString(h), expected[i].serial);
        // A handle's device is the very object taken from the list.
        EXPECT_EQ(libusb_get_device(h), list[i]);
        libusb_close(h);
    }
    // The same devices, still plugged in, are the same objects in the next list.
    DeviceList again(ctx_);
    ASSERT_EQ(again.count(), 3);
    EXPECT_EQ(again[2], list[2]);
    // c was started with a 512-byte IN maximum, while a keeps the 64-byte default. Endpoint 0x83
    // exists on neither.
    EXPECT_EQ(libusb_get_max_packet_size(list[2], 0x81), 512);
    EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x02), 64);
    EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x83), LIBUSB_ERROR_NOT_FOUND);
}

namespace {

struct IdentityCase {
    const char *name;
    std::vector<std::string> args;
    uint16_t vendor;
    uint16_t product;
    std::string serial;
};

// Makes gtest show only the case name, not its whole argument list.
void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

// What the program must tell apart, shown to it exactly as configured.
const IdentityCase kIdentities[] = {
    {"DefaultsFromTheDeviceIdentity", {"--serial", "ABCD", "--model", "0x11"}, 0x24FF, 0x0011, "0000ABCD"},
    {"ForeignVendor", {"--usb-vendor", "1234"}, 0x1234, 0x000D, "40F5849A"},
    {"ProductWithTheTopBitSet", {"--usb-product", "8001"}, 0x24FF, 0x8001, "40F5849A"},
    {"SevenCharacterSerial", {"--usb-serial-string", "0ABCDEF"}, 0x24FF, 0x000D, "0ABCDEF"},
    {"NineCharacterSerial", {"--usb-serial-string", "00ABCDEF1"}, 0x24FF, 0x000D, "00ABCDEF1"},
    {"LowerCaseSerial", {"--usb-serial-string", "0000abcd"}, 0x24FF, 0x000D, "0000abcd"},
};

class UsbIdentity : public UsbLab, public ::testing::WithParamInterface<IdentityCase> {};

} // namespace

TEST_P(UsbIdentity, ShowsAsConfigured) {
    auto sim = device("a", GetParam().args);
    ASSERT_TRUE(sim->ready());
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 1);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_SUCCESS);
    EXPECT_EQ(d.idVendor, GetParam().vendor);
    EXPECT_EQ(d.idProduct, GetParam().product);
    Handle h = openOnly();
    ASSERT_TRUE(h);
    EXPECT_EQ(serialString(h.get()), GetParam().serial);
}

// The empty prefix plus the name generator give test names like
// UsbIdentity.ShowsAsConfigured/ForeignVendor.
INSTANTIATE_TEST_SUITE_P(, UsbIdentity, ::testing::ValuesIn(kIdentities),
                         [](const auto &p) { return std::string(p.param.name); });

namespace {

struct ShapeCase {
    const char *name;
    std::vector<std::string> args;
    int interfaces;
    uint8_t interfaceClass;
    std::vector<Endpoint> endpoints;
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

// The attribute values follow the USB transfer-type field: 2 is bulk and 3 is interrupt. The
// NoInterface case leaves class and endpoints unused, because the test returns early for it.
const ShapeCase kShapes[] = {
    {"BulkPair", {}, 1, 0xFF, {{0x81, 2, 64}, {0x02, 2, 64}}},
    {"InterruptPair512",
     {"--usb-interrupt", "--usb-in-max", "512", "--usb-out-max", "512"},
     1,
     0xFF,
     {{0x81, 3, 512}, {0x02, 3, 512}}},
    {"NoInterface", {"--usb-no-interface"}, 0, 0, {}},
    {"NoInEndpoint", {"--usb-no-in"}, 1, 0xFF, {{0x02, 2, 64}}},
    {"NoOutEndpoint", {"--usb-no-out", "--usb-in-max", "32"}, 1, 0xFF, {{0x81, 2, 32}}},
    {"NotVendorSpecific", {"--usb-class", "08"}, 1, 0x08, {{0x81, 2, 64}, {0x02, 2, 64}}},
};

class UsbShape : public UsbLab, public ::testing::WithParamInterface<ShapeCase> {};

} // namespace

TEST_P(UsbShape, ConfigurationDescriptorAsConfigured) {
    auto sim = device("a", GetParam().args);
    ASSERT_TRUE(sim->ready());
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 1);
    Config c = config(list[0]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bConfigurationValue, 1);
    ASSERT_EQ(c->bNumInterfaces, GetParam().interfaces);
    // With no interface there is no endpoint 0x81, so even the max-packet lookup reports
    // LIBUSB_ERROR_NOT_FOUND.
    if (GetParam().interfaces == 0) {
        EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x81), LIBUSB_ERROR_NOT_FOUND);
        return;
    }
    ASSERT_EQ(c->interface[0].num_altsetting, 1);
    const libusb_interface_descriptor &alt = c->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceNumber, 0);
    EXPECT_EQ(alt.bInterfaceClass, GetParam().interfaceClass);
    // These two values are the same in every case, whatever the arguments.
    EXPECT_EQ(alt.bInterfaceSubClass, 0x88);
    EXPECT_EQ(alt.bInterfaceProtocol, 0x10);
    EXPECT_EQ(endpoints(alt), GetParam().endpoints);
    // The length is a 9-byte configuration, a 9-byte interface and 7 bytes per endpoint. For
    // example, BulkPair gives 9 + 9 + 14 = 32.
    EXPECT_EQ(c->wTotalLength, 9 + 9 + 7 * alt.bNumEndpoints);
    // The active configuration is the same one.
    libusb_config_descriptor *active = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &active), LIBUSB_SUCCESS);
    EXPECT_EQ(endpoints(active->interface[0].altsetting[0]), GetParam().endpoints);
    // active is not held in a Config, so it is freed by hand.
    libusb_free_config_descriptor(active);
    for (const Endpoint &e : GetParam().endpoints)
        EXPECT_EQ(libusb_get_max_packet_size(list[0], e.address), e.maxPacket);
}

INSTANTIATE_TEST_SUITE_P(, UsbShape, ::testing::ValuesIn(kShapes),
                         [](const auto &p) { return std::string(p.param.name); });

// An unreadable configuration makes both config calls fail with LIBUSB_ERROR_IO. The max-packet
// lookup gives LIBUSB_ERROR_OTHER instead, and the device descriptor is unaffected.
TEST_F(UsbLab, ConfigurationThatCannotBeReadFailsEveryWayItIsAskedFor) {
    auto sim = device("a", {"--usb-descriptor-error"});
    ASSERT_TRUE(sim->ready());
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 1);
    int status = 0;
    EXPECT_FALSE(config(list[0], &status));
    EXPECT_EQ(status, LIBUSB_ERROR_IO);
    libusb_config_descriptor *active = nullptr;
    EXPECT_EQ(libusb_get_active_config_descriptor(list[0], &active), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x81), LIBUSB_ERROR_OTHER);
    libusb_device_descriptor d{};
    EXPECT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_SUCCESS) << "only the configuration fails";
}

TEST_F(UsbLab, DeviceDescriptorThatCannotBeRead) {
    auto sim = device("a", {"--usb-device-descriptor-error"});
    ASSERT_TRUE(sim->ready());
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 1);
    libusb_device_descriptor d{};
    EXPECT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_ERROR_IO);
}

TEST_F(UsbLab, OnlyConfigurationZeroExists) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 1);
    libusb_config_descriptor *c = nullptr;
    // Index 1 is not found, because the device has a single configuration.
    EXPECT_EQ(libusb_get_config_descriptor(list[0], 1, &c), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(UsbLab, SerialStringReadsLikeLibusb) {
    auto sim = device("a", {"--serial", "0000ABCD"});
    ASSERT_TRUE(sim->ready());
    Handle h = openOnly();
    ASSERT_TRUE(h);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h.get()), &d), LIBUSB_SUCCESS);
    unsigned char text[16];
    std::memset(text, 'x', sizeof text);
    // Cut to the buffer less one byte, and terminated.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h.get(), d.iSerialNumber, text, 5), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text)), "0000");
    EXPECT_EQ(text[5], 'x');
    // A 9-byte buffer holds all eight characters and the terminator.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h.get(), d.iSerialNumber, text, 9), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text)), "0000ABCD");
    // String index 0 is refused as a parameter. The index after the serial's answers as a stalled
    // pipe.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h.get(), 0, text, sizeof text), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h.get(), static_cast<uint8_t>(d.iSerialNumber + 1), text, sizeof text),
              LIBUSB_ERROR_PIPE);
}

TEST_F(UsbLab, ADeviceWithoutSerialStringHasNoSerialIndex) {
    // An empty serial string leaves the descriptor with serial index 0.
    auto sim = device("a", {"--usb-serial-string", ""});
    ASSERT_TRUE(sim->ready());
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 1);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_SUCCESS);
    EXPECT_EQ(d.iSerialNumber, 0);
}

// A bus with no devices and a missing bus variable both list zero, and each listing is still
// recorded as "LIST <n> 0".
TEST_F(UsbLab, EmptyOrMissingBusListsNothing) {
    DeviceList empty(ctx_);
    EXPECT_EQ(empty.count(), 0);
    unsetenv(vusb::kBusEnv);
    DeviceList none(ctx_);
    EXPECT_EQ(none.count(), 0);
    EXPECT_EQ(recordOf("LIST "), (std::vector<std::string>{"LIST " + std::to_string(contextNumber()) + " 0",
                                                           "LIST " + std::to_string(contextNumber()) + " 0"}));
}

// A device killed without cleaning up leaves its socket; nobody listens there.
TEST_F(UsbLab, SocketNobodyListensOnIsNotADeviceAndIsReplacedByTheNextDevice) {
    // Binds a socket at the device's path and closes it without listening. That leaves a file
    // where a device would be, with nothing behind it.
    const std::string path = bus_.socketPath("a");
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(stale);
    {
        DeviceList list(ctx_);
        // The stale socket is skipped rather than listed.
        EXPECT_EQ(list.count(), 0);
    }
    // A device of the same name takes over the path and is listed.
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    DeviceList list(ctx_);
    EXPECT_EQ(list.count(), 1);
}
