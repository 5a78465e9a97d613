/*
 * Assembles BIRD image bytes for tests. Each add call appends a Block whose first byte packs the
 * type and flags and whose data is already laid out; the set, omit and truncate calls only record
 * deviations. stream() writes the block count, then each block as type byte, big-endian length and
 * data, then a CRC-32 of the block bytes, then any appended bytes. compressed() zlib-compresses
 * that stream unless an override is set, and bytes() puts the signature and two version bytes in
 * front. Nothing is rendered until stream(), compressed(), bytes() or writeTo() runs, so setters
 * may come in any order, except setBlockLength, which needs its block to exist already.
 */
#include "BirdBuilder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <zlib.h>

namespace {

// Writes the most significant byte first, so 0x00001000 becomes 00 00 10 00.
void _put_be32(BirdBuilder::Bytes &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Always emits exactly 16 bytes: shorter text is padded with spaces and longer text is cut at 16,
// so "TEST" becomes TEST plus 12 spaces.
void _put_field(BirdBuilder::Bytes &out, const std::string &text) {
    for (size_t i = 0; i < 16; ++i)
        out.push_back(static_cast<uint8_t>(i < text.size() ? text[i] : ' '));
}

// Builds the data of loader and firmware blocks: a 4-byte big-endian load address, then the
// payload, so the block length is the payload size plus 4.
BirdBuilder::Bytes _with_address(uint32_t address, const BirdBuilder::Bytes &payload) {
    BirdBuilder::Bytes data;
    data.reserve(payload.size() + 4);
    _put_be32(data, address);
    data.insert(data.end(), payload.begin(), payload.end());
    return data;
}

} // namespace

BirdBuilder BirdBuilder::minimalValid() {
    BirdBuilder b;
    // Serial 0 comes out as "00000000" through addInfo's %08X formatting.
    b.addInfo(1, "1.0.0", 0, "TEST");
    return b;
}

BirdBuilder &BirdBuilder::addBlock(uint8_t type, uint8_t flags, Bytes data) {
    // The type keeps only its low 5 bits and the flags go into the top 3; flag bits above the
    // third are shifted past bit 7 and dropped by the cast. For example, type 1 with flags 2 gives
    // 0x41. lengthField stays empty, so stream() writes the real size.
    blocks_.push_back(Block{static_cast<uint8_t>((type & 0x1F) | (flags << 5)), std::move(data), std::nullopt});
    return *this;
}

BirdBuilder &BirdBuilder::addLoader(uint32_t address, const Bytes &payload, uint8_t flags) {
    return addBlock(0, flags, _with_address(address, payload));
}

BirdBuilder &BirdBuilder::addFirmware(uint32_t address, const Bytes &payload, uint8_t flags) {
    return addBlock(1, flags, _with_address(address, payload));
}

// The payload is encoded before the address is put in front of it, so the 4-byte address prefix
// stays plain and only the payload is XOR-chained.
BirdBuilder &BirdBuilder::addEncodedFirmware(uint32_t address, const Bytes &plain, const uint32_t fingerprint[4]) {
    return addFirmware(address, encodePayload(plain, fingerprint));
}

// Makes a type 2 block with two big-endian words, 8 bytes of data in all.
BirdBuilder &BirdBuilder::addSerialOffsets(uint32_t serialOffset, uint32_t descriptorOffset) {
    Bytes data;
    _put_be32(data, serialOffset);
    _put_be32(data, descriptorOffset);
    return addBlock(2, 0, std::move(data));
}

// Makes a type 5 block with a single big-endian word, 4 bytes of data.
BirdBuilder &BirdBuilder::addLoaderStart(uint32_t address) {
    Bytes data;
    _put_be32(data, address);
    return addBlock(5, 0, std::move(data));
}

BirdBuilder &BirdBuilder::addInfo(uint64_t build, const std::string &version, uint32_t serial,
                                  const std::string &model) {
    char serialText[9];
    // The 9-byte buffer holds eight hex digits plus the terminator; %08X zero-pads, so 0x40F5849A
    // gives "40F5849A" and 0 gives "00000000".
    snprintf(serialText, sizeof serialText, "%08X", serial);
    return addInfoText(std::to_string(build), version, serialText, model);
}

BirdBuilder &BirdBuilder::addInfoText(const std::string &build, const std::string &version, const std::string &serial,
                                      const std::string &model) {
    Bytes data;
    _put_field(data, build);
    _put_field(data, version);
    _put_field(data, serial);
    _put_field(data, model);
    // Makes a type 4 block of 64 bytes: four 16-byte fields in the order build, version, serial,
    // model.
    return addBlock(4, 0, std::move(data));
}

BirdBuilder &BirdBuilder::setSignature(const std::string &four) {
    signature_ = four;
    return *this;
}

BirdBuilder &BirdBuilder::setVersion(uint8_t major, uint8_t minor) {
    major_ = major;
    minor_ = minor;
    return *this;
}

BirdBuilder &BirdBuilder::setReportedCount(uint32_t count) {
    reportedCount_ = count;
    return *this;
}

BirdBuilder &BirdBuilder::setBlockLength(size_t index, uint32_t length) {
    // at() throws std::out_of_range for an index past the blocks added so far, so call this after
    // the matching add call.
    blocks_.at(index).lengthField = length;
    return *this;
}

BirdBuilder &BirdBuilder::setChecksum(uint32_t checksum) {
    checksum_ = checksum;
    return *this;
}

BirdBuilder &BirdBuilder::omitChecksum() {
    omitChecksum_ = true;
    return *this;
}

// Calls accumulate: each call's bytes follow those of the calls before it.
BirdBuilder &BirdBuilder::appendToStream(const Bytes &extra) {
    appended_.insert(appended_.end(), extra.begin(), extra.end());
    return *this;
}

BirdBuilder &BirdBuilder::truncateStream(size_t bytes) {
    truncateStream_ = bytes;
    return *this;
}

BirdBuilder &BirdBuilder::truncateCompressed(size_t bytes) {
    truncateCompressed_ = bytes;
    return *this;
}

BirdBuilder &BirdBuilder::setCompressed(const Bytes &compressed) {
    compressedOverride_ = compressed;
    return *this;
}

BirdBuilder &BirdBuilder::setCompressionLevel(int level) {
    level_ = level;
    return *this;
}

BirdBuilder::Bytes BirdBuilder::stream() const {
    Bytes body;
    for (const Block &block : blocks_) {
        body.push_back(block.typeByte);
        // A lengthField override replaces only the header value. The data is written in full
        // either way, which lets tests give lengths that disagree with the bytes.
        _put_be32(body, block.lengthField.value_or(static_cast<uint32_t>(block.data.size())));
        body.insert(body.end(), block.data.begin(), block.data.end());
    }
    Bytes out;
    out.reserve(body.size() + 8 + appended_.size());
    // The body is built before the count is written because the checksum covers the block bytes
    // alone, not the count.
    _put_be32(out, reportedCount_.value_or(static_cast<uint32_t>(blocks_.size())));
    out.insert(out.end(), body.begin(), body.end());
    if (!omitChecksum_)
        _put_be32(out, checksum_.value_or(streamChecksum(body)));
    out.insert(out.end(), appended_.begin(), appended_.end());
    // The cut is clamped to the stream size, so a value larger than the stream yields an empty
    // stream. It happens after the appended bytes are added, so it removes those first.
    out.resize(out.size() - std::min(truncateStream_, out.size()));
    return out;
}

BirdBuilder::Bytes BirdBuilder::compressed() const {
    // An override skips stream() entirely, so the block, checksum and stream-truncation settings
    // have no effect on the result.
    if (compressedOverride_)
        return *compressedOverride_;
    Bytes plain = stream();
    // compressBound gives the worst-case output size; compress2 then sets length to the number of
    // bytes it actually produced.
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(length);
    // An invalid level makes compress2 return Z_STREAM_ERROR, which ends up as this exception.
    if (compress2(out.data(), &length, plain.data(), static_cast<uLong>(plain.size()), level_) != Z_OK)
        throw std::runtime_error("BirdBuilder: compress failed");
    // Clamped like the stream cut: cutting more bytes than were produced leaves an empty result.
    out.resize(length - std::min<size_t>(truncateCompressed_, length));
    return out;
}

BirdBuilder::Bytes BirdBuilder::bytes() const {
    // The signature bytes are copied as given with no check on their count, so a signature that is
    // not four characters long shifts everything after it.
    Bytes out(signature_.begin(), signature_.end());
    out.push_back(major_);
    out.push_back(minor_);
    Bytes z = compressed();
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

bool BirdBuilder::writeTo(const std::string &path) const {
    Bytes data = bytes();
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // fclose still runs when the write fell short, and either failure makes the result false.
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

std::array<uint8_t, 16> BirdBuilder::fingerprintKey(const uint32_t fingerprint[4]) {
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(fingerprint[i / 4] >> (8 * (3 - i % 4)));
    return key;
}

BirdBuilder::Bytes BirdBuilder::encodePayload(const Bytes &plain, const uint32_t fingerprint[4]) {
    std::array<uint8_t, 16> key = fingerprintKey(fingerprint);
    Bytes out(plain.size());
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Chains on the previous plain byte, not the previous output, so decoding a byte needs the
        // decoded byte before it. Example: plain 05 07 with key bytes 01 02 gives 05^01^00 = 04,
        // then 07^02^05 = 00.
        out[i] = static_cast<uint8_t>(plain[i] ^ key[i % 16] ^ previous);
        previous = plain[i];
    }
    return out;
}

uint32_t BirdBuilder::streamChecksum(const Bytes &blockBytes) {
    // Uses zlib's crc32 with seed 0 over the block bytes only.
    return static_cast<uint32_t>(crc32(0L, blockBytes.data(), static_cast<uInt>(blockBytes.size())));
}

BirdBuilder::Bytes BirdBuilder::pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 2654435761u + seed * 40503u) >> 11);
    return b;
}

