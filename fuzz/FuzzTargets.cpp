/*
 * Drives parsers and protocol routines of the program with fuzzer bytes and checks the promises
 * each one makes, printing the first broken promise to stderr and returning false. Each exported
 * Fuzz function splits its input into parameters and payload and feeds them to the routine under
 * test. Where a routine has a format, a reference model is built beside it: a base64 encoder, a UU
 * line writer, the packets a COBS writer should emit, the result SDP loading should reach, and the
 * rules of the USB reader. FuzzLogEverything and FuzzRestoreLog bracket runs so that all logging
 * is formatted into /dev/null.
 */
#include "FuzzTargets.h"

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "MemoryStream.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "UpdateServerRequest.h"
#include "aPacket.h"
#include "aStream_CobsEncoding.h"
#include "axusb_driver.h"
#include "base64.h"
#include "cobs.h"
#include "crc8.h"
#include "discover.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns false so that CHECK can return its result straight from the caller. The message names
// the target and quotes the failed condition's source text.
bool _broken(const char *target, const char *promise) {
    fprintf(stderr, "%s: broken promise: %s\n", target, promise);
    return false;
}

// Usable only in functions that return bool, since a failed condition returns false from the
// caller. The do/while(0) wrapper makes it one statement, so it works as the unbraced body of if
// and for, as it is used below.
#define CHECK(target, condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            return _broken(target, #condition);                                                                        \
    } while (0)

// --- BIRD images ---

bool _inside(const BirdFile &bird, const BirdBlock &block) {
    // A block is inside when it starts at or after the stream's start and its length fits in the
    // bytes left from its start to the end. Comparing against end - block.data, rather than
    // forming block.data + length, keeps the pointer sum from going past the end.
    const uint8_t *begin = bird.GetData();
    const uint8_t *end = begin + bird.GetDataSize();
    return begin != nullptr && block.data >= begin && block.length <= static_cast<size_t>(end - block.data);
}

// Bytes of the stream that no firmware payload covers: the only ones that personalising
// and decoding must leave alone.
Bytes _outside_firmware(const BirdFile &bird) {
    // A 1 marks a kept byte. For each firmware block only the bytes after its first four are
    // cleared, so those four bytes count as outside. For example, a block at offset 10 of length 8
    // clears offsets 14 to 17.
    Bytes mask(bird.GetDataSize(), 1);
    for (const BirdBlock &block : bird.GetBlocks())
        if (block.type == BirdFile::BLOCK_FIRMWARE)
            for (uint32_t i = 4; i < block.length; ++i)
                mask[static_cast<size_t>(block.data - bird.GetData()) + i] = 0;
    // Kept bytes are gathered in stream order, so two results compare equal only if no kept byte
    // changed or moved.
    Bytes kept;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i])
            kept.push_back(bird.GetData()[i]);
    return kept;
}

// Joins the firmware payloads in FindBlocks order, each one without its 4-byte head. This is the
// same part that _outside_firmware treats as the payload.
Bytes _payloads(const BirdFile &bird) {
    Bytes all;
    for (const BirdBlock &block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE))
        all.insert(all.end(), block.data + 4, block.data + block.length);
    return all;
}

// Runs only after a successful load. compressedLength is the image size without its 6-byte head.
bool _check_loaded(BirdFile &bird, size_t compressedLength) {
    const char *t = "bird";
    CHECK(t, bird.GetDataSize() <= BirdFile::InflateLimit(compressedLength));
    CHECK(t, bird.GetBlockCount() == bird.GetBlocks().size());
    size_t found = 0;
    // Counting blocks under every type from 0 to the mask must give the total, so FindBlocks
    // splits the blocks by type without losing any.
    for (unsigned type = 0; type <= BIRD_FILE_TYPE_MASK; ++type)
        found += bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(type)).size();
    CHECK(t, found == bird.GetBlocks().size());
    for (const BirdBlock &block : bird.GetBlocks()) {
        CHECK(t, _inside(bird, block));
        // The flags must fit in three bits. Loader and firmware blocks must hold at least the
        // 4-byte head that the payload helpers skip.
        CHECK(t, block.type <= BIRD_FILE_TYPE_MASK && block.flags <= 7);
        if (block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE)
            CHECK(t, block.length >= 4);
    }
    CHECK(t, bird.GetBuild() < 1000000000000000ULL); // 15 digits at most
    const std::string version = bird.GetVersion();
    CHECK(t, version.size() <= 15 && version.find(' ') == std::string::npos);
    (void)bird.GetSerialNumber();
    (void)bird.ValidateModel("");
    (void)bird.ValidateModel("TEST");

    // Replacing the serial number may change payload bytes only. The kept bytes taken before the
    // change must come out the same afterwards.
    const Bytes kept = _outside_firmware(bird);
    (void)bird.ReplaceSerialNumber(0x40F5849A);
    CHECK(t, _outside_firmware(bird) == kept);

    // Decoding undoes the test writer's encoding, which shares no code with the reader.
    const uint32_t fingerprint[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    // The payloads are copied before DecodeFirmwareBlocks rewrites them in place, so they can be
    // compared with the re-encoding below.
    const Bytes encoded = _payloads(bird);
    CHECK(t, bird.DecodeFirmwareBlocks(fingerprint));
    CHECK(t, _outside_firmware(bird) == kept);
    Bytes again;
    // Each decoded payload is encoded again with BirdBuilder under the same fingerprint. The
    // joined result must equal the bytes as loaded, so decoding inverts the builder's encoding.
    for (const BirdBlock &block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        Bytes encodedBlock = BirdBuilder::encodePayload(Bytes(block.data + 4, block.data + block.length), fingerprint);
        again.insert(again.end(), encodedBlock.begin(), encodedBlock.end());
    }
    CHECK(t, again == encoded);

    // Moving keeps the blocks pointing into the stream that moved with them.
    BirdFile moved(std::move(bird));
    CHECK(t, bird.GetBlocks().empty() && bird.GetData() == nullptr);
    for (const BirdBlock &block : moved.GetBlocks())
        CHECK(t, _inside(moved, block));
    return true;
}

// --- update server answers ---

