/*
 * Drives a serial ISP ROM through its text command protocol over an aStream. Connect or Attach
 * installs the stream and its line speed, and Sync performs the opening handshake. Later commands
 * go out through SendCommand, which first drops stale input and then reads back the echo while
 * echo is on; statusCommand also reads the status line that follows. Write and Read move data as
 * uuencoded lines grouped into checksummed blocks, repeating a block after RESEND. Prepare, Erase
 * and CopyToFlash act on flash, with sectors found through the sector table. The shared state is
 * the stream, the line speed that sets Response's wait, and the echo flag.
 */
#include "NXPSerial.h"
#include "Log.h"
#include "aTime.h"
#include "unix_streamserial.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Indexed by the ROM's numeric status code; GetErrorText sends every code outside 0..MAX_ERROR,
// and a null line, to the last entry.
const char *const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error"};

// Sixteen 4 KiB sectors from 0 to 0xFFFF, then fourteen 32 KiB sectors up to 0x7FFFF. The last row
// has size 0 and never matches; SectorFromAddress returns its number, 30, for any address outside
// the others.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},  {0x04000, 0x1000, 4},
    {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},  {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},
    {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11}, {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14},
    {0x0F000, 0x1000, 15}, {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23}, {0x50000, 0x8000, 24},
    {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27}, {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30}};

namespace {

// Connect passes the index into this table, not the rate itself, to aStream_CreateSerial.
constexpr uint32_t kSpeeds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// Index 2 is 9600, used when the requested rate exceeds every entry.
constexpr int kDefaultSpeedIndex = 2;
// GetLine spends these tries in 1 ms idle steps, which allows about 100 ms of silence for a status
// line and about 2 s for a block's checksum answer; kEchoTries bounds all empty reads of one echo.
constexpr unsigned kCommandTries = 100;
constexpr unsigned kChecksumTries = 2000;
constexpr unsigned kEchoTries = 100;
constexpr int kFirstCharacterGraceMs = 250;

// The bytes as hex and as text, for the send/receive package.
void _log_bytes(const char *direction, const uint8_t *bytes, size_t n) {
    // Formatting builds a string for every byte, so it is skipped when no log stream takes the
    // package.
    if (!Log::Takes(DEBUG_NXPSerial_SR))
        return;
    std::string hex, text;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X ", bytes[i]);
        hex += b;
        text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    }
    Log::log(DEBUG_NXPSerial_SR, "%s [%s] [%s]\n", direction, hex.c_str(), text.c_str());
}

// True when the last two characters are CR LF, which ends every ROM line.
bool _ends_line(const char *buffer, size_t count) {
    return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

} // namespace

// Closes any previous port first, even when name is null.
aErr NXPSerialClass::Connect(const char *name, uint32_t baudRate) {
    Disconnect();
    if (name == nullptr)
        return aErrParam;
    int index = kDefaultSpeedIndex;
    for (int i = 0; i < static_cast<int>(std::size(kSpeeds)); ++i) {
        // This picks the first speed at least as high as the one asked for: 100000 gives index 6
        // (115200), 0 gives index 0 (2400), and 500000 matches none and keeps index 2.
        if (kSpeeds[i] >= baudRate) {
            index = i;
            break;
        }
    }
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", name,
             static_cast<int>(kSpeeds[index]), index);
    // The stream holds the port exclusively (lock and exclusive mode) until it is destroyed.
    aStream *opened = nullptr;
    const aErr err = aStream_CreateSerial(name, index, 0, 0, 0, &opened);
    if (err == aErrNone) {
        // portName is set, truncated to its size, only after the port has opened.
        std::snprintf(portName, sizeof portName, "%s", name);
        // Attach gets the table speed rather than the requested one, because the table speed is
        // the rate the line runs at.
        return Attach(opened, kSpeeds[index]);
    }
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", name,
             err == aErrBusy ? "in use by another program" : aError_GetErrorText(err));
    return err;
}

// Takes ownership of opened and destroys any stream held before. baud sets Response's wait, so it
// must be the actual line rate.
aErr NXPSerialClass::Attach(aStream *opened, uint32_t lineBaud) {
    if (!aVALIDSTREAM(opened) || lineBaud == 0)
        return aErrParam;
    if (stream != nullptr)
        aStream_Destroy(&stream);
    stream = opened;
    baud = lineBaud;
    return aErrNone;
}

