// The USB driver layer over libusb or the kernel driver's node, the
// process-wide libusb context and USB enumeration.
//
// Lock order: `sContextLock` is taken alone, to make or end the context.
#include "axusb_driver.h"

#include <libusb.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An interface qualifies in sFindEndpoints only when one alternate setting carries this class,
// subclass and protocol together.
constexpr uint8_t kInterfaceClass = 0xFF; // vendor specific
constexpr uint8_t kInterfaceSubClass = 0x88;
constexpr uint8_t kInterfaceProtocol = 0x10;
// Cap on attempts within one libusb write that end in an error or move no bytes; after the tenth
// the loop stops, and any unsent remainder makes the call return aErrWrite.
constexpr int kMaxWriteFailures = 10;
// Bytes of one OUT transfer: what one full-speed frame carries (19 packets of 64 bytes), less a
// byte, so that it ends on a short packet for every bulk packet size (8 to 512).
constexpr size_t kMaxTransfer = 19 * 64 - 1;
// Cap on write(2) calls for one kernel-node write, interrupted calls included; if the node has not
// taken every byte by then, the write returns aErrIO.
constexpr int kKernelWriteCalls = 1000;
// How long one kernel-node read polls for input before it answers aErrNotReady.
constexpr int kKernelReadWaitMs = 10;
// Buffer for the serial string during enumeration; only a string of exactly 8 characters is used,
// and the spare room lets longer strings be read and then rejected.
constexpr size_t kEnumerationSerial = 32;
constexpr const char *kUdevHint = "grant access with the udev rule 70-axolon.rules (installed to lib/udev/rules.d; "
                                  "then 'udevadm control --reload' and plug the device in again)";

// Held only around the null test with libusb_init and around libusb_exit, never around device I/O.
std::mutex sContextLock; // guards sContext
libusb_context *sContext = nullptr;
// Libusb handles open right now across every driver record and enumeration pass; each successful
// libusb_open raises it and each libusb_close lowers it, and Axolon_libusb_exit keeps the context
// while it is above zero.
std::atomic<int> sOpenHandles{0};

std::mutex sRefusalLock; // guards sRefusal
// Last permission refusal, written by sNoteRefusal and copied out by axusb_get_permission_refusal,
// both under sRefusalLock.
axusb_refusal sRefusal{};
// Filled only for LIBUSB_ERROR_BUSY at claim; a vanished device, which sClaimError also maps to
// aErrBusy, leaves it unchanged.
axusb_refusal sBusy{}; // claims refused because another program holds the interface

// Atomic so axusb_set_log can swap the procedure while other threads log; sLogf loads it once, so
// one line goes to one procedure.
std::atomic<axusb_log_proc> sLog{nullptr};

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void sLogf(const char *format, ...) {
    const axusb_log_proc proc = sLog.load();
    if (!proc)
        return;
    // A formatted line longer than 511 characters is cut there by vsnprintf, which ends it with a
    // terminating zero.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    proc(line);
}

// Records and logs one refusal; `serialString` is null when access was refused before the string
// could be read, which stores an empty string and leaves " serial " out of the log line.
void sNoteRefusal(libusb_device *device, const char *serialString) {
    char node[sizeof(sRefusal.node)];
    // Built from bus number and device address, e.g. bus 1, address 4 gives
    // "/dev/bus/usb/001/004"; formatted outside the lock, so the lock covers only the copy.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    {
        std::lock_guard lock(sRefusalLock);
        ++sRefusal.count;
        // The local buffer has the same size as sRefusal.node, so the whole buffer, terminator
        // included, is copied.
        std::memcpy(sRefusal.node, node, sizeof node);
        std::snprintf(sRefusal.serialString, sizeof sRefusal.serialString, "%s", serialString ? serialString : "");
    }
    sLogf("USB: access to %s%s%s refused: %s\n", node, serialString && *serialString ? " serial " : "",
          serialString ? serialString : "", kUdevHint);
}