std::string _base64(std::string_view bytes) {
    // Reference encoder with the standard alphabet and '=' padding. For example, "M" gives the
    // group 0x4D0000, which reads 19 and 16, so the output is "TQ==".
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<uint8_t>(bytes[i + 2]);
        text += alphabet[group >> 18 & 63];
        text += alphabet[group >> 12 & 63];
        text += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

// Lines as the server's answers are read: runs of line feeds separate, leading ones skipped.
std::vector<std::string_view> _lines(std::string_view body) {
    // For example, "\n\nok\n\n12" gives the lines "ok" and "12". A carriage return stays at the
    // end of its line.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < body.size()) {
        if (body[pos] == '\n') {
            ++pos;
            continue;
        }
        size_t end = body.find('\n', pos);
        if (end == std::string_view::npos)
            end = body.size();
        lines.push_back(body.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// When the decoder accepts the text, the text's length must be a multiple of four and the decoded
// length within two of three quarters of it: 8 characters give 4 to 6 bytes. The result must also
// carry a NUL after its last byte.
bool _check_base64(std::string_view text) {
    const char *t = "server_answer";
    size_t length = 0;
    std::unique_ptr<unsigned char, decltype(&free)> decoded(base64_decode(text.data(), text.size(), &length), free);
    if (decoded) {
        CHECK(t, text.size() % 4 == 0);
        CHECK(t, length <= text.size() / 4 * 3 && length + 2 >= text.size() / 4 * 3);
        CHECK(t, decoded.get()[length] == 0);
    }
    // Whatever the text, its own encoding decodes back to it.
    const std::string encoded = _base64(text);
    std::unique_ptr<unsigned char, decltype(&free)> back(base64_decode(encoded.data(), encoded.size(), &length), free);
    CHECK(t, back != nullptr);
    CHECK(t, std::string_view(reinterpret_cast<const char *>(back.get()), length) == text);
    return true;
}

// --- settings files ---

class _ScratchDir {
  public:
    // Uses the memory-backed /dev/shm when it is a directory, otherwise /tmp. mkdtemp fills in the
    // Xs in place. On failure dir_ stays empty and ok() reports false.
    _ScratchDir() {
        struct stat st;
        std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/keyvalue_fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            dir_ = pattern;
    }
    // Only the one settings file is unlinked before rmdir, so the directory can go only if nothing
    // else was left in it.
    ~_ScratchDir() {
        if (!dir_.empty()) {
            unlink(file().c_str());
            rmdir(dir_.c_str());
        }
    }
    _ScratchDir(const _ScratchDir &) = delete;
    _ScratchDir &operator=(const _ScratchDir &) = delete;
    bool ok() const { return !dir_.empty(); }
    std::string file() const { return dir_ + "/settings"; }

  private:
    std::string dir_;
};

// An empty string counts as not blank. Otherwise only the first and last characters are tested.
bool _blank_at_an_end(const std::string &text) {
    return !text.empty() &&
           (isspace(static_cast<unsigned char>(text.front())) || isspace(static_cast<unsigned char>(text.back())));
}

// --- packets and COBS ---

struct Cobs {
    // The link is shared so that a test can feed bytes to the reading side and fetch what was
    // written. stream stays null when either creation step fails, and callers check for that.
    std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
    aStream *stream = nullptr;
    Cobs() {
        aStream *inner = MemoryLink::createStream(link);
        if (inner == nullptr)
            return;
        if (aStream_CreateCobsEncoding(inner->get, inner->put, inner->write, inner->del, inner->ref, &stream) !=
            aErrNone)
            return;
        inner->del = nullptr; // the COBS stream owns the transport now
        aStream_Destroy(&inner);
    }
    ~Cobs() { aStream_Destroy(&stream); }
    Cobs(const Cobs &) = delete;
    Cobs &operator=(const Cobs &) = delete;

    // What reading the bytes yields. Every get that hands out no byte has taken one from
    // the transport, so the count is exact; a trailing non-zero byte (the start of a frame
    // that never ends) lets a frame completed by the last byte be read out without waiting.
    Bytes read(const Bytes &bytes) {
        Bytes fed(bytes);
        fed.push_back(0x01);
        link->feed(fed);
        Bytes out;
        // The loop ends after as many empty gets as bytes were fed; every successful get adds one
        // decoded byte. For 3 input bytes plus the trailing 0x01, it stops after the fourth empty
        // get.
        for (size_t taken = 0; taken < fed.size();) {
            uint8_t byte = 0;
            if (aStream_Read(stream, &byte, 1) == aErrNone)
                out.push_back(byte);
            else
                ++taken;
        }
        return out;
    }
};

// What writing the bytes to a COBS stream should put on the wire, as the packets' plain
// bytes: the byte form assembled packet by packet, refused address and length bytes
// dropped, packets with more data than a frame carries dropped.
Bytes _expected_packets(const uint8_t *data, size_t size) {
    // A packet is an address byte, a length byte and that many data bytes, and it is complete at
    // length + 2 bytes. A zero address is skipped, and a length over aPACKET_MAXDATA drops the
    // pair. A packet of exactly aPACKET_MAXDATA data bytes is assembled but not output, and a
    // trailing incomplete packet is lost. For example, 05 02 AA BB yields 05 02 AA BB.
    Bytes out;
    Bytes packet;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (packet.empty()) {
            if (byte != 0)
                packet.push_back(byte);
            continue;
        }
        if (packet.size() == 1 && byte > aPACKET_MAXDATA) {
            packet.clear();
            continue;
        }
        packet.push_back(byte);
        if (packet.size() == size_t{packet[1]} + 2) {
            if (packet[1] <= aPACKET_MAXDATA - 1)
                out.insert(out.end(), packet.begin(), packet.end());
            packet.clear();
        }
    }
    return out;
}

// Assembles read bytes into packets as the link engine does and exercises each one.
bool _assemble(const Bytes &bytes) {
    const char *t = "packet";
    aPacket *p = aPacket_Create();
    CHECK(t, p != nullptr);
    bool ok = true;
    for (uint8_t byte : bytes) {
        if (aPacket_AddByte(p, byte) != aErrNone) {
            aPacket_Reset(p);
            continue;
        }
        CHECK(t, p->count <= aPACKET_MAXBYTES);
        if (!aPacket_IsComplete(p))
            continue;
        uint8_t form[aPACKET_MAXBYTES];
        size_t written = 0;
        if (aPacket_GetBytes(p, form, sizeof form, &written) != aErrNone || written != size_t{p->length} + 2)
            ok = _broken(t, "a complete packet gives its byte form");
        aPacket *copy = aPacket_Copy(p);
        if (copy == nullptr || copy->length != p->length || memcmp(copy->data, p->data, p->length) != 0)
            ok = _broken(t, "a copy holds the same packet");
        uint8_t field = 0;
        (void)aPacket_GetCmd(copy, &field);
        (void)aPacket_GetOption(copy, &field);
        (void)aPacket_GetIndex(copy, &field);
        aPacket_Destroy(&copy);
        aPacket_Reset(p);
    }
    aPacket_Destroy(&p);
    return ok;
}

bool _check_bare_cobs(const uint8_t *data, size_t size) {
    const char *t = "packet";
    // Exactly sized buffers, so a step past either end is a sanitizer report.
    std::unique_ptr<uint8_t[]> source(new uint8_t[size + 1]);
    memcpy(source.get(), data, size);
    // Decoding may produce at most as many bytes as it reads, so the size + 1 buffer must not be
    // overrun.
    std::unique_ptr<uint8_t[]> decoded(new uint8_t[size + 1]);
    CHECK(t, cobs_decode(source.get(), size, decoded.get()) <= size);

    // In-place encoding needs one extra byte plus one per 254 input bytes. For example, 508 input
    // bytes need 511.
    const size_t room = size + 1 + size / 254;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[room]);
    memcpy(buffer.get(), data, size);
    const size_t encoded = cobs_encode_inplace(buffer.get(), size);
    CHECK(t, encoded <= room);
    // The encoded bytes may hold no zero, since zero is the frame delimiter.
    CHECK(t, memchr(buffer.get(), 0, encoded) == nullptr);
    const size_t back = cobs_decode_inplace(buffer.get(), encoded);
    CHECK(t, back == size && memcmp(buffer.get(), data, size) == 0);

    // A CRC made by crc8_create over the bytes must pass crc8_check on the same bytes, including
    // zero bytes.
    CHECK(t, crc8_check(data, size, crc8_create(data, size)));
    return true;
}

// Holds the log packages that were active before FuzzLogEverything, so FuzzRestoreLog can turn off
// only those it added. sNull is opened once and kept open across calls.
unsigned sPreviousPackages = 0;
FILE *sNull = nullptr;

} // namespace