// Always succeeds, and does nothing without a stream.
aErr NXPSerialClass::Disconnect() {
    if (stream != nullptr)
        aStream_Destroy(&stream);
    return aErrNone;
}

// Each byte received is logged under the send/receive package, and the stream's error is passed up
// unchanged.
aErr NXPSerialClass::readByte(uint8_t &byte) {
    if (stream == nullptr)
        return aErrConnection;
    const aErr err = aStream_Read(stream, &byte, 1);
    if (err == aErrNone)
        _log_bytes("<<", &byte, 1);
    return err;
}

void NXPSerialClass::discardStale(const char *before) {
    if (stream == nullptr)
        return;
    size_t dropped = 0;
    uint8_t c = 0;
    // Only what is there now, without the read's own wait; bounded, as a line that never
    // stops talking is met by the command's own checks. A stream with no wait of its own
    // (a memory stream) has nothing stale to drop.
    while (dropped < 4096 && aStream_Wait(stream, -1, 0) == aErrNone && aStream_Read(stream, &c, 1) == aErrNone)
        ++dropped;
    if (dropped != 0)
        Log::log(DEBUG_NXPSerial, "Dropped %zu bytes that came late, before [%.*s]\n", dropped,
                 static_cast<int>(std::strcspn(before, "\r\n")), before);
}

// Only the write's result is returned. The echo, when read, is consumed so it cannot pass for the
// answer, and a mismatch shows only in the log.
aErr NXPSerialClass::Send(const char *text, bool readEcho) {
    if (stream == nullptr)
        return aErrConnection;
    const size_t n = std::strlen(text);
    _log_bytes(">>", reinterpret_cast<const uint8_t *>(text), n);
    const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t *>(text), n);
    // Reads back n-1 characters, leaving out the last one, so a single character such as "?" is
    // never read back.
    if (err == aErrNone && readEcho && n > 1) {
        size_t count = 0;
        GetEcho(text, n - 1, count);
    }
    return err;
}

aErr NXPSerialClass::SendCommand(const char *command, int waitMs) {
    if (stream == nullptr)
        return aErrConnection;
    const size_t n = std::strlen(command);
    // Stale bytes are dropped before the write, so a late reply to an earlier command cannot be
    // read as this command's echo or status.
    discardStale(command);
    _log_bytes(">>", reinterpret_cast<const uint8_t *>(command), n);
    const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t *>(command), n);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", command);
        return err;
    }
    // The optional pause comes before the echo is read.
    if (waitMs > 0)
        aTime_MSSleep(static_cast<uint32_t>(waitMs));
    // A short echo is only logged and is not an error; the status line that follows decides.
    if (echo && n > 1) {
        size_t count = 0;
        GetEcho(command, n - 1, count);
        if (count != n - 1)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(count),
                     static_cast<int>(n - 1));
    }
    return aErrNone;
}

// Reads one answer into buffer without a terminating NUL. Since want is at most size-1, a caller
// may always write buffer[count].
aErr NXPSerialClass::Response(char *buffer, size_t size, size_t &count, const char *expected, size_t expectedLength) {
    count = 0;
    if (buffer == nullptr || size < 2)
        return aErrParam;
    // With expected given, want is expectedLength, so expected[count] is read only below it.
    size_t want = expected != nullptr ? expectedLength : size - 1;
    want = std::min(want, size - 1);
    // The ROM has had time to send everything by then; what is missing after it is not coming.
    const uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baud) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() waiting %u ms for %zu characters\n", wait, want);
    aTime_MSSleep(wait);
    // A ROM behind a loaded machine's scheduler may not have started by then: its first
    // character gets a grace; after that a pause ends the answer.
    const auto firstBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstCharacterGraceMs);
    bool heard = false;
    aErr err = aErrNone;
    // The loop ends at want characters, at CR LF, or at the first read error (except aErrNotReady
    // before any character within the grace). The last read's error is returned, so reaching want
    // or a line end gives aErrNone.
    while (count < want) {
        uint8_t c = 0;
        err = readByte(c);
        if (err == aErrNotReady && !heard && std::chrono::steady_clock::now() < firstBy) {
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            break;
        }
        heard = true;
        // A leading CR or LF, left over from an echo read short of its line end, is skipped; Sync
        // relies on this after reading 13 echoed characters.
        if ((c == '\n' || c == '\r') && count == 0)
            continue;
        // NUL bytes are dropped while fewer than three characters are stored.
        if (c == 0 && count < 3)
            continue;
        // A mismatch is only logged: the byte is still stored, and the caller does the comparing.
        if (expected != nullptr && c != static_cast<uint8_t>(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(count), c, c, expected[count], static_cast<uint8_t>(expected[count]));
        buffer[count++] = static_cast<char>(c);
        if (_ends_line(buffer, count))
            break;
    }
    return err;
}

