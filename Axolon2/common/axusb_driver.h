#pragma once
// The USB driver layer: one device reached through libusb (a vendor-specific
// interface with a bulk or interrupt IN and OUT endpoint) or through the
// kernel driver's device node "/dev/axolon.%08X". The USB stream owns one
// driver record; discovery shares the process-wide libusb context and the
// identification test.
//
// Threads: the link's reading thread calls axusb_get_from_device while its
// writing thread calls axusb_write_to_device on the same record. The receive
// buffer belongs to the reading side; `state` and `errorCount` are shared and
// atomic. The libusb context is made and ended only under its own mutex.
#include "aError.h"
#include "discover.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

constexpr uint16_t axusbVENDOR_ID = 0x24FF;
constexpr size_t axusbRX_BUFFER = 1024;
constexpr size_t axusbSERIAL_STRING = 256;
// One IN transfer waits at most this long for bytes. Short, because the reading thread can
// only notice that its link stops between transfers: a link's stop waits this long at most.
constexpr unsigned axusbIN_TIMEOUT_MS = 100;
constexpr unsigned axusbOUT_TIMEOUT_MS = 50;
constexpr unsigned axusbTOLERATED_IO_ERRORS = 4; // the fifth in a row fails the driver

// Driver states.
enum {
    axusbSTATE_UNUSABLE = 0,
    axusbSTATE_CREATED = 1,
    axusbSTATE_CLOSED = 2, // closed, or the open failed after the device matched
    axusbSTATE_MATCHED = 3,
    axusbSTATE_OPEN = 4,
    axusbSTATE_FAILED = 5, // five I/O errors in a row; stays until closed and opened again
};

struct axusb_driver {
    int useLibusb = 0;
    char serialString[axusbSERIAL_STRING] = {};
    int fd = 0;
    libusb_device_handle *handle = nullptr;
    std::atomic<int> state{axusbSTATE_CREATED};
    uint8_t interfaceNumber = 0;
    uint8_t outEndpoint = 0;
    uint8_t inEndpoint = 0;
    // Reading side only.
    uint8_t rxBuffer[axusbRX_BUFFER] = {};
    int rxCount = 0;
    uint8_t *rxNext = nullptr;
    std::atomic<uint8_t> errorCount{0};
    uint16_t inMaxPacket = 0;
    uint16_t outMaxPacket = 0;
};

// A new record in state 1 (null without memory). With libusb, the process-wide
// context is made first if there is none.
axusb_driver *axusb_create_usb(int useLibusb);
// Closes a libusb handle still open, frees the record and nulls *driver.
aErr axusb_destroy(axusb_driver **driver);

// True when the kernel driver's node for this serial number exists (and is not
// a directory).
bool axusb_is_kernel_driver_installed(uint32_t serialNumber);
// Vendor 0x24FF with a product id below 0x8000; a device whose descriptor
// cannot be read is not one.
bool axusb_is_axolon_device(libusb_device *device);

// Opens the device whose serial-number string equals `serialString` exactly.
// libusb: aErrResource (state 0), aErrNotFound, aErrConfiguration (no such
// interface or endpoint), aErrBusy (claimed elsewhere or gone), aErrPermission,
// aErrUnknown. Kernel node: aErrBusy or aErrIO.
aErr axusb_open_axolon_device(axusb_driver *driver, const char *serialString);
aErr axusb_open_axolon_USBlib_device(axusb_driver *driver, const char *serialString);
aErr axusb_open_axolon_kernel_device(axusb_driver *driver, const char *serialString);

// Writes every byte or fails: libusb sends chunks of at most the OUT endpoint's
// packet size (never exactly 512) with 50 ms each; aErrWrite when bytes remain.
aErr axusb_write_to_device(axusb_driver *driver, const uint8_t *data, size_t length);
aErr axusb_write_to_USBlib_device(axusb_driver *driver, const uint8_t *data, size_t length);
aErr axusb_write_to_kernel_device(axusb_driver *driver, const uint8_t *data, size_t length);

// One byte: aErrNone, aErrNotReady (nothing within the wait: up to 100 ms in
// an IN transfer for libusb, about 10 ms on the node), or a failure.
aErr axusb_get_from_device(axusb_driver *driver, uint8_t *byte);
aErr axusb_get_from_USBlib_device(axusb_driver *driver, uint8_t *byte);
aErr axusb_get_from_kernel_device(axusb_driver *driver, uint8_t *byte);
// The libusb read path after its IN transfer: `transferResult` and `received` as
// libusb_bulk_transfer reported them, the bytes already in rxBuffer (the caller has
// cleared a stall). Buffers them, hands out the first and applies the error tolerance.
// Apart so the buffering can be driven without a device.
aErr axusb_take_in_transfer(axusb_driver *driver, int transferResult, int received, uint8_t *byte);

// libusb: aErrMode without an open handle; kernel node: aErrCancel when close
// fails. Leaves state 2.
aErr axusb_close_axolon_device(axusb_driver *driver);
aErr axusb_close_axolon_USBlib_device(axusb_driver *driver);
aErr axusb_close_axolon_kernel_device(axusb_driver *driver);

// The process-wide libusb context, made on first use (null if libusb cannot
// start). Axolon_libusb_exit ends it so that the next use enumerates with a
// fresh one; it is skipped while a device is open through it.
libusb_context *Axolon_libusb_context();
void Axolon_libusb_init();
void Axolon_libusb_exit();

// USB half of aDiscovery_EnumerateModules: every Axolon device whose
// serial-number string has exactly 8 characters, in the bus's order.
uint8_t axusb_enumerate(aDiscoveryModuleFoundProc callback, void *reference);

// The last time this process was refused access to an Axolon device (at open
// or at claim), so the layer that talks to the user can say how to grant it.
struct axusb_refusal {
    uint32_t count;        // refusals so far in this process
    char node[32];         // "/dev/bus/usb/001/004"
    char serialString[16]; // empty when refused before the string could be read
};
void axusb_get_permission_refusal(axusb_refusal *refusal);
// The same for claims refused because another program holds the device.
void axusb_get_busy_refusal(axusb_refusal *refusal);

// Where the driver's few diagnostics go (one line each, with its own "\n");
// nowhere until set. The application points it at its debug log.
typedef void (*axusb_log_proc)(const char *line);
void axusb_set_log(axusb_log_proc proc);
