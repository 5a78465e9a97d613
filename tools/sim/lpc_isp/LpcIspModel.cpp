/*
 * Simulates an LPC ISP boot loader's serial command line. Bytes pass one at a time through byte(),
 * which handles autobaud, the sync handshake and echo, then sends each complete line by phase to
 * command(), writeDataLine() or readAnswer(). run() executes commands and keeps the unlock flag
 * and the per-sector prepare flags that erase and copy use up. W and R switch to a uuencoded
 * transfer checked every 20 lines by a decimal byte sum, and the phase returns to Command once the
 * count is done. reset() clears the session and chooses between running user code and waiting for
 * sync.
 */
#include "LpcIspModel.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace simlpc {

namespace {

// Two 32 KiB RAM banks; W, the source of C, and M can use either.
constexpr uint32_t kRamLocal = 0x10000000;
constexpr uint32_t kRamAhb = 0x2007C000;
constexpr uint32_t kRamSize = 0x8000;
// A uuencoded line carries at most 45 bytes and a checksum follows every 20 lines, so a full block
// is 900 bytes.
constexpr size_t kLineBytes = 45;
constexpr int kLinesPerChecksum = 20;

// Every command answer starts with its decimal return code and CRLF, e.g. 0 becomes "0\r\n".
std::string _status(int code) { return std::to_string(code) + "\r\n"; }

// Accepts only text that strtoul reads completely in base 10 and that fits 32 bits: "512" passes,
// while "", "512x" and "0x10" fail.
bool _number(const std::string &text, uint32_t &value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Maps a 6-bit value to a uuencode character, using '`' rather than space for zero; e.g. 1 gives
// '!'.
char _uuchar(uint32_t v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

} // namespace

// Sixteen 4 KiB sectors, then fourteen 32 KiB sectors, covering 0x00000 to 0x7FFFF; sectorOf
// searches this table.
const Sector LpcIspModel::kSectors[kSectorCount] = {
    {0x00000, 0x1000}, {0x01000, 0x1000}, {0x02000, 0x1000}, {0x03000, 0x1000}, {0x04000, 0x1000}, {0x05000, 0x1000},
    {0x06000, 0x1000}, {0x07000, 0x1000}, {0x08000, 0x1000}, {0x09000, 0x1000}, {0x0A000, 0x1000}, {0x0B000, 0x1000},
    {0x0C000, 0x1000}, {0x0D000, 0x1000}, {0x0E000, 0x1000}, {0x0F000, 0x1000}, {0x10000, 0x8000}, {0x18000, 0x8000},
    {0x20000, 0x8000}, {0x28000, 0x8000}, {0x30000, 0x8000}, {0x38000, 0x8000}, {0x40000, 0x8000}, {0x48000, 0x8000},
    {0x50000, 0x8000}, {0x58000, 0x8000}, {0x60000, 0x8000}, {0x68000, 0x8000}, {0x70000, 0x8000}, {0x78000, 0x8000}};

// Flash starts erased (all 0xFF) and both RAM banks start zeroed.
LpcIspModel::LpcIspModel(LpcOptions options)
    : options_(std::move(options)), flash_(kFlashSize, 0xFF), ramLocal_(kRamSize, 0), ramAhb_(kRamSize, 0) {}

// Linear scan; addresses past the last sector give -1, and e.g. 0x10004 falls in sector 16.
int LpcIspModel::sectorOf(uint32_t address) {
    for (uint32_t i = 0; i < kSectorCount; ++i)
        if (address >= kSectors[i].start && address - kSectors[i].start < kSectors[i].size)
            return static_cast<int>(i);
    return -1;
}

// The vectors count as valid when the first eight little-endian words sum to zero modulo 2^32;
// reset() and G both use this rule.
bool LpcIspModel::validVectors(const std::vector<uint8_t> &flash) {
    if (flash.size() < 32)
        return false;
    uint32_t sum = 0;
    for (size_t w = 0; w < 8; ++w)
        sum += static_cast<uint32_t>(flash[w * 4]) | static_cast<uint32_t>(flash[w * 4 + 1]) << 8 |
               static_cast<uint32_t>(flash[w * 4 + 2]) << 16 | static_cast<uint32_t>(flash[w * 4 + 3]) << 24;
    return sum == 0;
}

// Encodes up to 45 bytes as one line: a length character, then four characters per 3-byte group,
// with a short last group padded with zeros; e.g. 45 bytes give 'M' followed by 60 characters.
std::string LpcIspModel::uuLine(const uint8_t *data, size_t n) {
    std::string line(1, _uuchar(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16 |
                           static_cast<uint32_t>(i + 1 < n ? data[i + 1] : 0) << 8 |
                           static_cast<uint32_t>(i + 2 < n ? data[i + 2] : 0);
        line += _uuchar(v >> 18);
        line += _uuchar(v >> 12);
        line += _uuchar(v >> 6);
        line += _uuchar(v);
    }
    return line;
}

// Decodes as many bytes as the length character announces and appends them to out. Lines too short
// for the groups needed are rejected, and extra trailing characters are ignored.
bool LpcIspModel::uuDecode(const std::string &line, std::vector<uint8_t> &out) {
    if (line.empty())
        return false;
    // e.g. length character 'M' gives (77-32)&63 = 45 bytes, 15 groups, so the line needs at least
    // 61 characters.
    const size_t n = static_cast<size_t>((line[0] - 0x20) & 0x3F);
    const size_t groups = (n + 2) / 3;
    if (line.size() < 1 + groups * 4)
        return false;
    for (size_t g = 0; g < groups; ++g) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v << 6 | static_cast<uint32_t>((line[1 + g * 4 + k] - 0x20) & 0x3F);
        for (int k = 0; k < 3; ++k) {
            if (g * 3 + static_cast<size_t>(k) >= n)
                break;
            out.push_back(static_cast<uint8_t>(v >> (16 - 8 * k)));
        }
    }
    return true;
}

// The whole span must lie in one bank; count 0 at an offset inside a bank still returns a pointer.
uint8_t *LpcIspModel::ram(uint32_t address, uint32_t count) {
    if (address >= kRamLocal && address - kRamLocal <= kRamSize && count <= kRamSize - (address - kRamLocal))
        return ramLocal_.data() + (address - kRamLocal);
    if (address >= kRamAhb && address - kRamAhb <= kRamSize && count <= kRamSize - (address - kRamAhb))
        return ramAhb_.data() + (address - kRamAhb);
    return nullptr;
}

// Subtracts instead of adding, so address + count cannot wrap.
bool LpcIspModel::inFlash(uint32_t address, uint32_t count) const {
    return address < kFlashSize && count <= kFlashSize - address;
}

// Clears the silence faults, echo, lock, prepare flags and partial input. It then runs user code
// if the vector check passes and otherwise waits for sync.
void LpcIspModel::reset() {
    // A silenced line is back once the board is reset (the cable plugged in again).
    options_.faults.silentAfterCommands = 0;
    options_.faults.silentAfterLines = 0;
    echo_ = true;
    unlocked_ = false;
    std::fill(std::begin(prepared_), std::end(prepared_), false);
    line_.clear();
    pending_.clear();
    if (validVectors(flash_)) {
        phase_ = Phase::Running;
        events_.push_back("RESET user-code");
    } else {
        phase_ = Phase::AwaitSync;
        events_.push_back("RESET boot-loader");
    }
}

std::vector<std::string> LpcIspModel::takeEvents() { return std::exchange(events_, {}); }

std::string LpcIspModel::receive(const uint8_t *bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        byte(bytes[i], out);
    return out;
}

// Running and Deaf ignore every byte; in AwaitSync only '?' counts.
void LpcIspModel::byte(uint8_t c, std::string &out) {
    switch (phase_) {
    case Phase::Running:
    case Phase::Deaf:
        return;
    case Phase::AwaitSync:
        // Autobaud: the ROM measures the '?' and answers once it has the rate.
        if (c == '?') {
            out += "Synchronized\r\n";
            phase_ = Phase::AwaitSyncLine;
            line_.clear();
        }
        return;
    case Phase::AwaitSyncLine:
    case Phase::AwaitCrystal:
    case Phase::Command:
    case Phase::WriteData:
    case Phase::ReadData:
        break;
    }
    // The echo is the byte itself and goes out before any answer the line produces, which is why
    // the answer to A 0 still follows an echoed line.
    if (echo_)
        out += static_cast<char>(c);
    if (c != '\n') {
        // Lines are capped at 256 characters: later bytes are dropped, but the newline still ends
        // the line.
        if (line_.size() < 256)
            line_ += static_cast<char>(c);
        return;
    }
    std::string line = std::exchange(line_, {});
    // Lines may end in LF or CRLF; one trailing CR is removed.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    switch (phase_) {
    case Phase::AwaitSyncLine:
        // Another "?" repeats the greeting; any other line drops back to waiting for '?'.
        if (line == "Synchronized") {
            out += "OK\r\n";
            phase_ = Phase::AwaitCrystal;
        } else if (line == "?") {
            out += "Synchronized\r\n";
        } else {
            phase_ = Phase::AwaitSync;
        }
        return;
    case Phase::AwaitCrystal: {
        uint32_t khz = 0;
        // The crystal value in kHz must be a plain decimal; any other line is ignored and the
        // model keeps waiting.
        if (_number(line, khz)) {
            crystal_ = khz;
            out += "OK\r\n";
            phase_ = Phase::Command;
            events_.push_back("SYNC " + std::to_string(khz));
        }
        return;
    }
    case Phase::Command:
        command(line, out);
        return;
    case Phase::WriteData:
        writeDataLine(line, out);
        return;
    case Phase::ReadData:
        readAnswer(line, out);
        return;
    case Phase::AwaitSync:
    case Phase::Running:
    case Phase::Deaf:
        return;
    }
}

// Splits the line on whitespace into a command word and arguments; only one-character words name a
// command, and others get kInvalidCommand.
void LpcIspModel::command(const std::string &line, std::string &out) {
    if (line.empty())
        return;
    std::istringstream words(line);
    std::string word;
    std::vector<std::string> args;
    words >> word;
    for (std::string a; words >> a;)
        args.push_back(a);
    ++commands_;
    // Fault: once more than silentAfterCommands non-empty command lines have come, the model goes
    // deaf, answering nothing until reset().
    if (options_.faults.silentAfterCommands > 0 && commands_ > options_.faults.silentAfterCommands) {
        phase_ = Phase::Deaf;
        events_.push_back("SILENT at " + line);
        return;
    }
    const char letter = word.size() == 1 ? word[0] : '\0';
    int code = kInvalidCommand;
    // seen_ counts each letter, including '\0' for bad words, so a refusal fault can hit the nth
    // use of a command; nth 0 refuses every use.
    const int nth = ++seen_[letter];
    const auto refusal = options_.faults.refuse.find(letter);
    std::string extra;
    if (refusal != options_.faults.refuse.end() && (refusal->second.nth == 0 || refusal->second.nth == nth)) {
        code = refusal->second.code;
    } else if (letter != '\0') {
        code = run(letter, args, extra);
    }
    events_.push_back("CMD " + line + " = " + std::to_string(code));
    out += _status(code);
    out += extra;
    // A successful R is followed at once, after its status line, by the first data block.
    if (code == kSuccess && letter == 'R')
        sendReadBlock(out);
}

// Every argument is converted first, and a non-number fails with kParamError; the one exception is
// the second argument of G, where conversion stops at the mode letter.
int LpcIspModel::run(char letter, const std::vector<std::string> &args, std::string &out) {
    std::vector<uint32_t> v;
    for (const auto &a : args) {
        uint32_t x = 0;
        if (!_number(a, x)) {
            if (letter == 'G' && v.size() == 1)
                break; // the mode letter
            return kParamError;
        }
        v.push_back(x);
    }
    // A range is valid when it is in order and inside the table, e.g. 0..29 passes while 3..2 and
    // 0..30 fail.
    auto sectors = [&](uint32_t first, uint32_t last) { return first <= last && last < kSectorCount; };
    switch (letter) {
    case 'U':
        if (v.size() != 1)
            return kParamError;
        // Any other code leaves the model locked, and E, C and G then answer kCmdLocked.
        if (v[0] != 23130)
            return kInvalidCode;
        unlocked_ = true;
        return kSuccess;
    case 'A':
        if (v.size() != 1 || v[0] > 1)
            return kParamError;
        // The answer to A still goes out under the old setting; the line was echoed already.
        echo_ = v[0] == 1;
        return kSuccess;
    case 'B':
        if (v.size() != 2)
            return kParamError;
        // Baud rate and stop bits are checked but change nothing in the model.
        if (v[0] != 9600 && v[0] != 19200 && v[0] != 38400 && v[0] != 57600 && v[0] != 115200 && v[0] != 230400)
            return kInvalidBaudRate;
        if (v[1] != 1 && v[1] != 2)
            return kInvalidStopBit;
        return kSuccess;
    case 'P':
        if (v.size() != 2)
            return kParamError;
        if (!sectors(v[0], v[1]))
            return kInvalidSector;
        // Prepare only sets flags, which erase and copy require and then clear.
        for (uint32_t s = v[0]; s <= v[1]; ++s)
            prepared_[s] = true;
        return kSuccess;
    case 'E':
        if (v.size() != 2)
            return kParamError;
        if (!unlocked_)
            return kCmdLocked;
        if (!sectors(v[0], v[1]))
            return kInvalidSector;
        // Every sector in the range is checked before any is erased, so a refusal leaves flash
        // untouched.
        for (uint32_t s = v[0]; s <= v[1]; ++s)
            if (!prepared_[s])
                return kSectorNotPrepared;
        for (uint32_t s = v[0]; s <= v[1]; ++s) {
            std::fill_n(flash_.begin() + kSectors[s].start, kSectors[s].size, 0xFF);
            prepared_[s] = false;
        }
        return kSuccess;
    case 'W':
        if (v.size() != 2)
            return kParamError;
        // W needs a word-aligned RAM target and a non-zero multiple of 4 bytes; after success the
        // following lines are taken as uuencoded data.
        if (v[0] % 4 != 0)
            return kAddrError;
        if (v[1] == 0 || v[1] % 4 != 0)
            return kCountError;
        if (ram(v[0], v[1]) == nullptr)
            return kAddrNotMapped;
        phase_ = Phase::WriteData;
        dataAddress_ = v[0];
        dataCount_ = v[1];
        accepted_ = 0;
        pending_.clear();
        blockLines_ = 0;
        expectChecksum_ = false;
        return kSuccess;
    case 'R':
        if (v.size() != 2)
            return kParamError;
        if (v[0] % 4 != 0)
            return kAddrError;
        if (v[1] == 0 || v[1] % 4 != 0)
            return kCountError;
        // R may read RAM or flash; command() sends the data block after the status line.
        if (ram(v[0], v[1]) == nullptr && !inFlash(v[0], v[1]))
            return kAddrNotMapped;
        phase_ = Phase::ReadData;
        dataAddress_ = v[0];
        dataCount_ = v[1];
        accepted_ = 0;
        return kSuccess;
    case 'C': {
        if (v.size() != 3)
            return kParamError;
        if (!unlocked_)
            return kCmdLocked;
        const uint32_t dst = v[0], src = v[1], count = v[2];
        if (dst % 256 != 0)
            return kDstAddrError;
        if (src % 4 != 0)
            return kSrcAddrError;
        if (count != 256 && count != 512 && count != 1024 && count != 4096)
            return kCountError;
        if (!inFlash(dst, count))
            return kDstAddrNotMapped;
        const uint8_t *from = ram(src, count);
        if (from == nullptr)
            return kSrcAddrNotMapped;
        // e.g. dst 0xFF00 with count 512 spans sectors 15 and 16, and both must be prepared.
        for (int s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
            if (!prepared_[s])
                return kSectorNotPrepared;
        // The destination must already be erased (all 0xFF); copy refuses rather than merge bits.
        if (!std::all_of(flash_.begin() + dst, flash_.begin() + dst + count, [](uint8_t b) { return b == 0xFF; }))
            return kSectorNotBlank;
        std::copy_n(from, count, flash_.begin() + dst);
        // A successful copy clears every prepare flag, not only those in the range.
        std::fill(std::begin(prepared_), std::end(prepared_), false);
        return kSuccess;
    }
    case 'G':
        // G takes an address and the mode T or A; it switches to Running and records whether the
        // vectors are valid.
        if (v.size() != 1 || args.size() != 2 || (args[1] != "T" && args[1] != "A"))
            return kParamError;
        if (!unlocked_)
            return kCmdLocked;
        phase_ = Phase::Running;
        events_.push_back("GO " + std::to_string(v[0]) + " " + args[1] +
                          (validVectors(flash_) ? " valid" : " invalid"));
        return kSuccess;
    case 'N':
        if (!v.empty())
            return kParamError;
        // Each configured serial word goes on its own line after the status.
        for (uint32_t w : options_.serialWords)
            out += std::to_string(w) + "\r\n";
        return kSuccess;
    case 'J':
        if (!v.empty())
            return kParamError;
        out += std::to_string(options_.partId) + "\r\n";
        return kSuccess;
    case 'K':
        if (!v.empty())
            return kParamError;
        out += std::to_string(options_.bootMajor) + "\r\n" + std::to_string(options_.bootMinor) + "\r\n";
        return kSuccess;
    case 'M': {
        if (v.size() != 3)
            return kParamError;
        const uint32_t a = v[0], b = v[1], count = v[2];
        if (a % 4 != 0 || b % 4 != 0)
            return kAddrError;
        if (count == 0 || count % 4 != 0)
            return kCountError;
        // Each side of M is looked up in flash first, then in RAM, and the full count must fit in
        // that region.
        auto at = [&](uint32_t address) -> const uint8_t * {
            if (inFlash(address, count))
                return flash_.data() + address;
            return ram(address, count);
        };
        const uint8_t *pa = at(a), *pb = at(b);
        if (pa == nullptr || pb == nullptr)
            return kAddrNotMapped;
        // The offset of the first difference goes out after the compare-error status line, e.g. 4
        // when only the second words differ.
        for (uint32_t i = 0; i < count; ++i)
            if (pa[i] != pb[i]) {
                out += std::to_string(i) + "\r\n";
                return kCompareError;
            }
        return kSuccess;
    }
    default:
        return kInvalidCommand;
    }
}

void LpcIspModel::writeDataLine(const std::string &line, std::string &out) {
    // A checksum line answers the block gathered since the last one with the decimal sum of its
    // bytes. On a match, the block is committed to RAM and accepted_ advances; otherwise the block
    // is discarded and the host must send the same lines again.
    if (expectChecksum_) {
        uint32_t value = 0;
        uint32_t sum = 0;
        for (uint8_t b : pending_)
            sum += b;
        ++checksums_;
        const LpcFaults &f = options_.faults;
        // Fault: the checksums numbered resendAt through resendAt+resendTimes-1 are refused even
        // when correct; e.g. resendAt 2 with resendTimes 3 refuses the 2nd, 3rd and 4th.
        const bool forced = f.resendAt > 0 && checksums_ >= f.resendAt && checksums_ < f.resendAt + f.resendTimes;
        if (_number(line, value) && value == sum && !forced) {
            // Count 0 asks only that the start lies in a bank, since W already checked the whole
            // span and pending_ never exceeds what remains.
            std::copy(pending_.begin(), pending_.end(), ram(dataAddress_ + accepted_, 0));
            accepted_ += static_cast<uint32_t>(pending_.size());
            out += "OK\r\n";
            events_.push_back("CHECKSUM " + line + " OK");
        } else {
            out += "RESEND\r\n";
            events_.push_back("CHECKSUM " + line + " RESEND");
        }
        pending_.clear();
        blockLines_ = 0;
        expectChecksum_ = false;
        if (accepted_ >= dataCount_)
            phase_ = Phase::Command;
        return;
    }
    // Fault: dataLines_ counts data lines over every write, and past silentAfterLines the model
    // goes deaf.
    ++dataLines_;
    if (options_.faults.silentAfterLines > 0 && dataLines_ > options_.faults.silentAfterLines) {
        phase_ = Phase::Deaf;
        events_.push_back("SILENT in data");
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(kLineBytes);
    // A line that fails to decode is logged and ignored, and it does not count toward the block.
    if (!uuDecode(line, bytes)) {
        events_.push_back("BAD LINE " + line);
        return;
    }
    // Bytes beyond the announced count are dropped, e.g. with 4 bytes left a 45-byte line adds
    // only 4.
    const size_t room = dataCount_ - accepted_ - pending_.size();
    pending_.insert(pending_.end(), bytes.begin(),
                    bytes.begin() + static_cast<ptrdiff_t>(std::min(room, bytes.size())));
    ++blockLines_;
    // A checksum is due after 20 lines or once the data reaches the count; e.g. a 1000-byte write
    // has a 900-byte block of 20 lines, then a block closed by the line that brings the total to
    // 1000.
    if (blockLines_ == kLinesPerChecksum || accepted_ + pending_.size() >= dataCount_)
        expectChecksum_ = true;
}

// Sends up to 20 lines starting at accepted_, then their decimal byte sum, and records where the
// block ends. accepted_ moves only when the host answers OK, so RESEND repeats the same block.
void LpcIspModel::sendReadBlock(std::string &out) {
    const uint8_t *source =
        inFlash(dataAddress_, dataCount_) ? flash_.data() + dataAddress_ : ram(dataAddress_, dataCount_);
    uint32_t at = accepted_;
    uint32_t sum = 0;
    for (int lines = 0; lines < kLinesPerChecksum && at < dataCount_; ++lines) {
        const size_t n = std::min<size_t>(kLineBytes, dataCount_ - at);
        out += uuLine(source + at, n) + "\r\n";
        for (size_t i = 0; i < n; ++i)
            sum += source[at + i];
        at += static_cast<uint32_t>(n);
    }
    out += std::to_string(sum) + "\r\n";
    readBlockEnd_ = at;
}

void LpcIspModel::readAnswer(const std::string &line, std::string &out) {
    // OK commits the block, then either ends the read or sends the next block; RESEND sends the
    // same block again, and any other line is logged and ignored.
    if (line == "OK") {
        accepted_ = readBlockEnd_;
        if (accepted_ >= dataCount_) {
            phase_ = Phase::Command;
            return;
        }
    } else if (line != "RESEND") {
        events_.push_back("READ ANSWER " + line);
        return;
    }
    sendReadBlock(out);
}

} // namespace simlpc