// Each empty read, and each LF before any character, costs one try and a 1 ms sleep, so tries is
// roughly the milliseconds of silence allowed. Other characters cost no tries. The result is
// always NUL-terminated, and the error returned is the last read's, which is aErrNotReady when the
// tries ran out.
aErr NXPSerialClass::GetLine(char *buffer, size_t size, size_t &count, unsigned tries) {
    count = 0;
    if (buffer == nullptr || size == 0)
        return aErrParam;
    aErr err = aErrNone;
    unsigned used = 0;
    while (count < size - 1 && used < tries) {
        uint8_t c = 0;
        err = readByte(c);
        // Only LF is skipped at the start; a leading CR is stored.
        if (err == aErrNotReady || (err == aErrNone && c == '\n' && count == 0)) {
            ++used;
            if (err == aErrNotReady)
                Log::log(DEBUG_NXPSerial_E, ".");
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone)
            break; // a failing port does not get better by asking again
        buffer[count++] = static_cast<char>(c);
        if (_ends_line(buffer, count))
            break;
    }
    buffer[count] = '\0';
    return err;
}

// A differing byte is logged and dropped without advancing, so the same character of text is still
// awaited. kEchoTries counts every empty read in the call, not only consecutive ones.
aErr NXPSerialClass::GetEcho(const char *text, size_t length, size_t &count) {
    count = 0;
    aErr err = aErrNone;
    unsigned empty = 0;
    while (count < length && empty < kEchoTries) {
        uint8_t c = 0;
        err = readByte(c);
        if (err == aErrNotReady) {
            ++empty;
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone)
            break;
        if (c == static_cast<uint8_t>(text[count])) {
            ++count;
        } else {
            Log::log(DEBUG_NXPSerial_E, "Echo byte %02X does not match %02X\n", c, static_cast<uint8_t>(text[count]));
        }
    }
    return err;
}

// strtol with base 0 reads the leading number in C notation and ignores any text after it.
const char *NXPSerialClass::GetErrorText(const char *line) {
    const long code = line != nullptr ? std::strtol(line, nullptr, 0) : MAX_ERROR;
    return ERROR_TEXT[(code < 0 || code > MAX_ERROR) ? MAX_ERROR : code];
}

