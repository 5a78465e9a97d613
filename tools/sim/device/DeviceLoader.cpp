/*
 * Simulates the device side of a firmware upgrade exchange. handle() accepts packets whose first
 * byte is kUpgrade, lets fault() act on the request's phase, and dispatches on the sub-code to a
 * step that answers through reply(). Bytes go through take(): before LOAD they go straight into
 * loaderMemory_, after LOAD into pending_, which write() appends to flash_. LOAD, REBOOT and drop
 * faults record a LeaveRequest and events, which the caller collects with takeLeaveRequest() and
 * takeEvents(). connected() sends a held LOAD answer once the host is back, and the faults set in
 * options_ lose, drop, corrupt or silence replies.
 */
#include "DeviceLoader.h"

#include "DeviceServices.h"

#include <cstdio>
#include <zlib.h>

namespace simdevice {

namespace {

// Spelled out here rather than taken from the library under test.
constexpr uint8_t kUpgrade = 95;
// Sub-codes carried in the second byte of each packet.
constexpr uint8_t kInit = 0;
constexpr uint8_t kData = 1;
constexpr uint8_t kLoad = 2;
constexpr uint8_t kPrepare = 3;
constexpr uint8_t kSum = 4;
constexpr uint8_t kWrite = 5;
constexpr uint8_t kReboot = 6;
constexpr uint8_t kStatus = 7;
constexpr uint8_t kUeiBytesOption = 10;
// Option byte: the low six bits are the option and the top two are the direction, with get 0x40,
// set 0x80 and both bits set meaning an acknowledgement.
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kAck = 0xC0;
// Index byte: the low five bits are the index, and the top bit marks an error reply.
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kIndexError = 0x80;
// Last byte of an option piece: the top bit means more pieces follow, and the low seven bits
// number the piece.
constexpr uint8_t kContinue = 0x80;
constexpr uint8_t kSequenceMask = 0x7F;
constexpr size_t kMaxDataBytes = 26;

// aErr codes the device answers with.
constexpr uint8_t kErrMode = 7;
constexpr uint8_t kErrSize = 14;
constexpr uint8_t kErrPacket = 24;
constexpr uint8_t kErrIndexRange = 26;
constexpr uint8_t kErrInvalidOption = 29;

constexpr uint8_t kStatusFailed = 1;
// Loader memory a loader block may fill; more is refused (DATA count 0).
constexpr size_t kLoaderMemory = 1u << 20;
// The drop fault: away as long as a cable pulled and put back. Where the host waits for a
// reply, longer than its one-second wait, so it meets the missing link and not a link already
// back; around LOAD, where the host reconnects, the second it had always taken.
constexpr uint32_t kDropAwayMs = 2500;
constexpr uint32_t kDropAwayAroundLoadMs = 1000;
// A reply of 5 data bytes cannot hold the load base.
constexpr size_t kShortInitReply = 5;

// Reads four bytes as big-endian, so {0x00, 0x10, 0x00, 0x00} gives 0x00100000.
uint32_t _get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Appends x most significant byte first, the order _get32 reads.
void _put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8)
        v.push_back(static_cast<uint8_t>(x >> shift));
}

std::string _hex32(uint32_t x) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", x);
    return text;
}

// A 16-character information field up to its first blank, at most 15 characters.
std::string _field(const uint8_t *p) {
    std::string s;
    for (size_t i = 0; i < 15 && p[i] != ' ' && p[i] != 0; ++i)
        s.push_back(static_cast<char>(p[i]));
    return s;
}

} // namespace

DeviceLoader::DeviceLoader(DeviceServices &services, uint32_t serialNumber, LoaderOptions options)
    : services_(services), serialNumber_(serialNumber), options_(std::move(options)),
      inLoader_(options_.startInLoader) {}

