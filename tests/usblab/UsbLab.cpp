/*
 * Sets up the fixture and its helpers. SetUp checks that libusb calls reach the preloaded double,
 * calls useInThisProcess on the bus, creates the fixture's context and reads that context's number
 * back from the record. The open, record and transfer helpers all rely on ctx_ and bus_, which
 * SetUp prepares. TearDown exits the context only when one was set.
 */
#include "UsbLab.h"

#include <cstdlib>
#include <dlfcn.h>

namespace usblab {

// Looks up libusb_init in the global symbol scope, then asks dladdr which loaded object holds that
// address. The result is true only when that file's name contains "sim_usb_double"; a missing
// symbol or a failed dladdr gives false.
bool doubleIsLoaded() {
    Dl_info info{};
    void *found = dlsym(RTLD_DEFAULT, "libusb_init");
    return found != nullptr && dladdr(found, &info) != 0 && info.dli_fname != nullptr &&
           std::string(info.dli_fname).find("sim_usb_double") != std::string::npos;
}

void UsbLab::SetUp() {
    // Checked first: a fatal failure here skips the test body, and libusb_init would otherwise
    // reach the real library, which writes no INIT line.
    ASSERT_TRUE(doubleIsLoaded()) << "run with LD_PRELOAD=" SIM_USB_DOUBLE " (ctest does)";
    bus_.useInThisProcess();
    ASSERT_EQ(libusb_init(&ctx_), LIBUSB_SUCCESS);
    // Taking the last INIT line means lines left by earlier contexts in the record don't matter. A
    // result of 0 means none was found.
    ctxNumber_ = lastInit(bus_.recordLines());
    ASSERT_GT(ctxNumber_, 0) << "libusb_init left no INIT line in " << bus_.recordPath();
}

// Keeps the number after the last line that starts with "INIT ". For example, "INIT 3" then "INIT
// 4" gives 4. A tail that atoi can't parse also gives 0.
int lastInit(const std::vector<std::string> &lines) {
    int n = 0;
    for (const std::string &line : lines)
        if (line.rfind("INIT ", 0) == 0)
            n = std::atoi(line.c_str() + 5);
    return n;
}

void UsbLab::TearDown() {
    // ctx_ stays null unless libusb_init set it, so libusb_exit is never called on a context that
    // was never made.
    if (ctx_ != nullptr)
        libusb_exit(ctx_);
    ctx_ = nullptr;
}

Handle UsbLab::openOnly(int *status) {
    DeviceList list(ctx_);
    // A non-fatal check, so the caller still gets a null handle. Any count other than one,
    // including a negative error count, skips libusb_open and reports LIBUSB_ERROR_NOT_FOUND.
    EXPECT_EQ(list.count(), 1);
    libusb_device_handle *h = nullptr;
    const int r = list.count() == 1 ? libusb_open(list[0], &h) : LIBUSB_ERROR_NOT_FOUND;
    if (status != nullptr)
        *status = r;
    // The Handle owns h only on success, so HandleCloser never closes a handle that failed to
    // open.
    return Handle(r == LIBUSB_SUCCESS ? h : nullptr);
}

Handle UsbLab::openClaimed() {
    int status = 0;
    Handle h = openOnly(&status);
    EXPECT_EQ(status, LIBUSB_SUCCESS);
    // If the claim fails, reset closes the handle and null is returned, so callers must test the
    // handle before using it.
    if (h && libusb_claim_interface(h.get(), 0) != LIBUSB_SUCCESS) {
        ADD_FAILURE() << "claim failed";
        h.reset();
    }
    return h;
}

// The rfind(from, 0) == 0 test matches only at the start of a line. The result is the first
// matching line and every line after it, or empty when no line matches.
std::vector<std::string> UsbLab::recordFrom(const std::string &from) const {
    std::vector<std::string> lines = bus_.recordLines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(from, 0) == 0)
            return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
    return {};
}

std::vector<std::string> UsbLab::recordOf(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &line : bus_.recordLines())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

std::string serialString(libusb_device_handle *h) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(libusb_get_device(h), &d) != LIBUSB_SUCCESS)
        return "(no descriptor)";
    unsigned char text[256];
    // The call returns the byte count written, or a negative libusb error. On an error, the
    // error's name is returned in parentheses.
    const int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
    return n < 0 ? std::string("(") + libusb_error_name(n) + ")" : std::string(reinterpret_cast<char *>(text), n);
}

int sendProbe(libusb_device_handle *h, int *transferred) {
    unsigned char probe[2] = {0xAD, 0x00};
    int done = -1;
    // Sends two bytes on OUT endpoint 0x02 with a one-second timeout.
    const int r = libusb_bulk_transfer(h, 0x02, probe, sizeof probe, &done, 1000);
    if (transferred != nullptr)
        *transferred = done;
    return r;
}

std::vector<uint8_t> readIn(libusb_device_handle *h, int length, unsigned timeoutMs, int *status) {
    std::vector<uint8_t> data(static_cast<size_t>(length));
    int done = -1; // the double must write it on every path
    *status = libusb_bulk_transfer(h, 0x81, data.data(), length, &done, timeoutMs);
    // done stays -1 if the double left it unwritten; the data is then cut to zero bytes and the
    // test fails. On success done is at most length, so the resize only shrinks the buffer.
    data.resize(done < 0 ? 0 : static_cast<size_t>(done));
    if (done < 0)
        ADD_FAILURE() << "transferred was not written";
    return data;
}

} // namespace usblab