// The ROM answers "?" with "Synchronized"; that word is sent back, echoed and acknowledged with
// OK; then CRYSTAL_DEFAULT times 1000, rounded, is sent, echoed and acknowledged. Only the first
// answer and the last OK decide the result, and the others only reach the log.
aErr NXPSerialClass::Sync() {
    char buffer[64];
    size_t count = 0;
    discardStale("?");
    Send("?", false);
    const char *synchronized = "Synchronized\r\n";
    // 14 characters, including the CR LF.
    aErr err = Response(buffer, sizeof buffer, count, synchronized, 14);
    buffer[count] = '\0';
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 aError_GetErrorText(err), buffer);
        return err;
    }
    if (std::strncmp(buffer, synchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);

    // Reading 13 characters takes the echo up to its CR. The LF left behind is skipped as a
    // leading character by the next Response.
    Send(synchronized, false);
    Response(buffer, sizeof buffer, count, synchronized, 13);

    std::memset(buffer, 0, sizeof buffer);
    Response(buffer, sizeof buffer, count, "OK\r\n", 4);
    buffer[count] = '\0';
    if (std::strncmp(buffer, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");

    char crystal[32];
    // The value goes out as a decimal line: a CRYSTAL_DEFAULT of 12 would become "12000\r\n".
    std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
    Send(crystal, false);
    const size_t crystalLength = std::strlen(crystal);
    // As with the sync word, the echo is read without its final LF.
    Response(buffer, sizeof buffer, count, crystal, crystalLength - 1);
    // The result of this final OK is what Sync returns.
    return Response(buffer, sizeof buffer, count, "OK\r\n", 4);
}

// Sends a command and reads its status line within kCommandTries. Any character other than '0' at
// GetErrorIndex(count) gives aErrParam, so ROM codes can be told apart only through the log.
aErr NXPSerialClass::statusCommand(const char *command, bool logErrorText) {
    aErr err = SendCommand(command, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command, aError_GetErrorText(err));
        return err;
    }
    char line[128];
    size_t count = 0;
    err = GetLine(line, sizeof line, count, kCommandTries);
    if (count == 0) {
        // Nothing at all came back: the port, not the ROM, is the failure.
        Log::log(DEBUG_NXPSerial, "Error no status for [%s]\n", command);
        return err != aErrNone ? err : aErrNotReady;
    }
    // Only this one character is tested; the text from here on is what GetErrorText parses.
    if (line[GetErrorIndex(count)] != '0') {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", line);
        if (logErrorText)
            Log::log(DEBUG_NXPSerial, "%s\n", GetErrorText(line + GetErrorIndex(count)));
        return aErrParam;
    }
    return aErrNone;
}

// Sent through statusCommand without logging error text.
aErr NXPSerialClass::Unlock() { return statusCommand("U 23130\r\n", false); }

aErr NXPSerialClass::SetEcho(bool on) {
    char command[16];
    std::snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
    const aErr err = statusCommand(command, false);
    // The flag changes only on success, and the A command's own echo is still checked under the
    // old setting.
    if (err == aErrNone)
        echo = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char command[32];
    // Only the ROM is told the new rate; stream and baud keep their values.
    std::snprintf(command, sizeof command, "B %u %d\r\n", rate, 1);
    return statusCommand(command, false);
}

// Takes sector numbers such as SectorFromAddress returns. An inverted range is rejected before
// anything is sent.
aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char command[32];
    std::snprintf(command, sizeof command, "P %u %u\r\n", first, last);
    return statusCommand(command, true);
}

// Same checks as Prepare.
aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first)
        return aErrParam;
    char command[32];
    std::snprintf(command, sizeof command, "E %u %u\r\n", first, last);
    return statusCommand(command, true);
}