void DeviceLoader::handle(const Packet &p, uint64_t, std::vector<Packet> *out) {
    // After an unplug (gone_), and for packets shorter than two bytes or of another kind, the
    // device sends no answer.
    if (gone_ || p.data.size() < 2 || p.data[0] != kUpgrade)
        return;
    // A drop fault swallows the request that reached its phase. Other fault kinds only set flags,
    // and the request is then handled as usual.
    if (fault(phaseOf(p)))
        return;
    // Tested before the switch because a set of option 10 has sub-code 0x8A, which the switch
    // would send to default. A get also lands in ueiBytes(), where it is refused.
    if ((p.data[1] & kOptionMask) == kUeiBytesOption && (p.data[1] & (kGet | kSet)) != 0 && p.data.size() >= 3)
        return ueiBytes(p, out);
    switch (p.data[1]) {
    case kInit:
        return init(out);
    case kData:
        return data(p, out);
    case kLoad:
        return load(out);
    case kPrepare:
        return prepare(p, out);
    case kSum:
        return sum(out);
    case kWrite:
        return write(p, out);
    case kReboot:
        return reboot();
    default:
        return; // STATUS is never asked for; unknown sub-codes get no answer
    }
}

// Requests before LOAD map to the Loader* phases and those after it to the plain ones. WRITE has
// no phase before LOAD.
FaultPhase DeviceLoader::phaseOf(const Packet &p) const {
    const uint8_t sub = p.data[1];
    if ((sub & kOptionMask) == kUeiBytesOption && (sub & (kGet | kSet)) != 0)
        return inLoader_ ? FaultPhase::Data : FaultPhase::LoaderData;
    switch (sub) {
    case kInit:
        return FaultPhase::Init;
    case kPrepare:
        return inLoader_ ? FaultPhase::Prepare : FaultPhase::LoaderPrepare;
    case kData:
        return inLoader_ ? FaultPhase::Data : FaultPhase::LoaderData;
    case kSum:
        return inLoader_ ? FaultPhase::Sum : FaultPhase::LoaderSum;
    case kLoad:
        return FaultPhase::Load;
    case kWrite:
        return inLoader_ ? FaultPhase::Write : FaultPhase::None;
    case kReboot:
        return FaultPhase::Reboot;
    default:
        return FaultPhase::None;
    }
}

bool DeviceLoader::fault(FaultPhase phase) {
    const LoaderFaults &f = options_.faults;
    // faultReached_ stays set, so a configured fault fires once, on the first request in its
    // phase.
    if (faultReached_ || phase == FaultPhase::None || phase != f.phase)
        return false;
    faultReached_ = true;
    events_.push_back("LOADER FAULT");
    switch (f.kind) {
    case FaultKind::LoseOne:
        loseNext_ = true;
        break;
    case FaultKind::LoseAll:
        loseAll_ = true;
        break;
    case FaultKind::Wrong:
        wrongNext_ = phase != FaultPhase::Search; // the search's wrong value is the serial it came back under
        break;
    case FaultKind::Silent:
        muted_ = true;
        break;
    case FaultKind::Drop:
        // A cable-style drop: the short away time is used around LOAD, the search and reboot, and
        // the long one elsewhere. Returning true makes handle() give no answer.
        leave(LeaveRequest{false, serialNumber_, 0,
                           phase == FaultPhase::Load || phase == FaultPhase::Search || phase == FaultPhase::Reboot
                               ? kDropAwayAroundLoadMs
                               : kDropAwayMs,
                           false});
        return true;
    }
    return false;
}

bool DeviceLoader::takeWrong() {
    const bool wrong = wrongNext_;
    wrongNext_ = false;
    if (wrong)
        events_.push_back("LOADER WRONG-VALUE");
    return wrong;
}

void DeviceLoader::reply(LoaderRequest kind, std::vector<uint8_t> data, std::vector<Packet> *out) {
    const LoaderFaults &f = options_.faults;
    // Counts are one-based, both per kind and overall. With dropReply 3, kind Data drops the third
    // DATA answer and kind Any drops the third answer of any kind. Lost replies are counted too.
    const int n = ++replies_[kind];
    const int any = ++replies_[LoaderRequest::Any];
    // loseNext_ clears after one reply, while loseAll_ and muted_ stay set for the rest of the
    // run.
    if (muted_ || loseAll_ || loseNext_) {
        loseNext_ = false;
        events_.push_back("LOADER LOST-REPLY " + std::to_string(data.size() > 1 ? data[1] : 0));
        return;
    }
    if (f.dropReply > 0 && (f.dropReplyKind == LoaderRequest::Any ? any : n) == f.dropReply &&
        (f.dropReplyKind == LoaderRequest::Any || f.dropReplyKind == kind)) {
        events_.push_back("LOADER DROP-REPLY " + std::to_string(data.size() > 1 ? data[1] : 0));
        return;
    }
    out->push_back(Packet{services_.moduleAddress(), std::move(data)});
}

