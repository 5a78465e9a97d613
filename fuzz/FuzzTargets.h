#pragma once
// One input of each fuzz target, shared by the libFuzzer mains in fuzz/ and by the unit
// test that replays saved inputs in every build. Each feeds the bytes to the parser's real
// entry points, then checks what the parser promises about its result. False (with the
// broken promise on stderr) when a check fails; memory faults are the sanitizers' to report.
#include <cstddef>
#include <cstdint>

// First byte even: the rest is a whole BIRD file. Odd: the rest is a 6-byte header and the
// block stream, compressed here, so mutations reach the block parser instead of zlib.
bool FuzzBirdFile(const uint8_t *data, size_t size);
// The bytes are an update server answer body: the "ok" check, each answer's parser, Base64.
bool FuzzServerAnswer(const uint8_t *data, size_t size);
// The bytes are a settings file: loaded, saved and loaded again.
bool FuzzKeyValueStore(const uint8_t *data, size_t size);
// The bytes arrive on a COBS framed stream and are assembled into packets; written to one,
// they must come back as the packets they hold. Also the bare COBS and CRC-8 functions.
bool FuzzPacketStream(const uint8_t *data, size_t size);
// LPC ISP: the first byte is flags (bit 0: the ROM echoes) and the count of operations
// (bits 1-3, plus one), then one byte per operation (low nibble: which, high nibble: its
// argument), then what the ROM sends. In the ROM's bytes 0xFF 0xFF is a 0xFF and 0xFF before
// anything else is a read that finds nothing; past the end the port fails. Also uudecode and
// GetErrorText on each line of those bytes.
bool FuzzIspReplies(const uint8_t *data, size_t size);
// i.MX serial download: byte 0 picks the transport (bit 0: UART, else HID) whose word
// rule is used, bytes 1-2 the image size; the rest are the answers to the reads in turn,
// each a length byte and its bytes. writeLoader and startLoader run against them.
bool FuzzSdpResponses(const uint8_t *data, size_t size);
// Bytes 0-3 are the sender's address, the rest datagrams (a length byte and its bytes),
// each parsed as a TCP/IP discovery reply as it came and as the 16-byte receive cuts it.
bool FuzzDiscoveryReplies(const uint8_t *data, size_t size);
// USB read path: byte 0 the driver's state and error count, then IN transfers, each a
// result byte, a 16-bit length (modulo 1025) and its bytes, read out through the driver.
bool FuzzUsbInTransfers(const uint8_t *data, size_t size);

// Debug log of every package to /dev/null, so the log lines that quote parsed text are
// formatted too. The previous packages come back with RestoreLog.
void FuzzLogEverything();
void FuzzRestoreLog();