// count must be a positive multiple of 4. After the W status, data goes out in blocks of up to
// LINES_PER_CHECKSUM lines of up to MAX_BYTES_PER_LINE bytes, each block closed by its byte sum.
// OK moves accepted to the block's end and RESEND repeats the block; anything else, including no
// answer, gives aErrIO.
aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t *data) {
    if (count == 0 || count % 4 != 0 || data == nullptr)
        return aErrParam;
    char command[48];
    std::snprintf(command, sizeof command, "W %u %u\r\n", ramAddress, count);
    aErr err = statusCommand(command, true);
    if (err != aErrNone)
        return err;

    uint32_t accepted = 0;
    // RESENDs are counted over the whole transfer, not per block.
    unsigned retries = 0;
    while (accepted < count) {
        // position restarts at accepted, which is what makes a RESEND repeat the same block.
        uint32_t position = accepted;
        uint32_t checksum = 0;
        for (unsigned lines = 0; position < count && lines < LINES_PER_CHECKSUM; ++lines) {
            const uint32_t n = std::min<uint32_t>(MAX_BYTES_PER_LINE, count - position);
            // An encoded line needs one length character, four characters per 3 bytes, and a NUL:
            // 45 bytes take 62 characters.
            char line[64];
            uuencode(line, data + position, n);
            if ((err = Send(line, echo)) != aErrNone || (err = Send("\r\n", echo)) != aErrNone)
                return err;
            // The checksum sums the raw bytes, not the encoded text: bytes 01 02 FF give 258, sent
            // as "258\r\n".
            checksum += sum(data + position, n);
            position += n;
        }
        char text[24];
        std::snprintf(text, sizeof text, "%u\r\n", checksum);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        if ((err = Send(text, echo)) != aErrNone)
            return err;
        char answer[64];
        size_t got = 0;
        const auto start = std::chrono::steady_clock::now();
        // The read's error is not checked, because an empty answer fails both comparisons below.
        GetLine(answer, sizeof answer, got, kChecksumTries);
        Log::log(DEBUG_NXPSerial_E, "Write() checksum answer after %lld ms\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count()));
        if (std::strcmp(answer, "OK\r\n") == 0) {
            accepted = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(accepted),
                     static_cast<int>(count), 100.0 * accepted / count);
        } else if (std::strcmp(answer, "RESEND\r\n") == 0) {
            if (++retries >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
            return aErrIO;
        }
    }
    return aErrNone;
}

// Read mirrors Write: lines are decoded into buffer, and after each block the ROM's checksum line
// is compared with the sum of the decoded bytes. A match sends OK; a miss sends RESEND and decodes
// the same block again over the same bytes.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t *buffer) {
    if (count == 0 || count % 4 != 0 || buffer == nullptr)
        return aErrParam;
    char command[48];
    std::snprintf(command, sizeof command, "R %u %u\r\n", address, count);
    aErr err = statusCommand(command, true);
    if (err != aErrNone)
        return err;

    uint32_t accepted = 0;
    unsigned retries = 0;
    while (accepted < count) {
        uint32_t position = accepted;
        // Each block must have as many lines as the ROM sends per checksum, and stopping at count
        // lets the last block be short.
        for (unsigned lines = 0; position < count && lines < LINES_PER_CHECKSUM; ++lines) {
            char line[128];
            size_t got = 0;
            err = GetLine(line, sizeof line, got, kCommandTries);
            if (got == 0)
                return err != aErrNone ? err : aErrNotReady;
            // Passing the space left keeps a line from writing past count. A line announcing more
            // than that, or a length of 0, decodes to 0 and is reported as bad.
            const size_t n = uudecode(buffer + position, count - position, line);
            if (n == 0) {
                Log::log(DEBUG_NXPSerial, "Read() bad line [%s]\n", line);
                return aErrIO;
            }
            position += static_cast<uint32_t>(n);
        }
        char line[64];
        size_t got = 0;
        err = GetLine(line, sizeof line, got, kChecksumTries);
        if (got == 0)
            return err != aErrNone ? err : aErrNotReady;
        // strtoul stops at the CR, so the line end needs no stripping.
        const uint32_t expected = static_cast<uint32_t>(std::strtoul(line, nullptr, 10));
        if (expected == sum(buffer + accepted, position - accepted)) {
            accepted = position;
            if ((err = Send("OK\r\n", echo)) != aErrNone)
                return err;
        } else {
            if (++retries >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            if ((err = Send("RESEND\r\n", echo)) != aErrNone)
                return err;
        }
    }
    return aErrNone;
}

// flashAddress must be 256-aligned and count one of the sizes CopyLength rounds to; anything else
// is rejected before sending.
aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char command[64];
    std::snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return statusCommand(command, true);
}

// Uses SendCommand alone, so no status line is read; whatever the ROM sends stays until the next
// command's discardStale.
aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char command[32];
    std::snprintf(command, sizeof command, "G %u T\r\n", address);
    return SendCommand(command, 0);
}