// The two readers and writers share `state` and `errorCount`: a count that
// reaches five fails the driver for good.
aErr sHandleErrorTolerance(axusb_driver *driver, aErr err, bool reading) {
    // Any other result, success, aErrWrite and aErrNotReady included, ends a run of I/O errors and
    // resets the count.
    if (err != aErrIO) {
        driver->errorCount = 0;
        return err;
    }
    uint8_t count = driver->errorCount.load();
    // Saturating, so a failed driver never counts its way back to tolerance.
    while (count < 255 && !driver->errorCount.compare_exchange_weak(count, static_cast<uint8_t>(count + 1))) {
    }
    // With three errors counted, a fourth aErrIO makes the count 4, still tolerated and reported
    // as "no byte yet" or "written"; a fifth makes it 5, fails the driver and returns aErrIO. A
    // saturated count of 255 compares as 256 and fails again.
    if (count + 1u <= axusbTOLERATED_IO_ERRORS)
        return reading ? aErrNotReady : aErrNone;
    // sStateError maps this state to aErrIO, so every later transfer fails until the device is
    // closed and opened again.
    driver->state = axusbSTATE_FAILED;
    return aErrIO;
}

// What a transfer reports before it touches the handle: only an open driver may transfer, created
// or matched means not yet, closed means the connection is gone, and failed, unusable or any other
// state gives aErrIO.
aErr sStateError(int state) {
    switch (state) {
    case axusbSTATE_CLOSED:
        return aErrConnection;
    case axusbSTATE_CREATED:
    case axusbSTATE_MATCHED:
        return aErrNotReady;
    case axusbSTATE_OPEN:
        return aErrNone;
    default:
        return aErrIO;
    }
}

// The vendor interface and its endpoints from configuration 0; the last
// qualifying endpoint of each direction wins.
aErr sFindEndpoints(axusb_driver *driver, libusb_device *device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return aErrConfiguration;
    libusb_config_descriptor *config = nullptr;
    // Only configuration 0 is examined; the descriptor is freed right after the walk, before any
    // of the checks below can return.
    if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS || !config)
        return aErrConfiguration;
    bool haveInterface = false;
    uint8_t in = 0, out = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor &alt = interface.altsetting[a];
            if (alt.bInterfaceClass != kInterfaceClass || alt.bInterfaceSubClass != kInterfaceSubClass ||
                alt.bInterfaceProtocol != kInterfaceProtocol)
                continue;
            haveInterface = true;
            // When several alternate settings qualify, the last one's interface number is kept,
            // while endpoints are gathered from all of them.
            driver->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &endpoint = alt.endpoint[e];
                if ((endpoint.bmAttributes & 0x02) == 0) // bulk (2) and interrupt (3) only
                    continue;
                // Bit 7 of the address gives the direction, e.g. 0x81 is IN and 0x02 is OUT;
                // endpoint 0 is the control endpoint and is not listed in an interface, so 0
                // serves as "none found" below.
                if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    in = endpoint.bEndpointAddress;
                else
                    out = endpoint.bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    // The interface and both directions are needed; a device with only IN or only OUT endpoints is
    // refused.
    if (!haveInterface || in == 0 || out == 0)
        return aErrConfiguration;
    // libusb returns a negative error code when it cannot give the size; such a result, or 0,
    // rejects the device.
    const int inMax = libusb_get_max_packet_size(device, in);
    const int outMax = libusb_get_max_packet_size(device, out);
    if (inMax <= 0 || outMax <= 0)
        return aErrConfiguration;
    // The driver's endpoint fields are written only after every check passed, so a rejected device
    // leaves the earlier values in place.
    driver->inEndpoint = in;
    driver->outEndpoint = out;
    driver->inMaxPacket = static_cast<uint16_t>(inMax);
    driver->outMaxPacket = static_cast<uint16_t>(outMax);
    return aErrNone;
}