void DeviceLoader::leave(LeaveRequest request) {
    // Only the latest request is kept, until takeLeaveRequest() takes it.
    leave_ = request;
    events_.push_back(std::string("LOADER LEAVE ") + (request.forever ? "forever" : _hex32(request.backAsSerial)));
}

void DeviceLoader::init(std::vector<Packet> *out) {
    // A loader whose host was lost mid-transfer takes a new host's INIT as a fresh start: loader
    // blocks again, then LOAD; what it flashed so far stays until a block is prepared again.
    if (inLoader_ && !options_.startInLoader) {
        inLoader_ = false;
        prepared_ = false;
        pending_.clear();
        events_.push_back("LOADER INIT again");
    } else {
        events_.push_back("LOADER INIT");
    }
    // A full answer is six bytes: the two header bytes, then kSimLoadBase big-endian. The
    // wrong-value fault cuts it to five, losing the base's last byte.
    std::vector<uint8_t> answer{kUpgrade, kInit};
    _put32(answer, kSimLoadBase);
    if (takeWrong())
        answer.resize(kShortInitReply);
    reply(LoaderRequest::Init, std::move(answer), out);
}

void DeviceLoader::prepare(const Packet &p, std::vector<Packet> *out) {
    const uint16_t size = options_.blockSize;
    uint8_t status = 0;
    // A PREPARE must be exactly seven bytes, with the block address big-endian in bytes 3 to 6.
    if (p.data.size() != 7)
        status = kStatusFailed;
    else if (options_.faults.prepareStatus != 0 && (inLoader_ || !options_.faults.prepareStatusFirmwareOnly))
        status = options_.faults.prepareStatus;
    if (takeWrong())
        status = kStatusFailed;
    const uint32_t address = p.data.size() >= 7 ? _get32(&p.data[3]) : 0;
    // Every PREPARE resets the sum, the count and the pending bytes, failed or not. Only a
    // successful one empties the bytes stored at its address.
    prepared_ = status == 0;
    blockAddress_ = address;
    sum_ = 0;
    taken_ = 0;
    pending_.clear();
    if (prepared_) // a new try of a block starts it again
        (inLoader_ ? flash_ : loaderMemory_)[address].clear();
    events_.push_back("LOADER PREPARE " + _hex32(address) + " status " + std::to_string(status) + " size " +
                      std::to_string(size));
    reply(LoaderRequest::Prepare,
          {kUpgrade, kStatus, status, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}, out);
}

// Refuses when no block is prepared or the bytes would overflow. A refused chunk is neither stored
// nor added to the sum or count.
bool DeviceLoader::take(const uint8_t *bytes, size_t n) {
    if (!prepared_)
        return false;
    if (inLoader_) {
        // With blockSize 1024 and 1010 bytes pending, a 26-byte chunk makes 1036 and is refused.
        if (pending_.size() + n > options_.blockSize)
            return false; // a chunk is at most one block size
        pending_.insert(pending_.end(), bytes, bytes + n);
    } else {
        std::vector<uint8_t> &memory = loaderMemory_[blockAddress_];
        if (memory.size() + n > kLoaderMemory)
            return false;
        memory.insert(memory.end(), bytes, bytes + n);
    }
    for (size_t i = 0; i < n; ++i)
        sum_ += bytes[i];
    taken_ += static_cast<uint32_t>(n);
    return true;
}