// Accepts only a complete CR LF line parsed in C notation (base 0), and leaves value unchanged on
// failure.
aErr NXPSerialClass::readNumberLine(uint32_t &value) {
    char line[64];
    size_t count = 0;
    const aErr err = GetLine(line, sizeof line, count, kCommandTries);
    if (count == 0 || !_ends_line(line, count))
        return err != aErrNone ? err : aErrNotReady;
    value = static_cast<uint32_t>(std::strtoul(line, nullptr, 0));
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
    aErr err = SendCommand("N\r\n", 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N", aError_GetErrorText(err));
        return err;
    }
    char status[64];
    size_t count = 0;
    // The status line is consumed unchecked; only the four number lines decide the result.
    GetLine(status, sizeof status, count, kCommandTries);
    // Four words or none: a fingerprint with made-up zeros would name another chip.
    uint32_t words[4] = {};
    for (uint32_t &word : words)
        if ((err = readNumberLine(word)) != aErrNone)
            return err;
    // deviceId changes only when all four words were read.
    std::copy(std::begin(words), std::end(words), deviceId);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(uint32_t &number) {
    aErr err = SendCommand("J\r\n", 0);
    if (err != aErrNone)
        return err;
    char status[64];
    size_t count = 0;
    // number keeps its old value unless a complete line follows.
    GetLine(status, sizeof status, count, kCommandTries);
    return readNumberLine(number);
}

aErr NXPSerialClass::GetBootLoaderVersion(uint32_t &major, uint32_t &minor) {
    aErr err = SendCommand("K\r\n", 0);
    if (err != aErrNone)
        return err;
    char status[64];
    size_t count = 0;
    GetLine(status, sizeof status, count, kCommandTries);
    // major may already be set when reading minor fails.
    if ((err = readNumberLine(major)) != aErrNone)
        return err;
    return readNumberLine(minor);
}

// Rounds up to the next copy size: 0 and 300 give 256 and 512, and 4096 stays 4096. Above 4096, n
// comes back unchanged and CopyToFlash then rejects it.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    for (uint32_t length : {256u, 512u, 1024u, 4096u})
        if (n <= length)
            return length;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

// Linear search: 0x12345 lies 0x2345 into sector 16, 0xFFFF is in sector 15, and 0x80000 matches
// nothing and gives 30.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const Sector &s : NXP_LPC17XX_sectors)
        if (s.size != 0 && address >= s.start && address - s.start < s.size)
            return s.number;
    return 30;
}

// Wraps modulo 2^32, as does the checksum it is compared with.
uint32_t NXPSerialClass::sum(const uint8_t *data, size_t n) {
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += data[i];
    return total;
}

// Maps six bits to a printable character, with 0 written as '`' rather than a space: 1 gives '!'
// and 63 gives '_'.
char NXPSerialClass::uuchar(uint8_t v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

// The first character is the byte count, then every 3 bytes become 4 characters, with the last
// group padded with zeros. out is NUL-terminated, but the NUL is not counted: "ABC" encodes as
// "#04)#" and 5 is returned.
size_t NXPSerialClass::uuencode(char *out, const uint8_t *data, size_t n) {
    n = std::min<size_t>(n, MAX_BYTES_PER_LINE);
    size_t at = 0;
    out[at++] = uuchar(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        // For "ABC" the group is 0x414243, which splits into 16, 20, 9 and 3, giving "04)#".
        const uint32_t group = b0 << 16 | b1 << 8 | b2;
        for (int shift = 18; shift >= 0; shift -= 6)
            out[at++] = uuchar(static_cast<uint8_t>(group >> shift));
    }
    out[at] = '\0';
    return at;
}

// Returns the number of bytes decoded: 0 for an empty line, a length of zero, or a buffer smaller
// than the length. A line too short for its length is logged and yields fewer bytes.
size_t NXPSerialClass::uudecode(uint8_t *buffer, size_t size, const char *line) {
    if (line == nullptr || line[0] == '\0')
        return 0;
    // The mask turns '`' into 0, matching uuchar.
    const size_t n = static_cast<size_t>((line[0] - 32) & 0x3F);
    if (size < n)
        return 0;
    size_t length = std::strlen(line);
    // Trailing CR and LF are not data, and available counts only the characters after the length
    // character.
    while (length > 1 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    const size_t available = length - 1;
    size_t produced = 0;
    for (size_t group = 0; produced < n; ++group) {
        // Each group needs four characters. "#04)#" has 4 available, so its one group yields 3
        // bytes and the loop stops at n.
        if ((group + 1) * 4 > available) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        uint32_t bits = 0;
        for (size_t k = 0; k < 4; ++k)
            bits = bits << 6 | static_cast<uint32_t>((line[1 + group * 4 + k] - 32) & 0x3F);
        for (int shift = 16; shift >= 0 && produced < n; shift -= 8)
            buffer[produced++] = static_cast<uint8_t>(bits >> shift);
    }
    return produced;
}