// A device that vanished between open and claim is reported as aErrBusy, the same as one claimed
// by another program.
aErr sClaimError(int result) {
    switch (result) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

// The device matched: set it up and claim its interface.
aErr sSetUpMatched(axusb_driver *driver, libusb_device *device, libusb_device_handle *handle,
                   const char *serialString) {
    // Copied before any check, so the record keeps the serial even when the claim below fails.
    std::snprintf(driver->serialString, sizeof driver->serialString, "%s", serialString);
    driver->handle = handle;
    // MATCHED while endpoints are looked up and the interface claimed; sStateError turns it into
    // aErrNotReady for a reader or writer arriving meanwhile.
    driver->state = axusbSTATE_MATCHED;
    aErr err = sFindEndpoints(driver, device);
    if (err == aErrNone) {
        const int claimed = libusb_claim_interface(handle, driver->interfaceNumber);
        if (claimed == LIBUSB_SUCCESS) {
            driver->state = axusbSTATE_OPEN;
            // A fresh open starts with no error run and an empty receive buffer, so nothing from
            // an earlier session is handed out.
            driver->errorCount = 0;
            driver->rxCount = 0;
            driver->rxNext = driver->rxBuffer;
            return aErrNone;
        }
        err = sClaimError(claimed);
        if (err == aErrPermission)
            sNoteRefusal(device, serialString);
        // A busy claim is recorded apart from permission refusals, so the user can be told another
        // program holds the device rather than that a rule is missing.
        if (claimed == LIBUSB_ERROR_BUSY) {
            std::lock_guard lock(sRefusalLock);
            ++sBusy.count;
            std::snprintf(sBusy.node, sizeof sBusy.node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                          libusb_get_device_address(device));
            std::snprintf(sBusy.serialString, sizeof sBusy.serialString, "%s", serialString);
        }
        sLogf("USB: cannot claim interface %u of %s: %s\n", driver->interfaceNumber, serialString,
              libusb_error_name(claimed));
    } else {
        sLogf("USB: %s has no usable interface or endpoints\n", serialString);
    }
    // Every failure path ends here: this function owns the handle the caller opened, closes it and
    // takes back the caller's increment of sOpenHandles, leaving the record CLOSED with no handle.
    driver->state = axusbSTATE_CLOSED;
    libusb_close(handle);
    driver->handle = nullptr;
    --sOpenHandles;
    return err;
}

} // namespace

// --- records ---

axusb_driver *axusb_create_usb(int useLibusb) {
    // The context is made before the record, so it exists even when the allocation below fails.
    if (useLibusb)
        Axolon_libusb_init();
    // Allocation failure yields null instead of an exception; the record starts in
    // axusbSTATE_CREATED with fd 0 and no handle.
    auto *driver = new (std::nothrow) axusb_driver;
    if (!driver)
        return nullptr;
    driver->useLibusb = useLibusb;
    driver->rxNext = driver->rxBuffer;
    return driver;
}

aErr axusb_destroy(axusb_driver **driver) {
    if (!driver || !*driver)
        return aErrParam;
    // A handle still open is closed without releasing its interface first, and the open-handle
    // count is lowered so Axolon_libusb_exit can end the context later.
    if ((*driver)->handle) {
        libusb_close((*driver)->handle);
        --sOpenHandles;
    }
    delete *driver;
    *driver = nullptr;
    return aErrNone;
}

