#include "SDPLoader.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <string>

SDPLoader::~SDPLoader() { delete transport; }

bool SDPLoader::setLoader(SDPLoader_Interface *t) {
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
    if ((Log::Packages() & DEBUG_iMXSerial) == 0)
        return;
    std::string text;
    char hex[8];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%X ", b);
        text += hex;
    }
    Log::log(DEBUG_iMXSerial, "%s: %s\n", what, text.c_str());
}

bool SDPLoader::_expectResponse(unsigned timeoutMs) {
    SDPBytes in;
    transport->readData(in, timeoutMs);
    _printBuffer("Read", in);
    uint32_t value = 0;
    return transport->getDataFromBuffer(in, 0, value);
}

bool SDPLoader::_expectSuccess(unsigned timeoutMs) {
    SDPBytes in;
    transport->readData(in, timeoutMs);
    _printBuffer("Read", in);
    uint32_t value = 0;
    return transport->getDataFromBuffer(in, 0, value) && value == COMPLETE_WORD;
}

bool SDPLoader::_isConnectionAlive() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const SDPBytes status = _createStatusPacket();
        _printBuffer("Write", status);
        transport->writeData(status);
        if (_expectResponse(100))
            return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const SDPBytes &image, uint32_t loadAddress) {
    if (transport == nullptr)
        return SDP_NO_TRANSPORT;
    if (!_isConnectionAlive())
        return SDP_NO_ANSWER;
    const SDPBytes command = _createWriteFilePacket(loadAddress, static_cast<uint32_t>(image.size()));
    _printBuffer("Write", command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", transport->writeData(command));

    size_t position = 0;
    int total = 0;
    int loop = 0;
    while (position < image.size()) {
        SDPBytes early;
        if (transport->readData(early, 0) > 0) {
            _printBuffer("Read", early);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDP_DATA_IN_TRANSFER;
        }
        const size_t n = std::min(DATA_REPORT_BYTES, image.size() - position);
        SDPBytes packet;
        packet.reserve(n + 1);
        packet.push_back(0x02);
        packet.insert(packet.end(), image.begin() + static_cast<ptrdiff_t>(position),
                      image.begin() + static_cast<ptrdiff_t>(position + n));
        const ssize_t written = transport->writeData(packet);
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
    if (_expectSuccess(100)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_NOT_COMPLETE;
}

void SDPLoader::startLoader(uint32_t entryAddress) {
    if (transport == nullptr)
        return;
    const SDPBytes jump = _createJumpPacket(entryAddress);
    _printBuffer("Write", jump);
    transport->writeData(jump);
    SDPBytes in;
    transport->readData(in, 100);
    _printBuffer("Read", in);
}