// Activating every package with output sent to /dev/null makes every log statement format its
// arguments without printing. Meant to be paired with FuzzRestoreLog.
void FuzzLogEverything() {
    if (sNull == nullptr)
        sNull = fopen("/dev/null", "w");
    sPreviousPackages = Log::Packages();
    Log::SetOutput(sNull);
    Log::ActivatePackage(~0u);
}

void FuzzRestoreLog() {
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(~sPreviousPackages);
}

// The first byte selects the mode and the rest is the image. With bit 0 set, everything after the
// 6-byte head is zlib-compressed at the fastest level and put back after the head, so fuzzer bytes
// reach the parser after inflation. In that mode images shorter than 6 bytes are skipped.
bool FuzzBirdFile(const uint8_t *data, size_t size) {
    if (size == 0)
        return true;
    Bytes image(data + 1, data + size);
    if (data[0] & 1) {
        if (image.size() < 6)
            return true;
        const Bytes stream(image.begin() + 6, image.end());
        uLongf length = compressBound(stream.size());
        Bytes compressed(length);
        if (compress2(compressed.data(), &length, stream.data(), stream.size(), Z_BEST_SPEED) != Z_OK)
            return true;
        image.resize(6);
        image.insert(image.end(), compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(length));
    }
    BirdFile bird;
    if (!bird.LoadBuffer(image.data(), image.size())) {
        // A failed load must leave no blocks and no data behind.
        CHECK("bird", bird.GetBlocks().empty() && bird.GetDataSize() == 0);
        return true;
    }
    return _check_loaded(bird, image.size() - 6);
}