bool axusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    // Eight upper-case hex digits, e.g. 0x1A2B gives "/dev/axolon.00001A2B", the path the kernel
    // open builds when handed "00001A2B".
    std::snprintf(path, sizeof path, "/dev/axolon.%08X", serialNumber);
    struct stat st {};
    return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool axusb_is_axolon_device(libusb_device *device) {
    libusb_device_descriptor descriptor{};
    if (!device || libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return false;
    // Product ids 0x0000 to 0x7FFF qualify: the top bit must be clear.
    return descriptor.idVendor == axusbVENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

// --- dispatch ---

aErr axusb_open_axolon_device(axusb_driver *driver, const char *serialString) {
    if (!driver || !serialString)
        return aErrParam;
    // The backend is fixed when the record is created; each of these four dispatchers checks only
    // its arguments and passes on.
    return driver->useLibusb ? axusb_open_axolon_USBlib_device(driver, serialString)
                             : axusb_open_axolon_kernel_device(driver, serialString);
}

aErr axusb_write_to_device(axusb_driver *driver, const uint8_t *data, size_t length) {
    if (!driver || (!data && length))
        return aErrParam;
    return driver->useLibusb ? axusb_write_to_USBlib_device(driver, data, length)
                             : axusb_write_to_kernel_device(driver, data, length);
}

aErr axusb_get_from_device(axusb_driver *driver, uint8_t *byte) {
    if (!driver || !byte)
        return aErrParam;
    return driver->useLibusb ? axusb_get_from_USBlib_device(driver, byte) : axusb_get_from_kernel_device(driver, byte);
}

aErr axusb_close_axolon_device(axusb_driver *driver) {
    if (!driver)
        return aErrParam;
    return driver->useLibusb ? axusb_close_axolon_USBlib_device(driver) : axusb_close_axolon_kernel_device(driver);
}

// --- libusb ---

aErr axusb_open_axolon_USBlib_device(axusb_driver *driver, const char *serialString) {
    if (!driver || !serialString)
        return aErrParam;
    if (!driver->useLibusb)
        return aErrMode;
    if (driver->state == axusbSTATE_UNUSABLE)
        return aErrResource;
    libusb_context *context = Axolon_libusb_context();
    if (!context)
        return aErrResource;
    libusb_device **list = nullptr;
    // The list holds a reference on every device until libusb_free_device_list with 1 below drops
    // them.
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        return aErrNotFound;
    aErr result = aErrNotFound;
    bool refused = false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = list[i];
        if (!axusb_is_axolon_device(device))
            continue;
        libusb_device_handle *handle = nullptr;
        // Each vendor device is opened in turn, because its serial string can only be read through
        // an open handle.
        const int opened = libusb_open(device, &handle);
        if (opened != LIBUSB_SUCCESS) {
            if (opened == LIBUSB_ERROR_ACCESS) {
                refused = true;
                // Recorded with no serial, since the string cannot be read without an open handle.
                sNoteRefusal(device, nullptr);
            }
            continue;
        }
        ++sOpenHandles;
        libusb_device_descriptor descriptor{};
        char found[axusbSERIAL_STRING] = {};
        // One byte is held back so `found` stays zero-terminated for strcmp; a device with no
        // serial-string index, or whose read fails, cannot match.
        if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS && descriptor.iSerialNumber != 0 &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                               reinterpret_cast<unsigned char *>(found), sizeof found - 1) > 0 &&
            std::strcmp(found, serialString) == 0) {
            // sSetUpMatched takes over the handle and its open-handle count; the search stops here
            // whether the setup succeeds or not, so a failed claim becomes the result.
            result = sSetUpMatched(driver, device, handle, serialString);
            break;
        }
        // A device that opened but did not match is closed at once.
        libusb_close(handle);
        --sOpenHandles;
    }
    libusb_free_device_list(list, 1);
    // A device that would not even open may well be the one asked for: saying
    // "not found" would send the user looking for a cable instead of a rule.
    if (result == aErrNotFound && refused)
        result = aErrPermission;
    return result;
}

