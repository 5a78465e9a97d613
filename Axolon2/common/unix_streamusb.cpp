// The USB stream: the stream operations over one axusb driver record.
#include "unix_streamusb.h"

#include "axusb_driver.h"

#include <cstdio>
#include <new>

namespace {

// Every stream operation checks this value through sValid; delete clears it before freeing the
// record.
constexpr uint16_t kUSBStreamMagic = 0xDEAD;

// The record handed to aStream_Create as the reference; it owns the driver record and frees it on
// delete.
struct USBStream {
    uint32_t serialNumber = 0;
    axusb_driver *driver = nullptr; // owned
    uint16_t magic = kUSBStreamMagic;
};

// Hands back the record only when the pointer is non-null and carries the magic; null makes each
// operation answer aErrParam.
USBStream *sValid(void *ref) {
    auto *s = static_cast<USBStream *>(ref);
    return s && s->magic == kUSBStreamMagic ? s : nullptr;
}

aErr sUSBStreamGet(uint8_t *byte, void *ref) {
    USBStream *s = sValid(ref);
    return s ? axusb_get_from_device(s->driver, byte) : aErrParam;
}

aErr sUSBStreamWrite(const uint8_t *bytes, size_t length, void *ref) {
    USBStream *s = sValid(ref);
    return s ? axusb_write_to_device(s->driver, bytes, length) : aErrParam;
}

aErr sUSBStreamPut(uint8_t byte, void *ref) { return sUSBStreamWrite(&byte, 1, ref); }

// Closes the device before destroying the driver; when the close fails, the error is returned with
// the record, driver and magic intact, so delete may be tried again.
aErr sUSBStreamDelete(void *ref) {
    USBStream *s = sValid(ref);
    if (!s)
        return aErrParam;
    const aErr err = axusb_close_axolon_device(s->driver);
    if (err != aErrNone)
        return err; // the records stay with the device that would not close
    axusb_destroy(&s->driver);
    s->magic = 0;
    delete s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream **stream) {
    if (!stream || serialNumber == 0)
        return aErrParam;
    *stream = nullptr;
    auto *s = new (std::nothrow) USBStream;
    if (!s)
        return aErrMemory;
    s->serialNumber = serialNumber;
    // The driver kind follows whether the kernel driver is installed for this serial number.
    s->driver = axusb_create_usb(axusb_is_kernel_driver_installed(serialNumber) ? 0 : 1);
    if (!s->driver) {
        delete s;
        return aErrResource;
    }
    char serialString[16];
    // Eight uppercase hex digits, zero-padded: 0x1A2B gives "00001A2B"; 16 bytes hold them and the
    // terminator.
    std::snprintf(serialString, sizeof serialString, "%08X", serialNumber);
    const aErr err = axusb_open_axolon_device(s->driver, serialString);
    if (err != aErrNone) {
        // Nothing was opened, so the driver is destroyed without a close.
        axusb_destroy(&s->driver);
        delete s;
        return err;
    }
    *stream = aStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite, sUSBStreamDelete, s);
    if (!*stream) {
        // The delete operation closes and destroys what was opened; its own result is dropped and
        // aErrMemory reported.
        sUSBStreamDelete(s);
        return aErrMemory;
    }
    return aErrNone;
}