void DeviceLoader::data(const Packet &p, std::vector<Packet> *out) {
    // handle() passed only packets of two bytes or more, so n cannot wrap.
    const size_t n = p.data.size() - 2;
    ++dataPackets_;
    // Counts only DATA packets after LOAD. On the configured one, the loader gives no answer and
    // leaves for good.
    if (inLoader_ && options_.faults.unplugAfterFirmwareData > 0 &&
        ++firmwareDataPackets_ == options_.faults.unplugAfterFirmwareData) {
        gone_ = true;
        events_.push_back("LOADER UNPLUG");
        return leave(LeaveRequest{true, serialNumber_, 0, 0, false});
    }
    uint8_t count = 0;
    const LoaderFaults &f = options_.faults;
    const bool wrong = takeWrong();
    // The window covers packets wrongCountAt to wrongCountAt + wrongCountTimes - 1. With 5 and 2,
    // packets 5 and 6 are answered n - 1 and their bytes are not taken.
    if (((f.wrongCountAt > 0 && dataPackets_ >= f.wrongCountAt && dataPackets_ - f.wrongCountAt < f.wrongCountTimes) ||
         wrong) &&
        n > 0) {
        events_.push_back("LOADER WRONG-COUNT");
        count = static_cast<uint8_t>(n - 1);
    } else if (n >= 1 && n <= kMaxDataBytes && take(&p.data[2], n)) {
        count = static_cast<uint8_t>(n);
    }
    reply(LoaderRequest::Data, {kUpgrade, kData, count}, out);
}

void DeviceLoader::sum(std::vector<Packet> *out) {
    ++sums_;
    // sum_ is a 32-bit byte sum that wraps. A wrong sum is reported one higher.
    uint32_t reported = sum_;
    const bool wrong = takeWrong();
    if (sums_ == options_.faults.wrongSumAt || wrong) {
        events_.push_back("LOADER WRONG-SUM");
        ++reported;
    }
    const uint8_t status = prepared_ ? 0 : kStatusFailed;
    events_.push_back("LOADER SUM " + std::to_string(taken_) + " " + _hex32(reported));
    std::vector<uint8_t> answer{kUpgrade, kStatus, status};
    _put32(answer, reported);
    reply(LoaderRequest::Sum, std::move(answer), out);
}

void DeviceLoader::write(const Packet &p, std::vector<Packet> *out) {
    // The count is big-endian in bytes 2 and 3. Any other length gives UINT32_MAX, which never
    // matches the pending size, so the write fails.
    const uint32_t count = p.data.size() == 4 ? uint32_t(p.data[2]) << 8 | p.data[3] : UINT32_MAX;
    uint8_t status = kStatusFailed;
    // Only the loader writes flash: before LOAD the running firmware has none to write (its loader
    // blocks go into the loader memory as they come), so a firmware sent to it is refused.
    const bool wrong = takeWrong();
    if (!wrong && prepared_ && inLoader_ && count == pending_.size()) {
        std::vector<uint8_t> &block = flash_[blockAddress_];
        block.insert(block.end(), pending_.begin(), pending_.end());
        status = 0;
    }
    // prepared_ stays set, so more chunks of the same block can follow, each write appending to
    // flash_ at the block's address.
    pending_.clear();
    sum_ = 0;
    taken_ = 0;
    events_.push_back("LOADER WRITE " + std::to_string(count) + " status " + std::to_string(status));
    reply(LoaderRequest::Write, {kUpgrade, kStatus, status}, out);
}

void DeviceLoader::load(std::vector<Packet> *out) {
    events_.push_back("LOADER LOAD");
    inLoader_ = true;
    prepared_ = false;
    pending_.clear();
    const bool never = options_.faults.neverBackAfterLoad;
    LoadLeave how = options_.loadLeave;
    // Never coming back implies leaving, so Stay becomes reply-then-leave.
    if (never && how == LoadLeave::Stay)
        how = LoadLeave::ReplyThenLeave;
    // LeaveThenReply holds the answer until connected().
    if (how != LoadLeave::LeaveThenReply)
        reply(LoaderRequest::Load, {kUpgrade, kLoad}, out);
    if (how == LoadLeave::Stay)
        return;
    loadAnswerHeld_ = how == LoadLeave::LeaveThenReply && !never;
    gone_ = never;
    leftAtLoad_ = !never;
    // The device comes back under the default serial when that is configured, or when a
    // wrong-value fault is set for the search.
    const bool asDefault = options_.loadBackAsDefaultSerial ||
                           (options_.faults.phase == FaultPhase::Search && options_.faults.kind == FaultKind::Wrong);
    leave(LeaveRequest{never, asDefault ? kSimDefaultSerial : serialNumber_,
                       how == LoadLeave::ReplyThenLeave ? options_.leaveAfterAnswerMs : 0, options_.loadAwayMs, false});
}