aErr axusb_write_to_USBlib_device(axusb_driver *driver, const uint8_t *data, size_t length) {
    if (!driver || (!data && length))
        return aErrParam;
    if (!driver->useLibusb)
        return aErrMode;
    aErr result = sStateError(driver->state);
    if (result == aErrNone) {
        size_t sent = 0;
        int failures = 0;
        // E.g. 3000 bytes go as transfers of 1215, 1215 and 570 bytes when each is fully accepted.
        while (sent < length && failures < kMaxWriteFailures) {
            // Many packets per transfer: a bus completes a transfer at a frame at the earliest, so
            // one per packet would cap a pooled batch at one packet a frame.
            const size_t chunk = std::min(kMaxTransfer, length - sent);
            int transferred = 0;
            // The libusb call takes a non-const buffer pointer for both directions, hence the
            // cast.
            const int r = libusb_bulk_transfer(driver->handle, driver->outEndpoint, const_cast<uint8_t *>(data + sent),
                                               static_cast<int>(chunk), &transferred, axusbOUT_TIMEOUT_MS);
            // What a timed-out transfer still delivered is not sent again.
            if ((r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT) && transferred > 0)
                sent += static_cast<size_t>(transferred);
            if (r == LIBUSB_SUCCESS && transferred > 0)
                continue;
            ++failures; // also a "success" that took nothing, which would loop for ever
            // A stalled OUT endpoint is cleared and the loop tries again; only a failed clear sets
            // aErrIO, and aErrWrite replaces that if bytes remain.
            if (r == LIBUSB_ERROR_PIPE && libusb_clear_halt(driver->handle, driver->outEndpoint) != LIBUSB_SUCCESS)
                result = aErrIO;
        }
        // aErrWrite is not aErrIO, so the tolerance below passes it through and resets the error
        // count.
        if (sent < length)
            result = aErrWrite;
    }
    // A write that ended in aErrIO within the tolerance returns aErrNone to the caller.
    return sHandleErrorTolerance(driver, result, false);
}

aErr axusb_get_from_USBlib_device(axusb_driver *driver, uint8_t *byte) {
    if (!driver || !byte)
        return aErrParam;
    if (!driver->useLibusb)
        return aErrMode;
    // Bytes left from the last IN transfer are served one per call, without checking state or
    // touching the bus.
    if (driver->rxCount > 0) {
        *byte = *driver->rxNext++;
        --driver->rxCount;
        return aErrNone;
    }
    // A driver that is not open reports through the tolerance too: a closed one gives
    // aErrConnection and resets the count, a failed one stays failed.
    const aErr result = sStateError(driver->state);
    if (result != aErrNone)
        return sHandleErrorTolerance(driver, result, true);
    int received = 0;
    // The whole 1024-byte buffer is offered to one transfer, so one call may fill the buffer for
    // many calls that follow.
    const int r = libusb_bulk_transfer(driver->handle, driver->inEndpoint, driver->rxBuffer,
                                       static_cast<int>(sizeof driver->rxBuffer), &received, axusbIN_TIMEOUT_MS);
    // The result of clearing the stall is not checked; axusb_take_in_transfer reports the stall as
    // aErrNotReady.
    if (r == LIBUSB_ERROR_PIPE)
        libusb_clear_halt(driver->handle, driver->inEndpoint);
    return axusb_take_in_transfer(driver, r, received, byte);
}

// E.g. a success with 64 bytes hands out rxBuffer[0] and leaves rxCount 63 with rxNext at
// rxBuffer[1]. A timeout that still carried bytes counts as a success; a success or timeout with
// none, and a stall, give aErrNotReady; any other libusb error is aErrIO and counts toward
// failure.
aErr axusb_take_in_transfer(axusb_driver *driver, int transferResult, int received, uint8_t *byte) {
    if (!driver || !byte)
        return aErrParam;
    aErr result = aErrNone;
    if (transferResult == LIBUSB_ERROR_PIPE) {
        result = aErrNotReady;
    } else if ((transferResult == LIBUSB_SUCCESS || transferResult == LIBUSB_ERROR_TIMEOUT) && received > 0) {
        driver->rxNext = driver->rxBuffer;
        driver->rxCount = received;
        *byte = *driver->rxNext++;
        --driver->rxCount;
    } else if (transferResult == LIBUSB_SUCCESS || transferResult == LIBUSB_ERROR_TIMEOUT) {
        result = aErrNotReady;
    } else {
        result = aErrIO;
    }
    return sHandleErrorTolerance(driver, result, true);
}

