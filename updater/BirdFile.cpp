/*
 * Loads BIRD images in stages: Load reads the whole file, LoadBuffer takes the 6-byte header,
 * inflateStream inflates the zlib stream after it into data_, scanBlocks splits that stream into
 * typed blocks whose data pointers point into data_, and readSerialOffsets takes offsets from the
 * first offsets block. Every load starts with reset, so stale blocks never outlive the buffer they
 * point into. The accessors read 16-byte fields of the information block, while
 * ReplaceSerialNumber and DecodeFirmwareBlocks change firmware payloads in place through writable.
 * BirdStreamCheck and CheckFile apply the same size and completeness tests to an image read in 256
 * KiB pieces without keeping its output; VerifyFile reads only the header.
 */
#include "BirdFile.h"

#include "Log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace {

// Four signature bytes followed by two format version bytes; the zlib stream starts right after
// them.
constexpr size_t kHeaderSize = 6;
// The information block is a run of fixed 16-byte text fields; field n starts at n * 16.
constexpr size_t kInfoFieldWidth = 16;

// Callers must supply four readable bytes; for example 00 00 01 02 gives 258.
uint32_t _be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Reads until count bytes arrived, end of file or an error; returns what arrived, or -1.
ssize_t _read_fully(int fd, uint8_t *buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Closes the descriptor on every return path of the function that owns it; a negative fd is
// ignored.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

// A null path becomes "", which open then fails on, so the constructor throws.
BirdFile::BirdFile(const char *path) : path_(path != nullptr ? path : "") {
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

// Members are default-initialised first and then take over other's state through operator=.
BirdFile::BirdFile(BirdFile &&other) noexcept { *this = std::move(other); }

BirdFile &BirdFile::operator=(BirdFile &&other) noexcept {
    if (this == &other)
        return *this;
    path_ = std::move(other.path_);
    signature_ = other.signature_;
    formatVersion_ = other.formatVersion_;
    checksum_ = other.checksum_;
    blockCount_ = other.blockCount_;
    // Moving the unique_ptr keeps the same heap buffer, so the moved block data pointers still
    // point into it.
    blocks_ = std::move(other.blocks_);
    hasSerialOffsets_ = other.hasSerialOffsets_;
    serialNumberOffset_ = other.serialNumberOffset_;
    serialDescriptorOffset_ = other.serialDescriptorOffset_;
    data_ = std::move(other.data_);
    dataSize_ = other.dataSize_;
    other.path_.clear();
    // Leaves the source with no blocks and no stream, as a default-constructed BirdFile.
    other.reset();
    return *this;
}

void BirdFile::reset() noexcept {
    signature_ = 0;
    formatVersion_ = 0;
    checksum_ = 0;
    blockCount_ = 0;
    blocks_.clear();
    hasSerialOffsets_ = false;
    serialNumberOffset_ = 0;
    serialDescriptorOffset_ = 0;
    data_.reset();
    dataSize_ = 0;
}

// Example: 100 compressed bytes may inflate to 800; from 536870912 bytes up, 8 times the length
// would pass UINT32_MAX, so that value is returned instead.
uint32_t BirdFile::InflateLimit(uint64_t compressedLength) {
    if (compressedLength > UINT32_MAX / 8)
        return UINT32_MAX;
    return static_cast<uint32_t>(compressedLength * 8);
}

bool BirdFile::Load() {
    // Cleared before any step can fail, so a failed load leaves an empty image rather than part of
    // the old one.
    reset();
    const char *path = path_.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        else
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return false;
    }
    FdCloser closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", errno, path);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", EISDIR, path);
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // Asks for at least one byte so that an empty file does not depend on what malloc(0) returns.
    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1)));
    if (!buffer) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", ENOMEM, path);
        return false;
    }
    ssize_t got = _read_fully(fd, buffer.get(), size);
    if (got < 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", errno, path);
        return false;
    }
    // A file that holds fewer bytes than fstat reported at open is refused rather than parsed
    // short.
    if (static_cast<size_t>(got) < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path,
                 static_cast<size_t>(got), size);
        return false;
    }
    return LoadBuffer(buffer.get(), size);
}

bool BirdFile::LoadBuffer(const uint8_t *bytes, size_t size) {
    reset();
    // Six bytes or fewer leave no stream to inflate. The signature is stored but not compared
    // here; only VerifyFile checks it.
    if (bytes == nullptr || size <= kHeaderSize)
        return false;
    signature_ = _be32(bytes);
    formatVersion_ = static_cast<uint32_t>(bytes[4]) << 8 | bytes[5];
    // The signature and version stay set even when inflating fails, since reset ran before them.
    if (!inflateStream(bytes + kHeaderSize, size - kHeaderSize))
        return false;
    scanBlocks(); // mismatches are logged; the blocks parsed so far are kept
    readSerialOffsets();
    // True even when scanBlocks reported a count or size mismatch.
    return true;
}

