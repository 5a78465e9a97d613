/*
 * Drives a ROM's serial download protocol through a transport object that the loader owns.
 * Commands are 17-byte reports built by _fillCommand; the loader image follows as data reports,
 * and a jump command starts it. Incoming bytes collect in pending and the transport turns them
 * into 32-bit answer words. Status probes from _isConnectionAlive may be answered late, so
 * unansweredProbes counts the answers still owed; _answered, _discardStale and _responses take
 * them off, so such a word is not read as the answer to a later command. setLoader must succeed
 * first; without a transport, init, writeLoader and startLoader do nothing beyond their early
 * return.
 */
#include "SDPLoader.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <string>

// The loader owns the transport it took in setLoader.
SDPLoader::~SDPLoader() { delete transport; }

bool SDPLoader::setLoader(SDPLoader_Interface *t) {
    // Only the first non-null transport is taken; a refused one is not stored, so its caller keeps
    // ownership of it.
    if (t == nullptr || transport != nullptr)
        return false;
    transport = t;
    return true;
}

int SDPLoader::init() {
    if (transport == nullptr)
        return SDP_NO_TRANSPORT;
    return transport->init() ? SDP_OK : SDP_OPEN_FAILED;
}

SDPBytes SDPLoader::_fillCommand(uint16_t type, uint32_t address, uint8_t format, uint32_t count, uint32_t data) {
    // Report id, then the 16-byte command with big-endian fields.
    SDPBytes p;
    // The fields take 1 + 2 + 4 + 1 + 4 + 4 = 16 bytes; the resize below pads to 17 with one zero
    // byte.
    p.reserve(17);
    p.push_back(0x01);
    p.push_back(static_cast<uint8_t>(type >> 8));
    p.push_back(static_cast<uint8_t>(type));
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(address >> shift));
    p.push_back(format);
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(count >> shift));
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(data >> shift));
    p.resize(17, 0);
    return p;
}

SDPBytes SDPLoader::_createStatusPacket() { return _fillCommand(CMD_ERROR_STATUS, 0, 0, 0, 0); }

SDPBytes SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t size) {
    return _fillCommand(CMD_WRITE_FILE, address, 0x20, size, 0);
}

SDPBytes SDPLoader::_createJumpPacket(uint32_t address) { return _fillCommand(CMD_JUMP_ADDRESS, address, 0, 0, 0); }

void SDPLoader::_printBuffer(const char *what, const SDPBytes &bytes) {
    // Checked first, so the hex text is built only when the package is logged.
    if (!Log::Takes(DEBUG_iMXSerial))
        return;
    std::string text;
    char hex[8];
    for (uint8_t b : bytes) {
        // Each byte is uppercase hex without padding, followed by a space: 0x0A gives "A ".
        std::snprintf(hex, sizeof hex, "%X ", b);
        text += hex;
    }
    Log::log(DEBUG_iMXSerial, "%s: %s\n", what, text.c_str());
}

// The whole buffer yields at most one word, read from offset 0; when getDataFromBuffer fails,
// every byte counts as stray. The buffer is emptied either way.
std::vector<uint32_t> SDPLoader_Interface::takeResponses(SDPBytes &in, size_t &stray) {
    std::vector<uint32_t> words;
    uint32_t value = 0;
    if (in.empty())
        return words;
    if (getDataFromBuffer(in, 0, value))
        words.push_back(value);
    else
        stray += in.size();
    in.clear();
    return words;
}

void SDPLoader::_send(const char *what, const SDPBytes &packet) {
    _printBuffer(what, packet);
    transport->writeData(packet);
}

std::vector<uint32_t> SDPLoader::_take(unsigned waitMs, const char *what, size_t &stray, bool &heard) {
    SDPBytes in;
    // heard reports any bytes at all, even ones that form no word, so callers can tell silence
    // from noise.
    transport->readData(in, waitMs);
    heard = !in.empty();
    if (!heard)
        return {};
    _printBuffer(what, in);
    // New bytes join pending, which lives between calls, and the transport takes words out of it.
    pending.insert(pending.end(), in.begin(), in.end());
    return transport->takeResponses(pending, stray);
}

// Clamped at zero: with 2 owed and 3 words, the count becomes 0.
void SDPLoader::_answered(size_t answers) { unansweredProbes -= std::min(unansweredProbes, static_cast<int>(answers)); }

void SDPLoader::_discardStale() {
    size_t stray = 0;
    bool heard = false;
    // A zero wait picks up only what has already arrived.
    const std::vector<uint32_t> words = _take(0, "Stale", stray, heard);
    if (!heard)
        return;
    _answered(words.size());
    Log::log(DEBUG_iMXSerial, "Dropped %zu earlier answers and %zu stray bytes before the command\n", words.size(),
             stray);
}