aErr axusb_close_axolon_USBlib_device(axusb_driver *driver) {
    if (!driver)
        return aErrParam;
    // Closing twice, or closing a record never opened, gives aErrMode because there is no handle.
    if (!driver->useLibusb || !driver->handle)
        return aErrMode;
    // Released before closing so the interface is handed back; its result is not checked.
    libusb_release_interface(driver->handle, driver->interfaceNumber);
    libusb_close(driver->handle);
    --sOpenHandles;
    driver->handle = nullptr;
    driver->state = axusbSTATE_CLOSED;
    driver->interfaceNumber = 0;
    driver->inEndpoint = 0;
    driver->outEndpoint = 0;
    // Drops buffered bytes so a reopened device does not hand out what the previous session left.
    driver->rxCount = 0;
    return aErrNone;
}

// --- kernel node ---

aErr axusb_open_axolon_kernel_device(axusb_driver *driver, const char *serialString) {
    if (!driver || !serialString)
        return aErrParam;
    if (driver->useLibusb)
        return aErrMode;
    // Copied into the record first, cut to 255 characters, and the path is built from the copy.
    std::snprintf(driver->serialString, sizeof driver->serialString, "%s", serialString);
    // Room for the 12 characters of "/dev/axolon." plus the longest copied serial and its
    // terminator.
    char path[sizeof driver->serialString + 16];
    std::snprintf(path, sizeof path, "/dev/axolon.%s", driver->serialString);
    // O_NOCTTY keeps the node from becoming a controlling terminal and O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because sLogf may change errno.
        const int error = errno;
        if (error == EACCES)
            sLogf("USB: access to %s refused: %s\n", path, kUdevHint);
        // Only EBUSY is told apart; every other failure, refused access included, is aErrIO.
        return error == EBUSY ? aErrBusy : aErrIO;
    }
    driver->fd = fd;
    return aErrNone;
}