// zlib's one-shot inflate with the same 8x bound, but the output grows on demand and
// the capacity is computed without 32-bit wrap-around. Untouched capacity costs no memory.
bool BirdFile::inflateStream(const uint8_t *compressed, size_t length) {
    // Example: a 1000-byte stream has limit 8000; capacity starts at 4096 (min of 8000 and
    // max(1250, 4096)), then grows to 8000, not 8192.
    const uint64_t limit = InflateLimit(length);
    uint64_t capacity = std::min<uint64_t>(limit, std::max<uint64_t>(length + length / 4, 4096));
    std::unique_ptr<uint8_t, FreeDeleter> out(static_cast<uint8_t *>(std::malloc(capacity)));
    int result = out ? Z_OK : Z_MEM_ERROR;

    z_stream zs{};
    if (result == Z_OK)
        result = inflateInit(&zs);
    bool initialised = result == Z_OK;
    size_t consumed = 0;
    uint64_t produced = 0;
    while (result == Z_OK) {
        // Input is handed to zlib in pieces of at most UINT_MAX bytes because avail_in is an
        // unsigned int; consumed counts what has been handed over, not what zlib has used.
        if (zs.avail_in == 0 && consumed < length) {
            zs.next_in = const_cast<Bytef *>(compressed + consumed);
            zs.avail_in = static_cast<uInt>(std::min<size_t>(length - consumed, UINT_MAX));
            consumed += zs.avail_in;
        }
        if (produced == capacity) {
            // At the limit one spare output byte is offered: only Z_STREAM_END with that byte
            // unused passes, since any further output would exceed 8 times the input.
            if (capacity == limit) {
                // Full at the bound: fine only if nothing but the stream's end is left.
                uint8_t probe;
                zs.next_out = &probe;
                zs.avail_out = 1;
                result = inflate(&zs, Z_NO_FLUSH);
                if (result != Z_STREAM_END || zs.avail_out == 0)
                    result = result == Z_DATA_ERROR || result == Z_MEM_ERROR ? result : Z_BUF_ERROR;
                break;
            }
            uint64_t grown = std::min<uint64_t>(limit, capacity * 2);
            // On failure realloc leaves the old block in place, and out still owns it.
            auto *bigger = static_cast<uint8_t *>(std::realloc(out.get(), grown));
            if (bigger == nullptr) {
                result = Z_MEM_ERROR;
                break;
            }
            (void)out.release();
            out.reset(bigger);
            capacity = grown;
        }
        zs.next_out = out.get() + produced;
        zs.avail_out = static_cast<uInt>(std::min<uint64_t>(capacity - produced, UINT_MAX));
        uInt before = zs.avail_out;
        result = inflate(&zs, Z_NO_FLUSH);
        produced += before - zs.avail_out;
        if (result == Z_STREAM_END)
            break;
        if (result == Z_NEED_DICT)
            result = Z_DATA_ERROR;
        else if (result == Z_BUF_ERROR || result == Z_OK) {
            // Output room is left but zlib has no input and none is left to give, so the stream
            // was cut short.
            if (zs.avail_out != 0 && zs.avail_in == 0 && consumed == length) {
                result = Z_DATA_ERROR; // input ended inside the stream
                break;
            }
            // Z_BUF_ERROR here only means no progress with the current buffers; the loop then adds
            // input or output space.
            result = Z_OK;
        }
    }
    if (initialised)
        inflateEnd(&zs);
    if (result != Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        dataSize_ = 0;
        return false;
    }
    // Shrinks the buffer to the bytes actually produced; if that realloc fails the larger buffer
    // is kept, which is still correct.
    if (produced > 0 && produced < capacity) {
        if (auto *fitted = static_cast<uint8_t *>(std::realloc(out.get(), produced))) {
            (void)out.release();
            out.reset(fitted);
        }
    }
    data_ = std::move(out);
    // produced never exceeds limit, which InflateLimit keeps within 32 bits, so the cast does not
    // truncate.
    dataSize_ = static_cast<uint32_t>(produced);
    return true;
}

