/*
 * Simulates the i.MX RT boot ROM's serial download protocol as a state machine with no I/O. Input
 * from either transport goes to command() while the model waits for a command, and to data() while
 * a write file or DCD write collects its payload. uart() rebuilds 16-byte commands from a byte
 * stream and joins the answers into raw bytes. hid() takes one output report and frames the
 * answers as report 3 (HAB word) and 64-byte report 4 pieces. state_, address_, count_ and
 * received_ carry an open write across calls, two 512 KiB buffers hold what was written, and once
 * a jump succeeds both entry points answer nothing more.
 */
#include "ImxSdpModel.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace simimx {

namespace {

// Base addresses of the two RAM windows, each kRamSize (512 KiB) long, so DTCM covers
// 0x20000000..0x2007FFFF and OCRAM 0x20200000..0x2027FFFF.
constexpr uint32_t kDtcm = 0x20000000;
constexpr uint32_t kOcram = 0x20200000;
constexpr uint32_t kRamSize = 0x80000;

// Reads a big-endian word, the byte order of every command field; e.g. bytes 20 00 04 00 give
// 0x20000400.
uint32_t _be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Reads a little-endian word as stored in RAM; used for the entry field of an image vector table.
uint32_t _le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Eight upper-case hex digits for event lines, e.g. 0x400 becomes "00000400"; 12 bytes hold the
// digits and the terminator.
std::string _hex(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

} // namespace

// Both RAM buffers start zeroed, which is what memory() returns for bytes never written.
ImxSdpModel::ImxSdpModel(ImxFaults faults) : faults_(faults), dtcm_(kRamSize, 0), ocram_(kRamSize, 0) {}

// Reuses the const overload's bounds check and casts the result back, so reads and writes obey one
// range rule.
uint8_t *ImxSdpModel::ram(uint32_t address, uint32_t count) {
    return const_cast<uint8_t *>(std::as_const(*this).ram(address, count));
}

// A pointer comes back only when the whole span lies inside one window, and the subtraction form
// cannot wrap on large counts. An offset equal to kRamSize passes with count 0, e.g. 0x20080000
// with count 0 gives the end pointer, while count 1 there gives nullptr; spans running past a
// window's end give nullptr.
const uint8_t *ImxSdpModel::ram(uint32_t address, uint32_t count) const {
    if (address >= kDtcm && address - kDtcm <= kRamSize && count <= kRamSize - (address - kDtcm))
        return dtcm_.data() + (address - kDtcm);
    if (address >= kOcram && address - kOcram <= kRamSize && count <= kRamSize - (address - kOcram))
        return ocram_.data() + (address - kOcram);
    return nullptr;
}

// A request outside RAM, or one that runs past a window's end, returns an empty vector rather than
// a partial copy.
std::vector<uint8_t> ImxSdpModel::memory(uint32_t address, uint32_t count) const {
    const uint8_t *p = ram(address, count);
    return p ? std::vector<uint8_t>(p, p + count) : std::vector<uint8_t>{};
}

// Each take clears the stored value, so a jump or a batch of events is handed out once.
std::optional<Jump> ImxSdpModel::takeJump() { return std::exchange(jump_, std::nullopt); }
std::vector<std::string> ImxSdpModel::takeEvents() { return std::exchange(events_, {}); }

void ImxSdpModel::word(std::vector<Answer> &out, Answer::Kind kind, uint32_t value) {
    // Response words travel least significant byte first.
    out.push_back({kind,
                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)}});
}

