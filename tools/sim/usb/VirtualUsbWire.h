#pragma once
// The virtual USB bus between the libusb test double (loaded into the program
// under test with LD_PRELOAD) and the virtual devices that serve it.
//
// A bus is a directory, named to the double by the environment variable
// AXOLON_SIM_USB_BUS. Every virtual device listens on one Unix socket of type
// SOCK_SEQPACKET in that directory, named "*.sock"; the double lists the
// sockets in name order, so a test orders the bus by naming them. A device that
// is unplugged removes its socket and closes every connection to it; one that
// comes back makes the socket again.
//
// Each message is one datagram: a Request from the double, answered by exactly
// one Reply carrying the same sequence number. The double enforces every
// transfer's time-out itself, so a device that never answers cannot hang the
// program; it then drops replies whose sequence number it no longer waits for.
//
// One libusb device handle holds two connections: the first carries
// everything but IN transfers (claims are per connection), the second only IN
// transfers, so the link's reading thread can wait in an IN transfer while its
// writing thread sends. A device may serve any number of connections at once;
// closing a connection releases its claim.
#include <cstdint>

namespace vusb {

// Name of the environment variables the double reads.
constexpr const char *kBusEnv = "AXOLON_SIM_USB_BUS";
// When set, the double appends one line per libusb call of interest to this
// file (see the double's README for the line formats).
constexpr const char *kRecordEnv = "AXOLON_SIM_USB_RECORD";

// libusb's error codes, as the double hands them to the program.
enum Status : int32_t {
    kOk = 0,
    kErrIo = -1,
    kErrInvalidParam = -2,
    kErrAccess = -3,
    kErrNoDevice = -4,
    kErrNotFound = -5,
    kErrBusy = -6,
    kErrTimeout = -7,
    kErrOverflow = -8,
    kErrPipe = -9,
    kErrOther = -99,
};

enum Op : uint8_t {
    kDescribe = 1,  // reply: Description
    kOpen = 2,      // a handle opens this connection; reply status (e.g. kErrAccess)
    kClaim = 3,     // `value` = interface number; reply status
    kRelease = 4,   // `value` = interface number; reply status
    kBulkOut = 5,   // `endpoint`, `timeoutMs`, data follows; reply status, `length` = bytes taken
    kBulkIn = 6,    // `endpoint`, `length` = most bytes wanted, `timeoutMs`; reply status and data
    kClearHalt = 7, // `endpoint`; reply status
};

#pragma pack(push, 1)
struct Request {
    uint32_t sequence;
    uint8_t op;
    uint8_t endpoint;
    uint16_t value;
    uint32_t length;
    uint32_t timeoutMs;
    // kBulkOut, kBulkIn: when the host gives up, on the steady clock in ms (0: never). A
    // transfer the device meets after it is refused untouched, as a cancelled one would be:
    // a device process scheduled late must not take or give bytes the host counts as lost.
    uint64_t deadlineMs;
    // kBulkOut: `length` data bytes follow in the same datagram.
};

struct Reply {
    uint32_t sequence;
    int32_t status;  // Status
    uint32_t length; // bytes transferred; for kBulkIn and kDescribe that many bytes follow
};

// What kDescribe answers: one configuration (value 1) with one interface
// (number `interfaceNumber`, one alternate setting) holding at most one IN and
// one OUT endpoint.
struct Description {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t bcdDevice;
    uint8_t interfacePresent; // 0: the configuration has no interface at all
    uint8_t interfaceNumber;
    uint8_t interfaceClass; // 0xFF for an Axolon device
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
    uint8_t inEndpoint;   // address with bit 7 set; 0: none
    uint8_t inAttributes; // bmAttributes: 2 bulk, 3 interrupt
    uint16_t inMaxPacket;
    uint8_t outEndpoint; // 0: none
    uint8_t outAttributes;
    uint16_t outMaxPacket;
    int32_t deviceDescriptorError; // libusb_get_device_descriptor fails with it when not 0
    int32_t configDescriptorError; // libusb_get_config_descriptor fails with it when not 0
    char serialString[64];         // the serial-number string descriptor, ASCII, zero-terminated
};
#pragma pack(pop)

constexpr uint32_t kMaxDatagram = 16 * 1024;

} // namespace vusb