// The stream is a 4-byte big-endian block count, then blocks of a type byte, a 4-byte length and
// that many data bytes, then exactly 4 checksum bytes. Example: 20 bytes holding the count, one
// 7-byte block and the checksum leave 16 after the count, the length check allows up to 11, pos
// ends at 16, and the last four bytes are the checksum.
bool BirdFile::scanBlocks() {
    const uint8_t *p = data_.get();
    const size_t size = dataSize_;
    size_t pos = 0;
    bool sizeMismatch = false;
    uint32_t reported = 0;
    if (size >= 4) {
        reported = _be32(p);
        pos = 4;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
    } else {
        sizeMismatch = true;
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
    // Every step checks against what remains, so neither the reported count nor a
    // block length can lead the scan outside the stream.
    while (!sizeMismatch && size - pos > 4) {
        const uint8_t typeByte = p[pos];
        const uint32_t length = _be32(p + pos + 1);
        // Written as a subtraction from what remains, so a length near UINT32_MAX cannot overflow
        // the sum.
        if (length > size - pos - 5) {
            sizeMismatch = true;
            break;
        }
        BirdBlock block{};
        block.type = typeByte & BIRD_FILE_TYPE_MASK;
        // The top three bits, moved down to the range 0 to 7.
        block.flags = static_cast<uint8_t>((typeByte & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = length;
        block.data = p + pos + 5;
        if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
            // This guarantees length >= 4 for firmware blocks, which ReplaceSerialNumber and
            // DecodeFirmwareBlocks rely on when they compute length - 4.
            if (length < 4) { // no room for its own load address
                sizeMismatch = true;
                break;
            }
            block.address = _be32(block.data);
        }
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, static_cast<int>(length));
        if (block.type == BLOCK_INFO) {
            for (size_t field = 0; (field + 1) * kInfoFieldWidth <= length; ++field) {
                char text[kInfoFieldWidth + 1] = {};
                memcpy(text, block.data + field * kInfoFieldWidth, kInfoFieldWidth);
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", text);
            }
        }
        blocks_.push_back(block);
        pos += 5 + static_cast<size_t>(length);
    }
    size_t remaining = size - pos;
    if (!sizeMismatch) {
        // The loop stops once 4 or fewer bytes remain, so exactly four means the checksum is
        // there; fewer means a block ran into it.
        if (remaining == 4) {
            checksum_ = _be32(p + pos);
            Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum_);
            remaining = 0;
        } else {
            sizeMismatch = true; // too short for its checksum
        }
    }
    // The blocks actually parsed are counted, not the count the stream reports.
    blockCount_ = static_cast<uint32_t>(blocks_.size());
    bool ok = true;
    if (sizeMismatch || remaining != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        ok = false;
    }
    if (blockCount_ != reported) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount_), static_cast<int>(reported));
        ok = false;
    }
    return ok;
}

void BirdFile::readSerialOffsets() {
    for (const BirdBlock &block : blocks_) {
        if (block.type != BLOCK_SERIAL_OFFSETS)
            continue;
        hasSerialOffsets_ = true;
        // A shorter offsets block still marks the image as having offsets, and both offsets stay
        // 0.
        if (block.length >= 8) {
            serialNumberOffset_ = _be32(block.data);
            serialDescriptorOffset_ = _be32(block.data + 4);
            Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                     static_cast<int>(serialNumberOffset_), static_cast<int>(serialDescriptorOffset_));
        }
        return; // only the first offsets block counts
    }
}

namespace {
constexpr size_t kCheckPiece = 256 * 1024; // inflate output and file reads of the piecewise check
}

struct BirdStreamCheck::State {
    z_stream zs{};
    bool initialised = false;
    // Set once zlib reports the stream's end; bytes after that are only counted.
    bool ended = false; // the zlib stream is complete; later bytes only count towards the limit
    bool failed = false;
    uint64_t total = 0;
    // Every byte given to add, the header included, which finish uses for the limit.
    uint64_t received = 0;
    // Bytes inflated so far; the output itself is discarded in scratch.
    uint64_t produced = 0;
    std::unique_ptr<uint8_t[]> scratch;
};

BirdStreamCheck::BirdStreamCheck(uint64_t total) : state_(std::make_unique<State>()) {
    State &s = *state_;
    s.total = total;
    s.scratch.reset(new (std::nothrow) uint8_t[kCheckPiece]);
    // If the buffer or inflateInit fails the check is marked failed at once, and every later add
    // and finish returns false.
    s.initialised = s.scratch && inflateInit(&s.zs) == Z_OK;
    if (!s.initialised)
        fail(Z_MEM_ERROR);
}