// c points at a 16-byte command: type (2 bytes), address (4), format (1), count (4), value (4),
// all big-endian; byte 15 is not read.
void ImxSdpModel::command(const uint8_t *c, std::vector<Answer> &out) {
    const uint16_t type = static_cast<uint16_t>(c[0] << 8 | c[1]);
    const uint32_t address = _be32(c + 2);
    const uint8_t format = c[6];
    const uint32_t count = _be32(c + 7);
    const uint32_t value = _be32(c + 11);
    switch (type) {
    case 0x0505:
        // Error status answers the HAB word and the last recorded status, which refused writes and
        // jumps overwrite; the first ignoreProbes probes are logged but get no answer.
        ++probes_;
        events_.push_back("ERROR_STATUS");
        if (probes_ <= faults_.ignoreProbes)
            return;
        word(out, Answer::Hab, kHabOpen);
        word(out, Answer::Status, status_);
        return;
    case 0x0404:
        // writes_ numbers write-file commands for the talkDuringWrite fault. fileOk_ is decided up
        // front: if the target is outside RAM, the data is still consumed but discarded, and the
        // write ends refused.
        ++writes_;
        address_ = address;
        count_ = count;
        received_ = 0;
        fileOk_ = ram(address, count) != nullptr && count > 0;
        talked_ = false;
        state_ = State::FileData;
        events_.push_back("WRITE_FILE " + _hex(address) + " " + std::to_string(count));
        // With count 0, no data byte could ever finish the write, so the model goes back to
        // command state at once and answers bad address.
        if (count == 0) {
            state_ = State::Command;
            word(out, Answer::Hab, kHabOpen);
            word(out, Answer::Status, kStatusBadAddress);
        }
        return;
    case 0x0A0A:
        // DCD data is counted but never stored, because data() copies only in FileData state; the
        // write ends with kWriteDone.
        address_ = address;
        count_ = count;
        received_ = 0;
        state_ = State::DcdData;
        events_.push_back("DCD_WRITE " + _hex(address) + " " + std::to_string(count));
        return;
    case 0x0B0B: {
        // The HAB word goes out before the check, so a refused jump answers HAB followed by
        // kStatusBadJump.
        word(out, Answer::Hab, kHabOpen);
        const uint8_t *ivt = ram(address, 32);
        // A jump target needs 32 bytes in RAM, the IVT tag at byte 0 and 4 in the high nibble of
        // byte 3; otherwise the model stays in command state.
        if (ivt == nullptr || ivt[0] != kIvtTag || (ivt[3] & 0xF0) != 0x40) {
            status_ = kStatusBadJump;
            word(out, Answer::Status, status_);
            events_.push_back("JUMP " + _hex(address) + " refused");
            return;
        }
        jumped_ = true;
        // The entry point is the little-endian word at IVT offset 4, and jumped_ silences uart()
        // and hid() from here on.
        jump_ = Jump{address, _le32(ivt + 4)};
        // The started loader greets on the UART before it turns to USB (HID framing drops it).
        out.push_back({Answer::Data, {'L', 'I', 'V', 'E'}});
        events_.push_back("JUMP " + _hex(address) + " entry " + _hex(jump_->entry));
        return;
    }
    case 0x0101: {
        events_.push_back("READ_REGISTER " + _hex(address) + " " + std::to_string(count));
        word(out, Answer::Hab, kHabOpen);
        // Reads are rounded up to whole words, e.g. count 5 returns 8 bytes; addresses outside RAM
        // return zeros of that length rather than an error.
        const uint32_t n = (count + 3) / 4 * 4;
        const uint8_t *p = ram(address, n);
        std::vector<uint8_t> bytes(n, 0);
        if (p != nullptr)
            std::copy_n(p, n, bytes.begin());
        out.push_back({Answer::Data, std::move(bytes)});
        return;
    }
    case 0x0202: {
        events_.push_back("WRITE_REGISTER " + _hex(address) + " " + _hex(value));
        if (uint8_t *p = ram(address, 4)) {
            // format 0x08 writes one byte, 0x10 two, and any other value four, low byte first. The
            // range check asks for 4 bytes whatever the width, and a write outside RAM is dropped
            // but still answered kWriteDone.
            const int width = format == 0x08 ? 1 : format == 0x10 ? 2 : 4;
            for (int i = 0; i < width; ++i)
                p[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        word(out, Answer::Hab, kHabOpen);
        word(out, Answer::Status, kWriteDone);
        return;
    }
    case 0x0C0C:
        events_.push_back("SKIP_DCD_HEADER");
        word(out, Answer::Hab, kHabOpen);
        word(out, Answer::Status, kSkipDcdDone);
        return;
    // Unknown types are only logged; the host gets no answer.
    default:
        events_.push_back("UNKNOWN " + _hex(type));
        return;
    }
}

void ImxSdpModel::data(const uint8_t *bytes, size_t n, std::vector<Answer> &out) {
    // take never exceeds what the open write still needs, so extra bytes in this chunk are not
    // consumed here.
    const size_t take = std::min<size_t>(n, count_ - received_);
    if (state_ == State::FileData && fileOk_)
        std::copy_n(bytes, take, ram(address_ + received_, static_cast<uint32_t>(take)));
    received_ += static_cast<uint32_t>(take);
    // Fault: during the write numbered talkDuringWrite, one unrequested bad-address status goes
    // out after the first chunk that leaves the file unfinished; each write file resets talked_.
    if (state_ == State::FileData && faults_.talkDuringWrite == writes_ && !talked_ && received_ < count_) {
        talked_ = true;
        word(out, Answer::Status, kStatusBadAddress);
    }
    // Only the chunk that completes the count produces the closing HAB and status words.
    if (received_ < count_)
        return;
    const bool dcd = state_ == State::DcdData;
    state_ = State::Command;
    word(out, Answer::Hab, kHabOpen);
    if (dcd) {
        word(out, Answer::Status, kWriteDone);
        return;
    }
    // A file aimed outside RAM, or the noComplete fault, ends with bad address, which also becomes
    // the status that later error-status probes report.
    if (!fileOk_ || faults_.noComplete) {
        status_ = kStatusBadAddress;
        word(out, Answer::Status, status_);
        events_.push_back("WRITE_FILE refused");
        return;
    }
    word(out, Answer::Status, kComplete);
    events_.push_back("WRITE_FILE complete");
}

// nowMs matters only for dropping stale partial commands; if every call passes the default 0,
// nowMs never exceeds lastByteMs_ + 50 and nothing is dropped.
std::vector<uint8_t> ImxSdpModel::uart(const uint8_t *bytes, size_t n, uint64_t nowMs) {
    std::vector<uint8_t> reply;
    if (faults_.silent || jumped_)
        return reply;
    // A partial command older than 50 ms is discarded before new bytes are parsed, e.g. a buffer
    // last fed at 1000 ms is dropped by bytes at 1051 ms but kept at 1050. Data phases never fill
    // uartBuffer_, so this check doesn't touch them.
    if (state_ == State::Command && !uartBuffer_.empty() && nowMs > lastByteMs_ + 50) {
        events_.push_back("STALE " + std::to_string(uartBuffer_.size()) + " bytes dropped");
        uartBuffer_.clear();
    }
    lastByteMs_ = nowMs;
    std::vector<Answer> answers;
    size_t i = 0;
    while (i < n) {
        // While a write is open, the stream is payload: data() gets only what the write still
        // needs, and any bytes left over loop back into command parsing.
        if (state_ != State::Command) {
            const size_t take = std::min<size_t>(n - i, count_ - received_);
            data(bytes + i, take, answers);
            i += take;
            continue;
        }
        uartBuffer_.push_back(bytes[i++]);
        // The association bytes are recognised only as the first four bytes of an empty buffer.
        // They are echoed into reply at once, ahead of all answers collected in this call.
        static const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};
        if (uartBuffer_.size() == 4 && std::equal(uartBuffer_.begin(), uartBuffer_.end(), kAssociation)) {
            reply.insert(reply.end(), kAssociation, kAssociation + 4);
            uartBuffer_.clear();
            events_.push_back("ASSOCIATION");
            continue;
        }
        // Sixteen bytes make one command, and the buffer is cleared whether or not the type is
        // known.
        if (uartBuffer_.size() == 16) {
            command(uartBuffer_.data(), answers);
            uartBuffer_.clear();
        }
        // After a jump, the rest of this input is ignored.
        if (jumped_)
            break;
    }
    // UART has no framing: the answer pieces are joined in order, so a HAB word then a status is 8
    // raw bytes.
    for (const Answer &a : answers)
        reply.insert(reply.end(), a.bytes.begin(), a.bytes.end());
    return reply;
}

// report[0] is the id. Report 1 must carry a full 16-byte command and counts only in command
// state; report 2 carries data only while a write is open. Any other case is logged and dropped
// without an answer, and data beyond the write's count is lost.
std::vector<std::vector<uint8_t>> ImxSdpModel::hid(const uint8_t *report, size_t n) {
    std::vector<std::vector<uint8_t>> reports;
    if (faults_.silent || jumped_ || n == 0)
        return reports;
    std::vector<Answer> answers;
    if (report[0] == 1 && n >= 17 && state_ == State::Command)
        command(report + 1, answers);
    else if (report[0] == 2 && state_ != State::Command)
        data(report + 1, n - 1, answers);
    else
        events_.push_back("UNEXPECTED REPORT " + std::to_string(report[0]));
    for (const Answer &a : answers) {
        // The LIVE greeting is a Data piece added at the jump, so HID leaves it out and sends only
        // the HAB word.
        if (jumped_ && a.kind == Answer::Data)
            continue;
        // HAB words go out as report 3 with exactly four payload bytes.
        if (a.kind == Answer::Hab) {
            std::vector<uint8_t> r{3};
            r.insert(r.end(), a.bytes.begin(), a.bytes.end());
            reports.push_back(std::move(r));
            continue;
        }
        // Status and data pieces become report 4, zero-padded to 64 bytes; e.g. a 100-byte read
        // gives two reports, the second holding 36 bytes then 28 zeros.
        for (size_t at = 0; at < a.bytes.size(); at += 64) {
            std::vector<uint8_t> r(65, 0);
            r[0] = 4;
            std::copy_n(a.bytes.begin() + static_cast<ptrdiff_t>(at), std::min<size_t>(64, a.bytes.size() - at),
                        r.begin() + 1);
            reports.push_back(std::move(r));
        }
    }
    return reports;
}

} // namespace simimx