// Every check compares a parser's result with the lines as _lines splits the body. For example,
// "ok\n42\n" gives build "42", and a body without a second line gives empty strings.
bool FuzzServerAnswer(const uint8_t *data, size_t size) {
    const char *t = "server_answer";
    const std::string body(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string_view> lines = _lines(body);

    CHECK(t, UpdateServerRequest::AnswerIsOk(body) == (!lines.empty() && lines[0].substr(0, 2) == "ok"));

    // The parsers run only on accepted answers, but none may trip on any body.
    std::string build, firmware;
    UpdateServerRequest::ParseQueryBuild(body, build, firmware);
    CHECK(t, build == (lines.size() > 1 ? lines[1] : std::string_view{}));
    CHECK(t, firmware.find_first_of("\r\n") == std::string::npos);

    std::string image = "stale";
    UpdateServerRequest::ParseBuild(body, image);
    CHECK(t, image == (lines.size() > 1 ? lines[1] : std::string_view{}));

    // The list starts with a stale entry. Because an empty body gives no lines, the size check
    // then fails unless ParseBuildList clears the list first.
    BuildList builds{{"stale", "x"}};
    UpdateServerRequest::ParseBuildList(body, builds);
    // The first line is the status, so at most one entry per later line can exist.
    CHECK(t, builds.size() < lines.size() || builds.empty());
    for (const auto &[number, version] : builds) {
        CHECK(t, !number.empty() && number.find_first_of(";\r\n") == std::string::npos);
        CHECK(t, version.find_first_of(";\r\n") == std::string::npos);
    }
    const SortedBuildList sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    CHECK(t, sorted.size() == builds.size());
    // Sorting must be stable under VersionGoesBefore: no later entry may go before the one in
    // front of it.
    for (size_t i = 1; i < sorted.size(); ++i)
        CHECK(t, !UpdateServerRequest::VersionGoesBefore(sorted[i].second, sorted[i - 1].second));

    uint32_t serial = 0, number = 0;
    UpdateServerRequest::ParseRecoveryInfo(body, &serial, &number);
    // Both calls must run safely; the second passes null outputs.
    UpdateServerRequest::ParseRecoveryInfo(body, nullptr, nullptr);

    std::string token;
    if (UpdateServerRequest::ParseDeviceJWT(body, token)) {
        // Header and payload end at a dot only; the signature is cut at a line end.
        CHECK(t, token.size() >= 8 && token.find('\n') == std::string::npos && token.back() != '\r');
        // The token's header, up to its first dot, must appear in the second line.
        CHECK(t, lines.size() > 1 && lines[1].find(token.substr(0, token.find('.'))) != std::string_view::npos);
    }

    // An image line is decoded as it came; the whole body must survive its own encoding.
    return _check_base64(image) && _check_base64(body);
}

// The input goes through a memfd opened by its /proc path, so no input file touches the disk. The
// scratch directory is static: it is made once per process and removed at exit.
bool FuzzKeyValueStore(const uint8_t *data, size_t size) {
    const char *t = "keyvalue";
    static _ScratchDir scratch;
    CHECK(t, scratch.ok());
    int fd = memfd_create("keyvalue_fuzz", MFD_CLOEXEC);
    CHECK(t, fd >= 0);
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    KeyValueStore store;
    if (written)
        store.Load(path.c_str());
    // The descriptor is closed before the CHECK on written, so a failed write does not leak it.
    close(fd);
    CHECK(t, written);
    CHECK(t, !store.IsChanged());
    // Loaded keys must be non-empty and hold no '=' or newline, and both keys and values come
    // trimmed.
    for (const auto &[key, value] : store.Entries()) {
        CHECK(t, !key.empty() && key.find_first_of("=\n") == std::string::npos && !_blank_at_an_end(key));
        CHECK(t, value.find('\n') == std::string::npos && !_blank_at_an_end(value));
    }

    // What Save writes, Load reads back, but for keys that begin with "#": written at the
    // start of a line they read as comments.
    store.Save(scratch.file().c_str());
    CHECK(t, !store.IsChanged());
    KeyValueStore again(scratch.file().c_str());
    std::map<std::string, std::string> expected;
    for (const auto &entry : store.Entries())
        if (entry.first[0] != '#')
            expected.insert(entry);
    CHECK(t, again.Entries() == expected);
    return true;
}

// The input is tried in three ways: as raw COBS and CRC data, as wire bytes read through a COBS
// stream and assembled into packets, and as packet bytes written to a COBS stream. The frames from
// that last write, read back by a third stream, must equal what _expected_packets derives.
bool FuzzPacketStream(const uint8_t *data, size_t size) {
    const char *t = "packet";
    if (!_check_bare_cobs(data, size))
        return false;

    Cobs receiver;
    CHECK(t, receiver.stream != nullptr);
    const Bytes input(data, data + size);
    if (!_assemble(receiver.read(input)))
        return false;

    // Written packets are framed, and frames read back give the same packets.
    Cobs sender;
    CHECK(t, sender.stream != nullptr);
    if (size > 0)
        (void)aStream_Write(sender.stream, data, size);
    Cobs echo;
    CHECK(t, echo.stream != nullptr);
    CHECK(t, echo.read(sender.link->written()) == _expected_packets(data, size));
    return true;
}

namespace {

// --- LPC ISP replies ---

// The ROM's side of a serial line: hands out the fuzzer's bytes and records what the host
// writes, one entry per write call.
struct IspLine {
    // data, size and pos hold the ROM's bytes and how far they have been handed out. delivered
    // holds the bytes actually given to the reader, without the escapes.
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    Bytes delivered;
    std::vector<std::string> writes;

    // 0xFF is an escape. 0xFF 0xFF hands out one 0xFF, and a lone 0xFF uses up one input byte and
    // reports aErrNotReady, modelling a moment with nothing to read. For example, 41 FF 42 gives
    // 'A', then not ready, then 'B'.
    static aErr get(uint8_t *byte, void *ref) {
        auto *line = static_cast<IspLine *>(ref);
        if (line->pos >= line->size)
            return aErrIO; // the port is gone: no reader waits for more
        if (line->data[line->pos] == 0xFF) {
            if (line->pos + 1 < line->size && line->data[line->pos + 1] == 0xFF) {
                line->pos += 2;
                *byte = 0xFF;
                line->delivered.push_back(0xFF);
                return aErrNone;
            }
            ++line->pos;
            return aErrNotReady;
        }
        *byte = line->data[line->pos++];
        line->delivered.push_back(*byte);
        return aErrNone;
    }
    static aErr write(const uint8_t *bytes, size_t length, void *ref) {
        static_cast<IspLine *>(ref)->writes.emplace_back(reinterpret_cast<const char *>(bytes), length);
        return aErrNone;
    }
    // A single put is recorded as its own one-byte write entry.
    static aErr put(uint8_t byte, void *ref) { return write(&byte, 1, ref); }
};

// Maps the low six bits to a character. Zero becomes a backtick instead of a space, so 1 to 63
// become '!' to '_'.
char _uuchar(unsigned v) { return (v & 0x3F) == 0 ? '`' : static_cast<char>((v & 0x3F) + 32); }

// A UU line written from the format's description, apart from the class's encoder.
std::string _uu_line(const uint8_t *bytes, size_t n) {
    // A count character, then four characters per three bytes, with missing bytes taken as zero.
    // For example, the single byte 0x41 gives "!00``".
    std::string line(1, _uuchar(static_cast<unsigned>(n)));
    for (size_t i = 0; i < n; i += 3) {
        const unsigned group = unsigned{bytes[i]} << 16 | (i + 1 < n ? unsigned{bytes[i + 1]} << 8 : 0u) |
                               (i + 2 < n ? unsigned{bytes[i + 2]} : 0u);
        for (int shift = 18; shift >= 0; shift -= 6)
            line += _uuchar(group >> shift);
    }
    return line;
}

bool _check_uu_line(const std::string &text) {
    const char *t = "isp";
    const char *line = text.c_str(); // what the decoder sees ends at the first NUL
    const size_t length = strlen(line);
    // strtol with base 0 also reads hex and octal prefixes. Numbers out of range, negative ones
    // included, must map to the MAX_ERROR text.
    const char *code = NXPSerialClass::GetErrorText(line);
    const long number = strtol(line, nullptr, 0);
    CHECK(t, code ==
                 NXPSerialClass::ERROR_TEXT[number < 0 || number > NXPSerialClass::MAX_ERROR ? NXPSerialClass::MAX_ERROR
                                                                                             : number]);
    if (length == 0) {
        uint8_t none = 0;
        CHECK(t, NXPSerialClass::uudecode(&none, 1, line) == 0);
        return true;
    }
    // What the line holds: its count, cut to the whole groups of characters it carries.
    const size_t n = static_cast<size_t>((static_cast<unsigned char>(line[0]) - 32) & 0x3F);
    size_t end = length;
    while (end > 1 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    // The decoded length is the count, cut to three bytes per whole group of four characters after
    // line ends are stripped. For example, "#" plus four characters and "\r\n" gives end 5, so
    // min(3, 3) = 3.
    const size_t expected = std::min(n, (end - 1) / 4 * 3);
    Bytes model(expected);
    for (size_t i = 0; i < expected; ++i) {
        unsigned bits = 0;
        for (size_t k = 0; k < 4; ++k)
            bits = bits << 6 | ((static_cast<unsigned char>(line[1 + i / 3 * 4 + k]) - 32) & 0x3F);
        // Byte i is taken from its group's 24 bits at shift 16, 8 or 0.
        model[i] = static_cast<uint8_t>(bits >> (16 - 8 * (i % 3)));
    }
    // Exactly sized output, so a byte written past the count is a sanitizer report.
    std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
    const size_t produced = NXPSerialClass::uudecode(out.get(), n, line);
    CHECK(t, produced == expected);
    CHECK(t, std::equal(model.begin(), model.end(), out.get()));
    if (n > 0)
        CHECK(t, NXPSerialClass::uudecode(out.get(), n - 1, line) == 0);
    return true;
}

bool _check_uu_roundtrip(const uint8_t *bytes, size_t n) {
    const char *t = "isp";
    // 62 characters hold the longest line, 45 bytes: one count character, 60 data characters and
    // the NUL.
    std::unique_ptr<char[]> text(new char[62]);
    const size_t length = NXPSerialClass::uuencode(text.get(), bytes, n);
    CHECK(t, length == 1 + (n + 2) / 3 * 4 && text[length] == '\0');
    CHECK(t, std::string(text.get()) == _uu_line(bytes, n));
    // Each character must lie between '!' and the backtick, so the encoded line has no spaces.
    for (size_t i = 0; i < length; ++i)
        CHECK(t, text[i] > ' ' && text[i] <= '`');
    std::unique_ptr<uint8_t[]> back(new uint8_t[n]);
    CHECK(t, NXPSerialClass::uudecode(back.get(), n, text.get()) == n);
    CHECK(t, std::equal(bytes, bytes + n, back.get()));
    return true;
}

// The lines Write sent after its command, checked against the data: each group of up to 20
// lines starts where the last accepted one ended (or again there after a RESEND) and ends
// with its checksum; at most two RESENDs are honoured in one call.
bool _check_written(const std::vector<std::string> &writes, size_t first, const Bytes &data, aErr err) {
    const char *t = "isp";
    auto group = [&](size_t at, size_t p, size_t &next) -> size_t {
        uint32_t checksum = 0;
        size_t end = p;
        for (unsigned lines = 0; end < data.size() && lines < 20; ++lines) {
            const size_t n = std::min<size_t>(45, data.size() - end);
            if (at + 1 >= writes.size() || writes[at] != _uu_line(data.data() + end, n) || writes[at + 1] != "\r\n")
                return 0;
            at += 2;
            for (size_t i = 0; i < n; ++i)
                checksum += data[end + i];
            end += n;
        }
        if (at >= writes.size() || writes[at] != std::to_string(checksum) + "\r\n")
            return 0;
        next = end;
        return at + 1;
    };
    size_t at = first;
    size_t accepted = 0, end = 0;
    unsigned groups = 0;
    while (at < writes.size()) {
        size_t next = 0;
        // Only after a first group is trying to continue meaningful. A match moves the accepted
        // position up to where the previous group ended.
        size_t after = groups > 0 && end < data.size() ? group(at, end, next) : 0;
        if (after != 0) {
            accepted = end;
        } else {
            after = group(at, accepted, next);
            CHECK(t, after != 0); // every group is the data from an accepted position
        }
        at = after;
        end = next;
        ++groups;
    }
    const size_t needed = (data.size() + 899) / 900;
    CHECK(t, groups <= needed + 2);
    if (err == aErrNone)
        CHECK(t, groups >= needed && end == data.size());
    return true;
}

// One operation of the host against the ROM's bytes.
bool _isp_operation(NXPSerialClass &isp, IspLine &line, uint8_t op) {
    const char *t = "isp";
    const bool echoBefore = isp.Echo();
    const size_t delivered = line.delivered.size();
    const size_t written = line.writes.size();
    aErr err = aErrNone;
    bool statusOnly = false; // the op reads nothing but one status line
    switch ((op & 0x0F) % 15) {
    case 0:
        err = isp.Sync();
        break;
    case 1:
        err = isp.Unlock();
        statusOnly = true;
        break;
    case 2:
        err = isp.SetEcho(op & 0x10);
        // Echo may change only when SetEcho succeeds.
        CHECK(t, isp.Echo() == (err == aErrNone ? (op & 0x10) != 0 : echoBefore));
        statusOnly = true;
        break;
    case 3:
        err = isp.Prepare(op >> 4, 29);
        statusOnly = true;
        break;
    case 4:
        err = isp.Erase(0, op >> 4);
        statusOnly = true;
        break;
    case 5:
        // The copy size is 256 shifted by the top two bits: 256, 512, 1024 or 2048 bytes.
        err = isp.CopyToFlash(0x1000u * (op >> 4), NXPSerialClass::WRITE_ADDRESS, 256u << (op >> 6));
        statusOnly = true;
        break;
    case 6: {
        // The counts sit around the 45-byte line size and the 900-byte group size that
        // _check_written uses.
        static const uint32_t counts[] = {4, 8, 44, 48, 88, 92, 900, 904, 1800, 1804, 2700, 4096, 12, 16, 20, 24};
        Bytes data(counts[op >> 4]);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 37 + op);
        err = isp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(data.size()), data.data());
        // written + 1 skips the command line that Write sends before the data.
        if (written < line.writes.size() && !_check_written(line.writes, written + 1, data, err))
            return false;
        break;
    }
    case 7: {
        // For example, op 0x97 gives 4 × 10 × 45 = 1800 bytes, always a multiple of four.
        const uint32_t count = 4u * ((op >> 4) + 1) * ((op & 0x80) ? 45 : 1);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[count]);
        err = isp.Read(0, count, buffer.get());
        unsigned resends = 0;
        for (size_t i = written; i < line.writes.size(); ++i)
            resends += line.writes[i] == "RESEND\r\n";
        CHECK(t, resends <= 2);
        if (err == aErrNone)
            CHECK(t, line.writes.back() == "OK\r\n");
        break;
    }
    case 8: {
        const std::vector<uint32_t> before(isp.DeviceId(), isp.DeviceId() + 4);
        err = isp.GetDeviceID();
        if (err != aErrNone) // four words or none
            CHECK(t, std::equal(before.begin(), before.end(), isp.DeviceId()));
        break;
    }
    case 9: {
        uint32_t number = 0;
        err = isp.GetPartNumber(number);
        break;
    }
    case 10: {
        uint32_t major = 0, minor = 0;
        err = isp.GetBootLoaderVersion(major, minor);
        break;
    }
    case 11:
        err = isp.ExecuteFrom(0);
        break;
    case 12: {
        // The buffer size runs from 1 to 136. The result must be NUL-terminated within it, even
        // for a one-byte buffer.
        const size_t size = 1 + static_cast<size_t>(op >> 4) * 9;
        std::unique_ptr<char[]> buffer(new char[size]);
        size_t count = 0;
        err = isp.GetLine(buffer.get(), size, count, 3);
        CHECK(t, count < size && buffer[count] == '\0');
        break;
    }
    case 13: {
        const size_t size = 2 + static_cast<size_t>(op >> 4) * 5;
        std::unique_ptr<char[]> buffer(new char[size]);
        size_t count = 0;
        err = isp.Response(buffer.get(), size, count, (op & 0x80) ? nullptr : "Synchronized\r\n", 14);
        CHECK(t, count < size);
        break;
    }
    case 14: {
        size_t count = 0;
        err = isp.GetEcho("R 0 4\r\n", 6, count);
        CHECK(t, count <= 6);
        break;
    }
    }
    CHECK(t, err <= aErrUnknown);
    // The status check applies only when echo was off at the start and the operation wrote
    // something.
    if (statusOnly && !echoBefore && line.writes.size() > written) {
        // Without echo the op read just its status line, leading line feeds skipped.
        std::string status(line.delivered.begin() + static_cast<std::ptrdiff_t>(delivered), line.delivered.end());
        // For example, delivered bytes "\n\n0\r\n" give the status "0\r\n", which must go with
        // success.
        status.erase(0, status.find_first_not_of('\n'));
        CHECK(t, (err == aErrNone) == (!status.empty() && status[0] == '0'));
    }
    return true;
}