BirdStreamCheck::~BirdStreamCheck() {
    if (state_->initialised)
        inflateEnd(&state_->zs);
}

// Logs only the first failure; always returns false so callers can write return fail(code).
bool BirdStreamCheck::fail(int code) {
    if (!state_->failed)
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", code);
    state_->failed = true;
    return false;
}

bool BirdStreamCheck::add(const uint8_t *bytes, size_t length) {
    State &s = *state_;
    if (s.failed)
        return false;
    if (length == 0)
        return true;
    if (bytes == nullptr)
        return fail(Z_STREAM_ERROR);
    // Skips whatever part of the 6 header bytes this piece still holds: with pieces of 4 and 10
    // bytes, 4 are skipped from the first and 2 from the second.
    const size_t header = s.received < kHeaderSize ? std::min<uint64_t>(length, kHeaderSize - s.received) : 0;
    s.received += length;
    bytes += header;
    length -= header;
    // Bytes after the stream's end are still counted in received, as LoadBuffer would count them
    // in its limit.
    if (s.ended)
        return true;
    // With the size known the bound holds from the start, so a stream that would inflate
    // without end is stopped at once.
    const uint64_t limit = s.total == 0            ? UINT64_MAX
                           : s.total > kHeaderSize ? BirdFile::InflateLimit(s.total - kHeaderSize)
                                                   : 0;
    // With a total of 6 or less the limit is 0, so the first inflated byte fails; with no total
    // the bound waits for finish.
    while (length > 0) {
        const uInt part = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
        s.zs.next_in = const_cast<Bytef *>(bytes);
        s.zs.avail_in = part;
        bytes += part;
        length -= part;
        for (;;) {
            s.zs.next_out = s.scratch.get();
            s.zs.avail_out = static_cast<uInt>(kCheckPiece);
            int result = inflate(&s.zs, Z_NO_FLUSH);
            s.produced += kCheckPiece - s.zs.avail_out;
            if (s.produced > limit)
                return fail(Z_BUF_ERROR);
            if (result == Z_STREAM_END) {
                s.ended = true;
                return true;
            }
            if (result == Z_NEED_DICT)
                return fail(Z_DATA_ERROR);
            // zlib could make no progress: the input is used up and no output is pending.
            if (result == Z_BUF_ERROR)
                break; // everything given is consumed and all its output taken
            if (result != Z_OK)
                return fail(result);
            // All input is consumed and the output buffer was not filled, so nothing more is
            // pending for this piece.
            if (s.zs.avail_in == 0 && s.zs.avail_out != 0)
                break;
        }
    }
    return true;
}

bool BirdStreamCheck::finish() {
    State &s = *state_;
    // Six bytes or fewer were never enough for LoadBuffer either.
    if (s.failed || s.received <= kHeaderSize)
        return false;
    if (!s.ended)
        return fail(Z_DATA_ERROR); // input ended inside the stream
    // Checks the 8x bound against what actually arrived, for the case where no total was given or
    // the file's size changed while it was read.
    if (s.produced > BirdFile::InflateLimit(s.received - kHeaderSize))
        return fail(Z_BUF_ERROR);
    return true;
}

bool BirdFile::CheckFile(const char *path) {
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path != nullptr ? path : "");
        return false;
    }
    FdCloser closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s\n", path);
        return false;
    }
    // The size from fstat lets the check refuse an over-large stream before reading the whole
    // file.
    BirdStreamCheck check(static_cast<uint64_t>(st.st_size));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCheckPiece]);
    if (!buffer)
        return false;
    for (;;) {
        ssize_t got = _read_fully(fd, buffer.get(), kCheckPiece);
        if (got < 0) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", errno, path);
            return false;
        }
        if (got == 0)
            break;
        if (!check.add(buffer.get(), static_cast<size_t>(got)))
            return false;
    }
    return check.finish();
}

bool BirdFile::VerifyFile(const char *path) {
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path != nullptr ? path : "");
        return false;
    }
    FdCloser closer{fd};
    uint8_t header[kHeaderSize];
    if (_read_fully(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header))
        return false;
    // Only the header is judged; the stream and blocks are not read.
    return _be32(header) == BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
}

// Copies of the blocks; their data pointers stay tied to this BirdFile's stream.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock &block : blocks_)
        if (block.type == type)
            found.push_back(block);
    return found;
}

const BirdBlock *BirdFile::infoBlock() const {
    for (const BirdBlock &block : blocks_)
        if (block.type == BLOCK_INFO)
            return &block;
    return nullptr;
}