aErr axusb_write_to_kernel_device(axusb_driver *driver, const uint8_t *data, size_t length) {
    if (!driver || (!data && length))
        return aErrParam;
    // A record whose fd is 0 or below counts as not open on this path.
    if (driver->useLibusb || driver->fd <= 0)
        return aErrMode;
    size_t done = 0;
    for (int calls = 0; done < length && calls < kKernelWriteCalls; ++calls) {
        // A short write goes on from where it stopped; an interrupted call is retried and counts
        // against the cap.
        const ssize_t n = ::write(driver->fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return aErrIO;
        done += static_cast<size_t>(n);
    }
    return done == length ? aErrNone : aErrIO;
}

aErr axusb_get_from_kernel_device(axusb_driver *driver, uint8_t *byte) {
    if (!driver || !byte)
        return aErrParam;
    if (driver->useLibusb || driver->fd <= 0)
        return aErrMode;
    // Wait briefly for a byte rather than spin on an empty node.
    pollfd p{driver->fd, POLLIN, 0};
    // Only a timeout or an interrupt answers early; a ready node or any other poll error goes on
    // to the read.
    const int ready = ::poll(&p, 1, kKernelReadWaitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return aErrNotReady;
    // One byte per call: this path keeps no receive buffer.
    const ssize_t n = ::read(driver->fd, byte, 1);
    if (n == 1)
        return aErrNone;
    // End of file and these transient errors mean "no byte yet"; the node stays open.
    if (n == 0 || errno == EAGAIN || errno == EINTR || errno == EFAULT)
        return aErrNotReady;
    return aErrIO;
}

aErr axusb_close_axolon_kernel_device(axusb_driver *driver) {
    if (!driver)
        return aErrParam;
    if (driver->useLibusb)
        return aErrMode;
    // Closing a record with no descriptor succeeds and changes nothing.
    if (driver->fd <= 0)
        return aErrNone;
    // On failure the descriptor and state stay as they are.
    if (::close(driver->fd) != 0)
        return aErrCancel;
    driver->fd = 0;
    driver->state = axusbSTATE_CLOSED;
    return aErrNone;
}

// --- context ---

libusb_context *Axolon_libusb_context() {
    std::lock_guard lock(sContextLock);
    // A failed libusb_init leaves the context null, so the next call tries again.
    if (!sContext && libusb_init(&sContext) != LIBUSB_SUCCESS)
        sContext = nullptr;
    return sContext;
}

void Axolon_libusb_init() { Axolon_libusb_context(); }

void Axolon_libusb_exit() {
    std::lock_guard lock(sContextLock);
    if (!sContext)
        return;
    // Kept while any handle is open, by a driver record or an enumeration pass; a later call ends
    // it once the count is back to 0.
    if (sOpenHandles > 0) {
        // Ending a context under an open handle frees what the handle uses.
        sLogf("USB: context kept: %d device(s) still open\n", sOpenHandles.load());
        return;
    }
    libusb_exit(sContext);
    // Reset so the next Axolon_libusb_context makes a fresh context.
    sContext = nullptr;
}

// --- enumeration ---

uint8_t axusb_enumerate(aDiscoveryModuleFoundProc callback, void *reference) {
    if (!callback)
        return 0;
    libusb_context *context = Axolon_libusb_context();
    if (!context)
        return 0;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        return 0;
    // Devices the callback marked as counted, not devices seen.
    uint8_t counted = 0;
    bool goOn = true;
    // Stops as soon as the callback returns false; the device just reported is still closed below.
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device *device = list[i];
        if (!axusb_is_axolon_device(device))
            continue;
        libusb_device_handle *handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened != LIBUSB_SUCCESS) {
            // Refusals are recorded here too, so the node found during discovery can be named when
            // the user is told how to grant access.
            if (opened == LIBUSB_ERROR_ACCESS)
                sNoteRefusal(device, nullptr);
            continue;
        }
        ++sOpenHandles;
        libusb_device_descriptor descriptor{};
        char serial[kEnumerationSerial] = {};
        // The returned length must be exactly 8, with one byte of the buffer held back for the
        // terminator.
        if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS && descriptor.iSerialNumber != 0 &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                               reinterpret_cast<unsigned char *>(serial), sizeof serial - 1) == 8) {
            // Only a string the open can match again: "%08X" of its own value.
            const unsigned long number = std::strtoul(serial, nullptr, 16);
            char canonical[kEnumerationSerial];
            std::snprintf(canonical, sizeof canonical, "%08lX", number);
            // E.g. "00001A2B" parses to 0x1A2B and formats back to itself, so it is reported;
            // "00001a2b" formats as "00001A2B", and "0000XYZ1" parses only up to 'X', giving
            // "00000000", so both are skipped.
            if (std::strcmp(canonical, serial) == 0) {
                linkSpec spec{};
                spec.type = USB;
                spec.serialNumber = static_cast<uint32_t>(number);
                // The low byte of the product id, e.g. product 0x0113 gives model 0x13.
                spec.model = descriptor.idProduct & 0xFF;
                spec.usbId = spec.serialNumber;
                bool countIt = false;
                // countIt starts false for each device, so the callback decides device by device
                // whether it counts.
                goOn = callback(&spec, &countIt, reference);
                if (countIt)
                    ++counted;
            }
        }
        // Every device opened here is closed again; enumeration never keeps a handle.
        libusb_close(handle);
        --sOpenHandles;
    }
    libusb_free_device_list(list, 1);
    return counted;
}

void axusb_get_permission_refusal(axusb_refusal *refusal) {
    if (!refusal)
        return;
    // Copied whole under the lock, so count, node and serial all come from the same refusal.
    std::lock_guard lock(sRefusalLock);
    *refusal = sRefusal;
}

void axusb_get_busy_refusal(axusb_refusal *refusal) {
    if (!refusal)
        return;
    std::lock_guard lock(sRefusalLock);
    *refusal = sBusy;
}

// Null turns logging off: sLogf then returns before formatting.
void axusb_set_log(axusb_log_proc proc) { sLog = proc; }