// --- i.MX serial download responses ---

// The ROM's answers, one per read, from the fuzzer's bytes; the word is picked by a real
// transport's rule. Writes are recorded.
class ScriptedSdp : public SDPLoader_Interface {
  public:
    ScriptedSdp(SDPLoader_Interface *rule, const uint8_t *data, size_t size) : rule_(rule), data_(data), size_(size) {}
    bool init() override { return true; }
    ssize_t writeData(const SDPBytes &packet) override {
        writes.push_back(packet);
        return static_cast<ssize_t>(packet.size());
    }
    ssize_t readData(SDPBytes &out, unsigned) override {
        const SDPBytes answer = next();
        out.insert(out.end(), answer.begin(), answer.end());
        return static_cast<ssize_t>(answer.size());
    }
    bool getDataFromBuffer(const SDPBytes &in, unsigned offset, uint32_t &value) override {
        return rule_->getDataFromBuffer(in, offset, value);
    }
    std::vector<uint32_t> takeResponses(SDPBytes &in, size_t &stray) override {
        return rule_->takeResponses(in, stray);
    }
    // The answer the next read gets; empty once the bytes are used up.
    SDPBytes next() {
        if (pos_ >= size_)
            return {};
        // For example, 02 AA BB 05 CC gives [AA BB], then [CC] cut from five bytes, then empty
        // answers.
        const size_t n = std::min<size_t>(data_[pos_], size_ - pos_ - 1);
        SDPBytes answer(data_ + pos_ + 1, data_ + pos_ + 1 + n);
        pos_ += 1 + n;
        return answer;
    }

