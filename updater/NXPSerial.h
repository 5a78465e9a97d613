#pragma once
// The host side of the LPC17xx ROM's in-system programming exchanges over a UART: autobaud
// handshake, ASCII commands with a status line each, and data as UU-encoded lines with a
// decimal checksum after every 20 lines. Results are aErr codes; every step is logged under
// DEBUG_NXPSerial (progress and errors), DEBUG_NXPSerial_E (reader detail) and
// DEBUG_NXPSerial_SR (the bytes). Main thread only.
#include "Serial_SDPLoader_unix.h"
#include "aError.h"
#include "aStream.h"

#include <cstddef>
#include <cstdint>

class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, announced in kHz
    static constexpr unsigned MAX_BYTES_PER_LINE = 45;
    static constexpr unsigned LINES_PER_CHECKSUM = 20;
    static constexpr unsigned MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM staging buffer for flash copies

    // The ROM's return codes by number; entry MAX_ERROR for anything else.
    static const char *const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t number;
    };
    // 16 sectors of 4 KB from 0, 14 of 32 KB from 0x10000, then a sentinel (number 30).
    static const Sector NXP_LPC17XX_sectors[31];

    NXPSerialClass() = default;
    ~NXPSerialClass() { Disconnect(); }
    NXPSerialClass(const NXPSerialClass &) = delete;
    NXPSerialClass &operator=(const NXPSerialClass &) = delete;

    // Opens the port at the first listed speed at or above baudRate (9600 above 230400), held
    // exclusively: aErrBusy when another program has it. Closes any stream open before.
    aErr Connect(const char *portName, uint32_t baudRate);
    // The same over a stream already open at `lineBaud` (taken over, destroyed by Disconnect).
    aErr Attach(aStream *stream, uint32_t lineBaud);
    aErr Disconnect();

    aErr Sync();
    // Writes text; with readEcho, reads back its echo (all characters but the last).
    aErr Send(const char *text, bool readEcho);
    // Writes a command, sleeps waitMs when positive, reads its echo while echo is on.
    aErr SendCommand(const char *command, int waitMs);

    // Readers. Response waits for the expected text's transmission time first and then reads
    // without waiting; GetLine reads up to a line end within `tries` empty reads of 1 ms; GetEcho
    // matches up to `length` characters of text within 100 empty reads. count: characters kept.
    aErr Response(char *buffer, size_t size, size_t &count, const char *expected, size_t expectedLength);
    aErr GetLine(char *buffer, size_t size, size_t &count, unsigned tries);
    aErr GetEcho(const char *text, size_t length, size_t &count);

    // Where the status digit sits in a status line of `count` characters.
    size_t GetErrorIndex(size_t count) const { return echo && count > 2 ? count - 3 : 0; }
    static const char *GetErrorText(const char *line);

    // One command each; a status other than 0 gives aErrParam.
    aErr Unlock();
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t rate);
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    // count: a non-zero multiple of 4. RESEND answers are retried within MAX_READ_RETRY
    // (aErrTimeout beyond); any other checksum answer is aErrIO.
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t *data);
    aErr Read(uint32_t address, uint32_t count, uint8_t *buffer);
    // flashAddress: a multiple of 256; count: 256, 512, 1024 or 4096.
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    // Starts the code at address in Thumb mode; no status is read (the ROM is gone).
    aErr ExecuteFrom(uint32_t address);
    // The four words of the chip's serial number into deviceId, in the order received.
    aErr GetDeviceID();
    aErr GetPartNumber(uint32_t &number);
    aErr GetBootLoaderVersion(uint32_t &major, uint32_t &minor);

    // 256, 512, 1024 or 4096, the smallest at or above n; n itself above 4096.
    static uint32_t CopyLength(uint32_t n);
    // The sector holding address; 30 when none does.
    static uint32_t SectorFromAddress(uint32_t address);
    static uint32_t sum(const uint8_t *data, size_t n);
    static char uuchar(uint8_t v);
    // One UU line for n (at most 45) bytes into out (room for 62), terminated; its length.
    static size_t uuencode(char *out, const uint8_t *data, size_t n);
    // The bytes of one UU line into buffer; 0 when buffer is smaller than the line's count.
    static size_t uudecode(uint8_t *buffer, size_t size, const char *line);
    // Transmission time of n characters and two more at 9 bits a character, in ms.
    static uint32_t WAIT_TIME_MS(uint32_t n, uint32_t baud) { return (n * 9000 + 18000) / baud + 1; }

    bool Echo() const { return echo; }
    // Records whether the ROM echoes, as found out on the line, without telling the ROM.
    void AssumeEcho(bool on) { echo = on; }
    uint32_t Baud() const { return baud; }
    const char *PortName() const { return portName; }
    const uint32_t *DeviceId() const { return deviceId; }

  private:
    aErr readByte(uint8_t &byte);
    // Drops what the ROM sent before a command: a line that came after its wait answers an
    // earlier command and must not be read as this one's answer.
    void discardStale(const char *before);
    aErr statusCommand(const char *command, bool logErrorText);
    aErr readNumberLine(uint32_t &value);

    aStream *stream = nullptr;
    bool echo = true; // the ROM echoes from power-on
    uint32_t baud = 0;
    char portName[2048] = {};
    uint32_t deviceId[4] = {};
};
