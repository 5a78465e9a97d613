/*
 * Carries serial download packets to and from a ROM over USB HID reports through hidapi. init must
 * succeed first: it starts hidapi and opens the first device with the given vendor and product
 * ids, and writeData and readData return -1 until that handle exists. Writes pass a report through
 * unchanged. Reads append incoming reports to a byte buffer, cutting each HAB mode report to its
 * id and four bytes. takeResponses later splits that buffer into HAB and response pairs and pulls
 * one word from each pair. The destructor closes the device and shuts hidapi down.
 */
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
    // Runs whether or not init was called or succeeded.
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
    bool answered = false;
    for (;;) {
        uint8_t report[65];
        // After a response, waiting longer would only delay the caller, who judges it.
        const int n = hid_read_timeout(handle, report, sizeof report, answered ? 0 : static_cast<int>(timeoutMs));
        if (n <= 0) {
            if (n < 0)
                _log_hid_error("hid_read_timeout failed", handle);
            break;
        }
        // A HAB report keeps only its id and four bytes, so it adds 5 bytes while a 65-byte
        // response report adds all 65; takeResponses counts on exactly these sizes.
        const int keep = report[0] == 3 && n >= 5 ? 5 : n;
        out.insert(out.end(), report, report + keep);
        total += keep;
        // Once set, answered stays set, so every later read in this call uses a zero wait.
        answered = answered || report[0] == 4;
    }
    return total;
}

std::vector<uint32_t> HID_SDPLoader::takeResponses(SDPBytes &in, size_t &stray) {
    constexpr size_t kHab = 5, kResponse = 65;
    std::vector<uint32_t> words;
    size_t at = 0;
    while (at < in.size()) {
        const size_t left = in.size() - at;
        if (in[at] == 3) {
            // In [3 a b c d 3 ...] the first HAB report is not followed by a response report, so
            // its 5 bytes are counted as stray.
            if (left > kHab && in[at + kHab] != 4) {
                stray += kHab; // a HAB report the ROM never followed up
                at += kHab;
                continue;
            }
            // Nothing of a partial pair is consumed, so the next call sees it again once readData
            // has appended the rest.
            if (left < kHab + kResponse)
                break; // its response report is still to come
            words.push_back(sdpResponseWord(in.data() + at + kHab + 1));
            at += kHab + kResponse;
        } else if (in[at] == 4 && left >= kResponse) {
            stray += kResponse;
            at += kResponse;
        } else {
            stray += left; // no way to tell where an unknown report ends
            at = in.size();
        }
    }
    // Only consumed bytes are erased, and a partial pair stays at the front.
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    return words;
}

bool HID_SDPLoader::getDataFromBuffer(const SDPBytes &in, unsigned offset, uint32_t &value) {
    if (in.size() != 70 || offset > 15)
        return false;
    // The word is ORed into value, so bits the caller set beforehand stay set; offset counts from
    // the first byte after the response report's id.
    value |= sdpResponseWord(in.data() + offset + 6);
    return true;
}