    std::vector<SDPBytes> writes;

  private:
    SDPLoader_Interface *rule_;
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// The response word as each transport's layout places it: after the 5-byte HAB report
// in the 70 bytes of HID reports 3 and 4, after the 4-byte HAB word on a UART.
bool _sdp_word(bool uart, const SDPBytes &in, unsigned offset, uint32_t &word) {
    if (offset > 15)
        return false;
    const size_t at = uart ? offset + 4 : offset + 6;
    if (uart ? in.size() < (offset + 2) * 4 : in.size() != 70)
        return false;
    word = uint32_t{in[at]} | uint32_t{in[at + 1]} << 8 | uint32_t{in[at + 2]} << 16 | uint32_t{in[at + 3]} << 24;
    return true;
}

// 0x01, then the 16-bit type, the address, the format byte and the count, all multi-byte fields
// big-endian. That is 12 bytes, zero-padded to 17.
SDPBytes _sdp_command(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    auto big = [](SDPBytes &p, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            p.push_back(static_cast<uint8_t>(v >> shift));
    };
    SDPBytes p = {0x01, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    big(p, address);
    p.push_back(format);
    big(p, count);
    p.resize(17, 0);
    return p;
}

} // namespace

// Bit 0 of the first byte sets the assumed echo and bits 1 to 3 give 1 to 8 operations. One op
// byte per operation follows, and the rest is the ROM's bytes. For example, 0x05 gives three
// operations with echo on, so the ROM's bytes start at offset 4.
bool FuzzIspReplies(const uint8_t *data, size_t size) {
    const char *t = "isp";
    if (size == 0)
        return true;
    const unsigned ops = 1 + ((data[0] >> 1) & 7);
    const size_t header = std::min<size_t>(size, 1 + ops);
    const uint8_t *rom = data + header;
    const size_t romSize = size - header;

    // The decoders on every line of the ROM's bytes, and encoding round trips.
    const std::string text(reinterpret_cast<const char *>(rom), romSize);
    // Each piece keeps its '\n'. After the last newline, the remainder is checked too, even when
    // it is empty; setting pos past the end then ends the loop. For example, "a\n" is checked as
    // "a\n" and "".
    for (size_t pos = 0; pos <= text.size();) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        if (!_check_uu_line(text.substr(pos, end - pos)))
            return false;
        pos = end + (end == text.size());
    }
    for (size_t pos = 0; pos < romSize; pos += 45)
        if (!_check_uu_roundtrip(rom + pos, std::min<size_t>(45, romSize - pos)))
            return false;

    // The host's operations against those bytes.
    auto line = std::make_unique<IspLine>();
    line->data = rom;
    line->size = romSize;
    IspLine *ref = line.get();
    // The stream has no delete callback, and the line is owned by the unique_ptr.
    aStream *stream = aStream_Create(IspLine::get, IspLine::put, IspLine::write, nullptr, ref);
    CHECK(t, stream != nullptr);
    NXPSerialClass isp;
    CHECK(t, isp.Attach(stream, 115200) == aErrNone);
    isp.AssumeEcho(data[0] & 1);
    for (size_t i = 1; i < header; ++i)
        if (!_isp_operation(isp, *ref, data[i]))
            return false;
    CHECK(t, ref->pos <= ref->size);
    return true;
}

