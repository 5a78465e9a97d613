#include "HID_SDPLoader.h"
#include "Log.h"

#include <cwchar>
#include <hidapi/hidapi.h>

namespace {

// hidapi's reason for the last failure, for the debug log.
void _log_hid_error(const char *what, hid_device *device) {
    const wchar_t *reason = hid_error(device);
    Log::log(DEBUG_iMXSerial, "%s: %ls\n", what, reason != nullptr ? reason : L"(no reason given)");
}

} // namespace

HID_SDPLoader::~HID_SDPLoader() {
    if (handle != nullptr)
        hid_close(handle);
    hid_exit();
}

bool HID_SDPLoader::init() {
    if (hid_init() != 0) {
        _log_hid_error("hid_init failed", nullptr);
        return false;
    }
    handle = hid_open(vendor, product, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void *>(handle));
    if (handle == nullptr)
        _log_hid_error("hid_open failed", nullptr);
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const SDPBytes &packet) {
    if (handle == nullptr)
        return -1;
    const int n = hid_write(handle, packet.data(), packet.size());
    if (n < 0)
        _log_hid_error("hid_write failed", handle);
    return n;
}

ssize_t HID_SDPLoader::readData(SDPBytes &out, unsigned timeoutMs) {
    if (handle == nullptr)
        return -1;
    ssize_t total = 0;
    for (;;) {
        uint8_t report[65];
        const int n = hid_read_timeout(handle, report, sizeof report, static_cast<int>(timeoutMs));
        if (n <= 0) {
            if (n < 0)
                _log_hid_error("hid_read_timeout failed", handle);
            break;
        }
        const int keep = report[0] == 3 && n >= 5 ? 5 : n;
        out.insert(out.end(), report, report + keep);
        total += keep;
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const SDPBytes &in, unsigned offset, uint32_t &value) {
    if (in.size() != 70 || offset > 15)
        return false;
    const size_t at = offset + 6;
    value |= static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
             static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
    return true;
}