void DeviceLoader::reboot() {
    // The firmware changes only if a block was written after LOAD. Without a readable image
    // information or version, the running firmware stays as it was.
    const bool newFirmware = inLoader_ && !flash_.empty();
    std::string runs = "same firmware";
    if (newFirmware) {
        runs = "no image information";
        const std::optional<ImageInformation> info =
            options_.image ? readImageInformation(options_.image()) : std::nullopt;
        const std::optional<uint32_t> version = info ? packVersion(info->version) : std::nullopt;
        if (info && version) {
            services_.setFirmware(*version, info->build);
            runs = info->version + " build " + std::to_string(info->build);
        }
    }
    events_.push_back("LOADER REBOOT " + runs);
    inLoader_ = false;
    prepared_ = false;
    pending_.clear();
    leave(LeaveRequest{false, serialNumber_, 0, options_.rebootAwayMs, true});
}

// A set of option 10: the chunk as a bytes value, [95, 0x8A, index, up to 24 bytes, sequence],
// one acknowledgement after the last piece.
void DeviceLoader::ueiBytes(const Packet &p, std::vector<Packet> *out) {
    const uint8_t index = p.data[2] & kIndexMask;
    const uint8_t ack = static_cast<uint8_t>(kUeiBytesOption | kAck);
    auto error = [&](uint8_t option, uint8_t code) {
        reply(LoaderRequest::Uei, {kUpgrade, option, static_cast<uint8_t>(index | kIndexError), code}, out);
    };
    // A get or an acknowledgement is refused with the bare option code. Later errors carry the ack
    // code.
    if ((p.data[1] & kAck) != kSet)
        return error(kUeiBytesOption, kErrInvalidOption); // only a set exists
    // The shortest piece is four bytes: header, index and sequence, with no payload.
    if (p.data.size() < 4)
        return error(ack, kErrPacket);
    const uint8_t sequence = p.data.back();
    // A piece numbered 0 starts a new value and drops any unfinished one.
    if ((sequence & kSequenceMask) == 0) {
        ueiValue_.clear();
        ueiExpected_ = 0;
        ueiBroken_ = false;
    }
    // A piece out of order marks the value broken but is still gathered, so the error is answered
    // once, after the last piece. For example, 0x80, 0x81, 0x02 completes cleanly, while 0x80,
    // 0x02 is broken.
    if ((sequence & kSequenceMask) != ueiExpected_)
        ueiBroken_ = true;
    ueiExpected_ = static_cast<uint8_t>((ueiExpected_ + 1) & kSequenceMask);
    // The payload lies between the index byte and the trailing sequence byte.
    ueiValue_.insert(ueiValue_.end(), p.data.begin() + 3, p.data.end() - 1);
    if (sequence & kContinue)
        return;
    std::vector<uint8_t> value;
    value.swap(ueiValue_);
    // The first check that fails chooses the error code, in order: option support, index 0,
    // unbroken sequence, a prepared block, then room.
    if (!options_.ueiBytes)
        return error(ack, kErrInvalidOption);
    if (index != 0)
        return error(ack, kErrIndexRange);
    if (ueiBroken_)
        return error(ack, kErrPacket);
    if (!prepared_)
        return error(ack, kErrMode);
    if (!take(value.data(), value.size()))
        return error(ack, kErrSize);
    events_.push_back("LOADER UEI " + std::to_string(value.size()));
    reply(LoaderRequest::Uei, {kUpgrade, ack, 0}, out);
}