// Bit 0 of the first byte picks UART or HID. Bytes 1 and 2 give a big-endian image length mod
// 4200, and the image's content is derived from each index and the first byte. The rest is the
// script of answers. For example, 0x12 0x34 gives 4660, so 460 bytes.
bool FuzzSdpResponses(const uint8_t *data, size_t size) {
    const char *t = "sdp";
    if (size < 3)
        return true;
    const bool uart = data[0] & 1;
    SDPBytes image(size_t{data[1]} << 8 | data[2]);
    image.resize(image.size() % 4200);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ data[0]);
    const uint32_t address = 0x20000000u + data[0] * 0x100u;

    // The answers as the model sees them, read from its own copy of the script.
    HID_SDPLoader hidRule(0x1FC9, 0x0130);
    Serial_SDPLoader uartRule("/dev/null");
    SDPLoader_Interface *rule = uart ? static_cast<SDPLoader_Interface *>(&uartRule) : &hidRule;
    ScriptedSdp script(rule, data + 3, size - 3);

    // Each answer's word, picked by the transport and by the layout, at every offset.
    {
        // A separate copy of the script, so this check uses up none of the answers the model
        // reads.
        ScriptedSdp words(rule, data + 3, size - 3);
        for (SDPBytes answer = words.next(); !answer.empty(); answer = words.next())
            for (unsigned offset = 0; offset <= 16; ++offset) {
                uint32_t word = 0, value = 0x00F000F0;
                const bool expected = _sdp_word(uart, answer, offset, word);
                CHECK(t, rule->getDataFromBuffer(answer, offset, value) == expected);
                // On success the word must be ORed into the preset value; on failure the value
                // must stay as it was.
                CHECK(t, value == (expected ? (0x00F000F0 | word) : 0x00F000F0u));
            }
    }

    // What writeLoader should make of the answers, one per read (a read that takes what is
    // there now included): the transport's rule cuts them into responses, and a response that
    // is not the completion word is a late probe answer while probes are owed one.
    SDPBytes pending;
    int owed = 0;
    auto responses = [&](const SDPBytes &answer, size_t &stray, bool dropOwed) {
        pending.insert(pending.end(), answer.begin(), answer.end());
        std::vector<uint32_t> kept;
        for (uint32_t w : rule->takeResponses(pending, stray)) {
            if (dropOwed && w != SDPLoader::COMPLETE_WORD && owed > 0)
                --owed;
            else
                kept.push_back(w);
        }
        return kept;
    };
    // One read whose responses only settle owed probe answers.
    auto discard = [&]() {
        size_t stray = 0;
        const SDPBytes answer = script.next();
        if (!answer.empty())
            owed -= std::min(owed, static_cast<int>(responses(answer, stray, false).size()));
    };
    // The model: one discarding read, then up to five probes until a read yields a response. After
    // another discarding read, each 1024-byte packet's read must yield no response and no stray
    // byte. Then up to eight reads look for a response: an empty read stops the search, a read
    // with nothing kept is skipped, and the first kept word decides. For example, a 2500-byte
    // image gives three packets.
    int expected = SDPLoader::SDP_NO_ANSWER;
    unsigned probes = 0;
    size_t packets = 0;
    discard();
    while (probes < 5 && expected == SDPLoader::SDP_NO_ANSWER) {
        ++probes;
        ++owed;
        size_t stray = 0;
        const std::vector<uint32_t> words = responses(script.next(), stray, false);
        if (!words.empty()) {
            owed -= std::min(owed, static_cast<int>(words.size()));
            expected = SDPLoader::SDP_OK;
        }
    }
    if (expected == SDPLoader::SDP_OK) {
        discard();
        for (size_t at = 0; at < image.size() && expected == SDPLoader::SDP_OK; at += 1024) {
            size_t stray = 0;
            if (!responses(script.next(), stray, true).empty() || stray != 0)
                expected = SDPLoader::SDP_DATA_IN_TRANSFER;
            else
                ++packets;
        }
        if (expected == SDPLoader::SDP_OK) {
            expected = SDPLoader::SDP_NOT_COMPLETE;
            for (int reads = 0; reads < 8; ++reads) {
                size_t stray = 0;
                const SDPBytes answer = script.next();
                const std::vector<uint32_t> kept = responses(answer, stray, true);
                if (answer.empty())
                    break;
                if (kept.empty())
                    continue;
                if (kept.front() == SDPLoader::COMPLETE_WORD)
                    expected = SDPLoader::SDP_OK;
                break;
            }
        }
    }

    auto *transport = new ScriptedSdp(rule, data + 3, size - 3);
    SDPLoader loader;
    // The loader takes one transport; a second setLoader must be refused.
    CHECK(t, loader.setLoader(transport));
    ScriptedSdp second(rule, nullptr, 0);
    CHECK(t, !loader.setLoader(&second));
    CHECK(t, loader.init() == SDPLoader::SDP_OK);
    CHECK(t, loader.writeLoader(image, address) == expected);
    loader.startLoader(address + 1);

    // What went out: the probes, then the command and the packets of data, then the jump.
    const std::vector<SDPBytes> &out = transport->writes;
    // For example, two probes and three packets give 2 + 1 + 3 + 1 = 7 writes, and two probes with
    // no answer give three.
    CHECK(t, out.size() == probes + (expected != SDPLoader::SDP_NO_ANSWER ? 1 + packets : 0) + 1);
    for (unsigned i = 0; i < probes; ++i)
        CHECK(t, out[i] == _sdp_command(SDPLoader::CMD_ERROR_STATUS, 0, 0, 0));
    if (expected != SDPLoader::SDP_NO_ANSWER) {
        CHECK(t, out[probes] ==
                     _sdp_command(SDPLoader::CMD_WRITE_FILE, address, 0x20, static_cast<uint32_t>(image.size())));
        for (size_t i = 0; i < packets; ++i) {
            const SDPBytes &packet = out[probes + 1 + i];
            const size_t at = i * 1024;
            // Each data packet is 0x02 followed by the image's next bytes, up to 1024. The last
            // packet is shorter.
            CHECK(t, packet.size() == 1 + std::min<size_t>(1024, image.size() - at) && packet[0] == 0x02);
            CHECK(t, std::equal(packet.begin() + 1, packet.end(), image.begin() + static_cast<std::ptrdiff_t>(at)));
        }
    }
    CHECK(t, out.back() == _sdp_command(SDPLoader::CMD_JUMP_ADDRESS, address + 1, 0, 0));
    return true;
}