// The whole 16-byte field, or "" when there is no information block or it is too short.
std::string BirdFile::infoField(unsigned index) const {
    const BirdBlock *info = infoBlock();
    if (info == nullptr || (index + 1) * kInfoFieldWidth > info->length)
        return {};
    return std::string(reinterpret_cast<const char *>(info->data) + index * kInfoFieldWidth, kInfoFieldWidth);
}

uint64_t BirdFile::GetBuild() const {
    // Skips leading whitespace, then reads decimal digits up to the first non-digit among the
    // first 15 characters; " 12345abc" gives 12345. Fifteen digits always fit in 64 bits.
    std::string text = infoField(0).substr(0, 15);
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        ++i;
    uint64_t build = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        build = build * 10 + static_cast<uint64_t>(text[i] - '0');
    return build;
}

std::string BirdFile::GetVersion() const {
    std::string text = infoField(1).substr(0, 15);
    // Cut at the first space or NUL; with neither, all 15 characters are kept.
    return text.substr(0, text.find_first_of(std::string(" \0", 2)));
}

uint32_t BirdFile::GetSerialNumber() const {
    // At most 8 hex digits, which fit exactly in 32 bits; "00ab12CD" gives 0x00AB12CD.
    std::string text = infoField(2).substr(0, 8);
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        ++i;
    uint32_t serial = 0;
    for (; i < text.size() && isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
        serial = serial << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    return serial;
}

bool BirdFile::ValidateModel(const char *model) const {
    if (model == nullptr || infoBlock() == nullptr)
        return false;
    std::string field = infoField(3);
    if (field.empty())
        return false;
    // Trailing spaces and NULs are stripped, so only the model text is compared.
    while (!field.empty() && (field.back() == ' ' || field.back() == '\0'))
        field.pop_back();
    size_t wanted = strlen(model);
    // model has to match the start of the field, not the whole of it: "XY1" matches a field
    // "XY12", and an empty model matches any field.
    if (wanted > field.size() || field.compare(0, wanted, model) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
    return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char text[9];
    // Eight upper-case hex digits, for example 0x1A2B gives "00001A2B", to be written into the
    // descriptor.
    snprintf(text, sizeof text, "%08X", serial);
    bool replaced = false;
    for (const BirdBlock &block : blocks_) {
        if (block.type != BLOCK_FIRMWARE)
            continue;
        // 64-bit so that an offset near the top of the address space cannot wrap.
        const uint64_t start = block.address;
        // Addresses in the payload run from the load address up to end; the payload starts after
        // the 4 address bytes, and scanBlocks guarantees length >= 4.
        const uint64_t end = start + (block.length - 4);
        uint8_t *payload = writable(block) + 4;
        if (serialNumberOffset_ != 0) {
            // Set as soon as the offset is non-zero, even if this block does not contain it.
            replaced = true;
            const uint64_t at = serialNumberOffset_;
            if (at >= start && at + 4 <= end) {
                uint8_t *word = payload + (at - start);
                uint32_t old = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                               static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", old, serial);
                // Little-endian, unlike the big-endian container around it.
                for (int i = 0; i < 4; ++i)
                    word[i] = static_cast<uint8_t>(serial >> (8 * i));
            }
        }
        if (serialDescriptorOffset_ != 0) {
            const uint64_t at = serialDescriptorOffset_;
            // Eight UTF-16 characters take 16 bytes.
            if (at >= start && at + 16 <= end) {
                // UTF-16LE descriptor characters: only the low bytes change.
                uint8_t *chars = payload + (at - start);
                for (int i = 0; i < 8; ++i)
                    chars[2 * i] = static_cast<uint8_t>(text[i]);
                replaced = true;
            }
        }
    }
    return replaced;
}

// Each firmware payload is turned, in place, into XOR of the payload byte, key[i % 16] and the
// byte just written before it; the chain starts at 0 for each block.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t fingerprint[4]) {
    uint8_t key[16];
    for (int word = 0; word < 4; ++word)
        for (int byte = 0; byte < 4; ++byte)
            key[word * 4 + byte] = static_cast<uint8_t>(fingerprint[word] >> (24 - 8 * byte));
    for (const BirdBlock &block : blocks_) {
        if (block.type != BLOCK_FIRMWARE)
            continue;
        uint8_t *payload = writable(block) + 4;
        uint8_t chain = 0;
        for (uint32_t i = 0; i < block.length - 4; ++i) {
            payload[i] = static_cast<uint8_t>(payload[i] ^ key[i % 16] ^ chain);
            chain = payload[i];
        }
    }
    return true;
}