void DeviceLoader::connected(std::vector<Packet> *out) {
    // The first connect after a LOAD that left gives a Search-phase fault its one chance.
    if (leftAtLoad_ && !gone_) {
        leftAtLoad_ = false;
        if (fault(FaultPhase::Search))
            return; // dropped: the held answer waits for the host after that
    }
    if (!loadAnswerHeld_ || gone_)
        return;
    loadAnswerHeld_ = false;
    reply(LoaderRequest::Load, {kUpgrade, kLoad}, out);
}

uint8_t DeviceLoader::hasUEI(uint8_t option, uint8_t index, uint8_t direction) const {
    // A direction of 0 counts as a set.
    const bool set = direction == kSet || direction == 0;
    return options_.ueiBytes && option == kUeiBytesOption && index == 0 && set ? 0 : kErrInvalidOption;
}

uint32_t DeviceLoader::protocolFeatures(uint32_t base) const {
    return options_.pooledPackets ? base | kPooledPacketsFeature : base & ~kPooledPacketsFeature;
}

std::optional<LeaveRequest> DeviceLoader::takeLeaveRequest() {
    std::optional<LeaveRequest> request;
    // Swapping leaves the member empty, so each call returns only what came since the last one.
    request.swap(leave_);
    return request;
}

std::vector<std::string> DeviceLoader::takeEvents() {
    std::vector<std::string> events;
    events.swap(events_);
    return events;
}

std::vector<uint8_t> DeviceLoader::flashFile() const {
    std::vector<uint8_t> file;
    for (const auto &[address, bytes] : flash_) {
        // Each block is written as its address, its length (both four bytes big-endian), then its
        // bytes.
        _put32(file, address);
        _put32(file, static_cast<uint32_t>(bytes.size()));
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    return file;
}

std::optional<ImageInformation> DeviceLoader::readImageInformation(const std::vector<uint8_t> &bird) {
    // Needs more than six bytes starting with "bird". The zlib data begins at byte 6.
    if (bird.size() <= 6 || bird[0] != 'b' || bird[1] != 'i' || bird[2] != 'r' || bird[3] != 'd')
        return std::nullopt;
    // The stream's size is not stored: inflate into a buffer that grows until it fits.
    std::vector<uint8_t> stream(bird.size() * 4 + 1024);
    for (;;) {
        uLongf size = static_cast<uLongf>(stream.size());
        const int z = uncompress(stream.data(), &size, bird.data() + 6, static_cast<uLong>(bird.size() - 6));
        if (z == Z_OK) {
            stream.resize(size);
            break;
        }
        if (z != Z_BUF_ERROR || stream.size() >= (64u << 20))
            return std::nullopt;
        stream.resize(stream.size() * 2);
    }
    // Records start at offset 4. Each has a type in the low five bits of one byte and a four-byte
    // big-endian length, then the body, whose length is checked against what remains.
    size_t at = 4;
    while (at + 5 <= stream.size()) {
        const uint8_t type = stream[at] & 0x1F;
        const uint32_t length = _get32(&stream[at + 1]);
        at += 5;
        if (length > stream.size() - at)
            return std::nullopt;
        // A type-4 body of at least 32 bytes holds the build in its first 16-byte field and the
        // version in its second.
        if (type == 4 && length >= 32) {
            ImageInformation info;
            const std::string build = _field(&stream[at]);
            // Only leading digits count, so "1234abc" gives build 1234.
            for (char c : build) {
                if (c < '0' || c > '9')
                    break;
                info.build = info.build * 10 + static_cast<uint32_t>(c - '0');
            }
            info.version = _field(&stream[at + 16]);
            return info;
        }
        at += length;
    }
    return std::nullopt;
}

std::optional<uint32_t> DeviceLoader::packVersion(const std::string &text) {
    unsigned major = 0, minor = 0, patch = 0;
    char extra = 0;
    // The trailing %c makes anything after the third number yield 4, which is refused. "2.10.3"
    // packs to 0x2F020A03, while "2.10.3b" and "256.0.0" are refused.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 || major > 255 || minor > 255 ||
        patch > 255)
        return std::nullopt;
    return 0x2F000000u | major << 16 | minor << 8 | patch;
}

} // namespace simdevice