// The first four bytes are the source address and the rest are datagrams, each after a length
// byte. Each one is parsed whole and cut to aDISCOVERY_DATAGRAM. A parse must succeed exactly when
// the reply has aDISCOVERY_MIN_REPLY bytes. The spec is first filled with 0xA5, so a failed parse
// can be seen to leave it untouched.
bool FuzzDiscoveryReplies(const uint8_t *data, size_t size) {
    const char *t = "discovery";
    if (size < 4)
        return true;
    uint32_t source = 0;
    memcpy(&source, data, 4);
    linkSpec spec;
    CHECK(t, !aDiscovery_ParseReply(nullptr, 16, source, &spec));
    for (size_t pos = 4; pos < size;) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        const uint8_t *datagram = data + pos + 1;
        pos += 1 + length;
        // As it came, and as the listener's 16-byte receive cuts it.
        for (size_t n : {length, std::min<size_t>(length, aDISCOVERY_DATAGRAM)}) {
            std::unique_ptr<uint8_t[]> reply(new uint8_t[n]); // exactly sized: a read past it is reported
            std::copy(datagram, datagram + n, reply.get());
            memset(&spec, 0xA5, sizeof spec);
            linkSpec untouched;
            memcpy(&untouched, &spec, sizeof spec);
            const bool parsed = aDiscovery_ParseReply(reply.get(), n, source, &spec);
            CHECK(t, !aDiscovery_ParseReply(reply.get(), n, source, nullptr));
            CHECK(t, parsed == (n >= aDISCOVERY_MIN_REPLY));
            if (!parsed) {
                CHECK(t, memcmp(&spec, &untouched, sizeof spec) == 0);
                continue;
            }
            // From the reply as the parser reads it: bytes 4 to 7 give the serial, byte 1 the
            // module and router, and bytes 2 and 3 the port, all little-endian. Byte 12 gives the
            // model, or 255 when the reply is shorter than 13 bytes.
            const uint32_t serial = uint32_t{datagram[4]} | uint32_t{datagram[5]} << 8 | uint32_t{datagram[6]} << 16 |
                                    uint32_t{datagram[7]} << 24;
            CHECK(t, spec.type == TCPIP && spec.serialNumber == serial && spec.routerSerialNumber == serial);
            CHECK(t, spec.module == datagram[1] && spec.router == datagram[1]);
            CHECK(t, spec.model == (n > 12 ? datagram[12] : 255u));
            CHECK(t, spec.ipAddress == source);
            CHECK(t, spec.ipPort == (uint32_t{datagram[2]} | uint32_t{datagram[3]} << 8));
            // Nothing of an earlier specifier survives in the rest of the record.
            const auto *bytes = reinterpret_cast<const uint8_t *>(&spec);
            const size_t tail = offsetof(linkSpec, portName) + sizeof spec.ipPort;
            // Every byte from tail to the end of the record must be zero, so none of the earlier
            // 0xA5 fill survives there.
            CHECK(t, std::all_of(bytes + tail, bytes + sizeof spec, [](uint8_t b) { return b == 0; }));
            linkSpec *copy = aLinkSpec_Copy(spec);
            CHECK(t, copy != nullptr && memcmp(copy, &spec, sizeof spec) == 0);
            CHECK(t, aLinkSpec_Destroy(&copy) == aErrNone && copy == nullptr);
        }
    }
    return true;
}

// The first byte sets the starting state (mod 7) and the error count (0 to 5). Each step is a code
// byte, a 16-bit little-endian requested length mod 1025, and up to that many transfer bytes. The
// low three bits of the code pick the libusb result, and bit 7 fails the driver while the transfer
// is being drained. For example, 03 10 00 asks for 16 bytes with LIBUSB_ERROR_IO.
bool FuzzUsbInTransfers(const uint8_t *data, size_t size) {
    const char *t = "usb_read";
    if (size == 0)
        return true;
    static const int results[] = {LIBUSB_SUCCESS,           LIBUSB_ERROR_TIMEOUT,   LIBUSB_ERROR_PIPE,
                                  LIBUSB_ERROR_IO,          LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OVERFLOW,
                                  LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_BUSY};
    auto driver = std::make_unique<axusb_driver>();
    driver->useLibusb = 1;
    driver->rxNext = driver->rxBuffer;
    int state = data[0] % 7;
    unsigned errors = (data[0] >> 3) % 6;
    driver->state = state;
    driver->errorCount = static_cast<uint8_t>(errors);

    // The reader's results as the driver's description has them.
    auto tolerate = [&](aErr err) {
        if (err != aErrIO) {
            errors = 0;
            return err;
        }
        errors = std::min(errors + 1, 255u);
        if (errors <= axusbTOLERATED_IO_ERRORS)
            return aErrNotReady;
        state = axusbSTATE_FAILED;
        return aErrIO;
    };
    // The buffered count and the read pointer must stay within rxBuffer.
    auto within = [&] {
        return driver->rxCount >= 0 && static_cast<size_t>(driver->rxCount) <= axusbRX_BUFFER &&
               driver->rxNext >= driver->rxBuffer &&
               driver->rxNext + driver->rxCount <= driver->rxBuffer + axusbRX_BUFFER;
    };

    for (size_t pos = 1; pos < size;) {
        const uint8_t code = data[pos];
        const size_t asked = pos + 2 < size ? (size_t{data[pos + 1]} | size_t{data[pos + 2]} << 8) % 1025 : 0;
        pos = std::min(size, pos + 3);
        const size_t received = std::min(asked, size - pos);
        const uint8_t *bytes = data + pos;
        pos += received;
        const int r = results[code & 7];

        uint8_t byte = 0;
        aErr err;
        aErr expected;
        if (state != axusbSTATE_OPEN) {
            // No transfer is made: the reader answers from the state.
            err = axusb_get_from_USBlib_device(driver.get(), &byte);
            // A closed driver gives aErrConnection and a created or matched one gives
            // aErrNotReady. Any other state that is not open gives aErrIO, which counts toward the
            // tolerance.
            expected = tolerate(state == axusbSTATE_CLOSED                                   ? aErrConnection
                                : state == axusbSTATE_CREATED || state == axusbSTATE_MATCHED ? aErrNotReady
                                                                                             : aErrIO);
        } else {
            // Bytes past the transfer's count are stale; a reader that hands one out fails the compare.
            memset(driver->rxBuffer, 0xEE, sizeof driver->rxBuffer);
            memcpy(driver->rxBuffer, bytes, received);
            err = axusb_take_in_transfer(driver.get(), r, static_cast<int>(received), &byte);
            // Only a success or timeout that carried bytes delivers. Empty successes, timeouts and
            // stalls read as not ready, and any other result reads as an IO error.
            const bool delivered = (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT) && received > 0;
            expected =
                tolerate(delivered                                                                    ? aErrNone
                         : r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT || r == LIBUSB_ERROR_PIPE ? aErrNotReady
                                                                                                      : aErrIO);
        }
        CHECK(t, err == expected);
        CHECK(t, driver->state == state && driver->errorCount == errors);
        CHECK(t, within());
        // A failed read must leave nothing buffered.
        if (err != aErrNone) {
            CHECK(t, driver->rxCount == 0);
            continue;
        }
        // Every byte of the transfer comes out once, in order, even when the writing side
        // fails the driver meanwhile; then the buffer is empty.
        CHECK(t, byte == bytes[0] && static_cast<size_t>(driver->rxCount) == received - 1);
        if (code & 0x80)
            driver->state = state = axusbSTATE_FAILED;
        for (size_t i = 1; i < received; ++i) {
            CHECK(t, axusb_get_from_USBlib_device(driver.get(), &byte) == aErrNone);
            CHECK(t, byte == bytes[i] && within());
        }
        CHECK(t, driver->rxCount == 0);
        CHECK(t, driver->errorCount == errors);
    }
    return true;
}