// Reads the first seven words little-endian and writes bytes 28 to 31, so code must hold at least
// 32 bytes.
BirdBuilder::Bytes BirdBuilder::lpcVectors(Bytes code) {
    uint32_t sum = 0;
    for (size_t w = 0; w < 7; ++w)
        sum += static_cast<uint32_t>(code[w * 4]) | static_cast<uint32_t>(code[w * 4 + 1]) << 8 |
               static_cast<uint32_t>(code[w * 4 + 2]) << 16 | static_cast<uint32_t>(code[w * 4 + 3]) << 24;
    for (int k = 0; k < 4; ++k)
        code[28 + static_cast<size_t>(k)] = static_cast<uint8_t>((0u - sum) >> (8 * k));
    return code;
}

BirdBuilder::Bytes BirdBuilder::personalised(Bytes block, uint32_t blockAt, uint32_t serialWordAt,
                                             uint32_t descriptorAt, uint32_t serial) {
    for (int i = 0; i < 4; ++i)
        block[serialWordAt - blockAt + static_cast<uint32_t>(i)] = static_cast<uint8_t>(serial >> (8 * i));
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    for (int i = 0; i < 8; ++i)
        block[descriptorAt - blockAt + 2 * static_cast<uint32_t>(i)] = static_cast<uint8_t>(text[i]);
    return block;
}