std::vector<uint32_t> SDPLoader::_responses(unsigned waitMs, size_t &stray, bool &heard) {
    std::vector<uint32_t> kept;
    for (uint32_t word : _take(waitMs, "Read", stray, heard)) {
        // A status probe is never answered with the completion word.
        if (word != COMPLETE_WORD && unansweredProbes > 0) {
            --unansweredProbes;
            Log::log(DEBUG_iMXSerial, "Dropped a late answer to a status probe (%08X)\n", word);
            continue;
        }
        kept.push_back(word);
    }
    return kept;
}

bool SDPLoader::_isConnectionAlive() {
    _discardStale();
    // Each attempt adds one owed answer before it reads; stray bytes alone do not count as a
    // reply, only a word does.
    for (int attempt = 0; attempt < PROBES; ++attempt) {
        _send("Write", _createStatusPacket());
        ++unansweredProbes;
        size_t stray = 0;
        bool heard = false;
        // Every probe asks the same, so an answer to any of them shows the ROM is there; the
        // answers still owed are dropped as they come.
        const std::vector<uint32_t> words = _take(PROBE_WAIT_MS, "Read", stray, heard);
        if (!words.empty()) {
            _answered(words.size());
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const SDPBytes &image, uint32_t loadAddress) {
    if (transport == nullptr)
        return SDP_NO_TRANSPORT;
    if (!_isConnectionAlive())
        return SDP_NO_ANSWER;
    // Clears what arrived after the probe that got through.
    _discardStale();
    const SDPBytes command = _createWriteFilePacket(loadAddress, static_cast<uint32_t>(image.size()));
    _printBuffer("Write", command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", transport->writeData(command));

    size_t position = 0;
    int total = 0;
    int loop = 0;
    while (position < image.size()) {
        // Late answers to the probes may still come; anything else means the ROM gave up.
        size_t stray = 0;
        bool heard = false;
        // A zero-wait read before each report: any kept word, whether the completion word or
        // anything not taken as a probe answer, or any stray byte aborts the transfer.
        if (!_responses(0, stray, heard).empty() || stray != 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDP_DATA_IN_TRANSFER;
        }
        // The last report carries whatever remains, which can be fewer than DATA_REPORT_BYTES.
        const size_t n = std::min(DATA_REPORT_BYTES, image.size() - position);
        SDPBytes packet;
        packet.reserve(n + 1);
        // Data reports begin with report id 0x02, as commands begin with 0x01.
        packet.push_back(0x02);
        packet.insert(packet.end(), image.begin() + static_cast<ptrdiff_t>(position),
                      image.begin() + static_cast<ptrdiff_t>(position + n));
        const ssize_t written = transport->writeData(packet);
        // position advances by the full n even when writeData reports fewer bytes; total only sums
        // what it reports.
        position += n;
        total += static_cast<int>(written > 0 ? written : 0);
        ++loop;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written, total, loop,
                 static_cast<long>(position), static_cast<ssize_t>(packet.size()));
        if (written < 0) {
            // A port that takes nothing more would fail every packet after this one as well.
            Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
            return SDP_NOT_COMPLETE;
        }
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    // The completion word by its value, whatever late probe answers come before it. A bounded
    // number of reads, each ending early once a response is in.
    for (int reads = 0; reads < PROBES + 3; ++reads) {
        size_t stray = 0;
        bool heard = false;
        const std::vector<uint32_t> words = _responses(COMPLETE_WAIT_MS, stray, heard);
        if (stray != 0)
            Log::log(DEBUG_iMXSerial, "Ignored %zu stray bytes after the file\n", stray);
        // A read with no bytes at all ends the wait.
        if (!heard)
            break; // the whole wait passed in silence
        // Every word was dropped as a probe answer, so another read follows.
        if (words.empty())
            continue;
        // Only the first kept word decides the result.
        if (words.front() == COMPLETE_WORD) {
            Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
            return SDP_OK;
        }
        Log::log(DEBUG_iMXSerial, "The ROM answered the file with %08X\n", words.front());
        break;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_NOT_COMPLETE;
}

void SDPLoader::startLoader(uint32_t entryAddress) {
    if (transport == nullptr)
        return;
    // Stale answers are cleared before the jump, so what is read next follows it.
    _discardStale();
    _send("Write", _createJumpPacket(entryAddress));
    SDPBytes in;
    // Reads for up to 100 ms only so that the answer is logged; startLoader returns nothing, so
    // that answer is never checked.
    transport->readData(in, 100);
    _printBuffer("Read", in);
}
