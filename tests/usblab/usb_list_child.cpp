// A program under test in miniature: linked against the real libusb-1.0, it
// lists the bus and prints "<vendor>:<product> <serial string>" per device,
// so a test can check that the environment VirtualUsbBus gives reaches it.
#include <libusb.h>

#include <cstdio>

int main() {
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != LIBUSB_SUCCESS)
        return 1;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_device_handle *h = nullptr;
        if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS || libusb_open(list[i], &h) != 0)
            continue;
        unsigned char serial[64] = {};
        libusb_get_string_descriptor_ascii(h, d.iSerialNumber, serial, sizeof serial);
        std::printf("%04x:%04x %s\n", d.idVendor, d.idProduct, reinterpret_cast<char *>(serial));
        libusb_close(h);
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return n < 0 ? 1 : 0;
}
