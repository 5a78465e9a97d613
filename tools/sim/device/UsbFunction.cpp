/*
 * Plays the USB side of the virtual device: request() decodes one datagram's vusb::Request header
 * and dispatches on its op, then always ends with tick(). OUT data goes to the DeviceModel at
 * once; IN transfers wait as Pending entries that serve() answers from inQueue_, which tick()
 * fills with the model's output. Replies collect in replies_, or in framed_ until their frame
 * boundary when frameMs is set, and the caller drains them with takeReplies(), takeEvents() and
 * takeUnplugRequest(). The fault counters (inCount_, outCount_, clearHaltCount_) are never reset,
 * not even by unplugged(), so fault positions count over the device's whole life.
 */
#include "UsbFunction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace simdevice {

namespace {

// A transfer the device holds answers a little before the host's own
// deadline, so the reply (and the bytes it carries) is not dropped as late.
uint64_t deadlineFor(uint64_t nowMs, uint32_t timeoutMs) {
    // A time-out of 0 gives a deadline that never comes, so serve() answers such a transfer only
    // when data arrives.
    if (timeoutMs == 0)
        return UINT64_MAX; // libusb: no time-out
    // The margin is a tenth of the time-out, capped at 20 ms: a 1000 ms time-out is due at
    // now+980, a 100 ms one at now+90, and a 5 ms one at now+5 (margin 0).
    const uint32_t margin = std::min<uint32_t>(timeoutMs / 10, 20);
    return nowMs + timeoutMs - margin;
}

// The host's own deadline, when it sent one, rules: the request may have waited in the
// socket while this process was not scheduled.
uint64_t deadlineOf(const vusb::Request &r, uint64_t nowMs) {
    // A deadlineMs of 0 means the host sent none, so the deadline is reckoned from the time the
    // request is taken up.
    if (r.deadlineMs == 0)
        return deadlineFor(nowMs, r.timeoutMs);
    const uint32_t margin = std::min<uint32_t>(r.timeoutMs / 10, 20);
    // With deadlineMs 5000 and timeoutMs 1000 the deadline is 4980; a deadline no larger than the
    // margin clamps to 0, which is already due.
    return r.deadlineMs > margin ? r.deadlineMs - margin : 0;
}

// Pairs the text spelling of a fault kind with its enum value; parseUsbFault searches kFaultNames
// linearly.
struct FaultName {
    const char *name;
    UsbFaultKind kind;
};
constexpr FaultName kFaultNames[] = {
    {"in-pipe", UsbFaultKind::InPipe},
    {"out-pipe", UsbFaultKind::OutPipe},
    {"in-io", UsbFaultKind::InIo},
    {"out-io", UsbFaultKind::OutIo},
    {"in-partial-timeout", UsbFaultKind::InPartialTimeout},
    {"out-timeout", UsbFaultKind::OutTimeout},
    {"clear-halt-fail", UsbFaultKind::ClearHaltFail},
};

// Accepts only plain decimal digits, so signs, spaces and an empty field fail. Zero is rejected,
// so a fault's first and count are both at least 1. Anything above UINT32_MAX is rejected too.
bool parseCount(const std::string &text, uint32_t *value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v == 0 || v > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// "out-io:3:4" gives OutIo, first 3, count 4; "in-pipe:2" keeps the default count of 1. On any
// failure *fault is left untouched.
bool parseUsbFault(const std::string &text, UsbFault *fault) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string kind = text.substr(0, colon);
    const auto *found = std::find_if(std::begin(kFaultNames), std::end(kFaultNames),
                                     [&](const FaultName &f) { return kind == f.name; });
    if (found == std::end(kFaultNames))
        return false;
    UsbFault f;
    f.kind = found->kind;
    const std::string rest = text.substr(colon + 1);
    // When there is no second colon, second is npos and substr(0, npos) takes the whole rest as
    // `first`.
    const size_t second = rest.find(':');
    if (!parseCount(rest.substr(0, second), &f.first))
        return false;
    if (second != std::string::npos && !parseCount(rest.substr(second + 1), &f.count))
        return false;
    *fault = f;
    return true;
}

UsbFunction::UsbFunction(UsbConfig config, DeviceModel &model) : config_(std::move(config)), model_(model) {}

vusb::Description UsbFunction::description() const {
    vusb::Description d{};
    d.vendorId = config_.vendorId;
    d.productId = config_.productId;
    d.bcdDevice = config_.bcdDevice;
    // Without an interface the interface fields are still filled in, but interfacePresent tells
    // the host to ignore them.
    d.interfacePresent = config_.noInterface ? 0 : 1;
    d.interfaceNumber = kInterfaceNumber;
    d.interfaceClass = config_.interfaceClass;
    d.interfaceSubClass = kSubClass;
    d.interfaceProtocol = kProtocol;
    // These are the USB bmAttributes transfer types: 3 for interrupt and 2 for bulk, the same for
    // both endpoints.
    const uint8_t attributes = config_.interrupt ? 3 : 2;
    // An endpoint that is absent keeps the zeros from d{}.
    if (!config_.noIn) {
        d.inEndpoint = kInEndpoint;
        d.inAttributes = attributes;
        d.inMaxPacket = config_.inMaxPacket;
    }
    if (!config_.noOut) {
        d.outEndpoint = kOutEndpoint;
        d.outAttributes = attributes;
        d.outMaxPacket = config_.outMaxPacket;
    }
    d.deviceDescriptorError = config_.deviceDescriptorError;
    d.configDescriptorError = config_.configDescriptorError;
    // Copying at most size-1 bytes leaves the last byte zero from d{}, so a long serial is cut
    // short but stays terminated.
    std::strncpy(d.serialString, config_.serialString.c_str(), sizeof d.serialString - 1);
    return d;
}

// A reply is the vusb::Reply header, which holds the data length, followed directly by the data.
void UsbFunction::reply(int connection, uint32_t sequence, int32_t status, const uint8_t *data, size_t length) {
    vusb::Reply r{sequence, status, static_cast<uint32_t>(length)};
    Datagram d{connection, std::vector<uint8_t>(sizeof r + length)};
    std::memcpy(d.bytes.data(), &r, sizeof r);
    if (length > 0)
        std::memcpy(d.bytes.data() + sizeof r, data, length);
    replies_.push_back(std::move(d));
}

void UsbFunction::transferAnswered() {
    ++answered_;
    // answered_ counts up from 0, so an unplugAfter of -1 never matches, and the request is raised
    // only once, on the exact count.
    if (config_.unplugAfter >= 0 && answered_ == config_.unplugAfter)
        unplug_ = true;
}

bool UsbFunction::faultHits(UsbFaultKind kind, uint32_t count) const {
    return std::any_of(config_.faults.begin(), config_.faults.end(), [&](const UsbFault &f) {
        // Writing the range test as count - first < f.count avoids overflowing first + count:
        // first 3 with count 4 hits transfers 3 to 6.
        return f.kind == kind && count >= f.first && count - f.first < f.count;
    });
}

void UsbFunction::request(int connection, const uint8_t *bytes, size_t length, uint64_t nowMs) {
    vusb::Request r;
    // A datagram too short for a header has no sequence to answer, so it is dropped with no reply.
    if (length < sizeof r)
        return; // not a request: nothing to answer it with
    std::memcpy(&r, bytes, sizeof r);
    const uint8_t *data = bytes + sizeof r;
    const size_t dataLength = length - sizeof r;
    switch (static_cast<vusb::Op>(r.op)) {
    case vusb::kDescribe: {
        const vusb::Description d = description();
        reply(connection, r.sequence, vusb::kOk, reinterpret_cast<const uint8_t *>(&d), sizeof d);
        break;
    }
    case vusb::kOpen:
        reply(connection, r.sequence, config_.openError);
        break;
    case vusb::kClaim: {
        int32_t status = vusb::kOk;
        if (config_.noInterface || r.value != kInterfaceNumber)
            status = vusb::kErrNotFound;
        else if (config_.claimError != vusb::kOk)
            status = config_.claimError;
        else if (claimedBy_ >= 0 && claimedBy_ != connection)
            status = vusb::kErrBusy;
        // A repeated claim by the current holder succeeds but resets nothing. A new holder gets an
        // empty queue, the model's connected(), and then the claim bytes, so those bytes are the
        // first its IN transfers see.
        if (status == vusb::kOk && claimedBy_ != connection) {
            claimedBy_ = connection;
            // A new host session: what the last one left unread is not its to read.
            inQueue_.clear();
            model_.connected(nowMs);
            if (claimBytes_) {
                const std::vector<uint8_t> held = claimBytes_();
                inQueue_.insert(inQueue_.end(), held.begin(), held.end());
            }
            events_.push_back("CONNECTED");
        }
        reply(connection, r.sequence, status);
        break;
    }
    case vusb::kRelease:
        if (claimedBy_ == connection && r.value == kInterfaceNumber && !config_.noInterface) {
            // Releasing does not clear inQueue_; the next new claim does that.
            endClaim();
            reply(connection, r.sequence, vusb::kOk);
        } else {
            reply(connection, r.sequence, vusb::kErrNotFound);
        }
        break;
    case vusb::kBulkOut:
        // The header's length must match the bytes that actually followed it.
        if (dataLength != r.length)
            reply(connection, r.sequence, vusb::kErrInvalidParam);
        else
            bulkOut(connection, r, data, dataLength, nowMs);
        break;
    case vusb::kBulkIn:
        bulkIn(connection, r, nowMs);
        break;
    case vusb::kClearHalt: {
        // Every clear-halt request is counted, including one for an unknown endpoint, so
        // ClearHaltFail positions count them all.
        ++clearHaltCount_;
        int32_t status = vusb::kOk;
        const bool in = !config_.noIn && r.endpoint == kInEndpoint;
        const bool out = !config_.noOut && r.endpoint == kOutEndpoint;
        if (!in && !out)
            status = vusb::kErrNotFound;
        else if (faultHits(UsbFaultKind::ClearHaltFail, clearHaltCount_))
            status = vusb::kErrIo;
        else if (in)
            inHalted_ = false;
        else
            outHalted_ = false;
        reply(connection, r.sequence, status);
        break;
    }
    default:
        reply(connection, r.sequence, vusb::kErrInvalidParam);
        break;
    }
    // Ticking here lets a freshly queued IN transfer take bytes that are already waiting, and
    // releases framed replies that are now due.
    tick(nowMs);
}

void UsbFunction::bulkOut(int connection, const vusb::Request &r, const uint8_t *data, size_t length, uint64_t nowMs) {
    if (config_.noOut || r.endpoint != kOutEndpoint) {
        reply(connection, r.sequence, vusb::kErrIo);
        return;
    }
    // The lateness check applies only when the host sent its own deadline; otherwise the deadline
    // starts from now and cannot have passed.
    if (r.deadlineMs != 0 && nowMs >= deadlineOf(r, nowMs)) {
        reply(connection, r.sequence, vusb::kErrTimeout); // the host has given up: nothing taken
        return;
    }
    // Only transfers that reach the fault checks are counted; a wrong endpoint or a late request
    // does not move outCount_.
    ++outCount_;
    int32_t status = vusb::kOk;
    if (outHalted_) {
        status = vusb::kErrPipe;
    } else if (faultHits(UsbFaultKind::OutPipe, outCount_)) {
        outHalted_ = true;
        status = vusb::kErrPipe;
    } else if (faultHits(UsbFaultKind::OutIo, outCount_)) {
        status = vusb::kErrIo;
    } else if (faultHits(UsbFaultKind::OutTimeout, outCount_)) {
        // An OutTimeout transfer takes no data and returns early; serve() answers it at the
        // deadline, and that is when transferAnswered() counts it.
        pending_.push_back(Pending{connection, r.sequence, 0, deadlineOf(r, nowMs), Wait::TimeoutAtDeadline});
        return;
    }
    if (status == vusb::kOk)
        model_.receive(data, length, nowMs);
    // An error reply reports 0 bytes taken, while an OK reply reports the full length.
    vusb::Reply answer{r.sequence, status, status == vusb::kOk ? static_cast<uint32_t>(length) : 0};
    Datagram d{connection, std::vector<uint8_t>(sizeof answer)};
    std::memcpy(d.bytes.data(), &answer, sizeof answer);
    complete(std::move(d), nowMs);
    transferAnswered();
}

uint64_t UsbFunction::nextFrameMs(uint64_t nowMs) const {
    // The next boundary is always strictly later: with frameMs 4, now 9 gives 12 and now 8 also
    // gives 12.
    return config_.frameMs == 0 ? nowMs : (nowMs / config_.frameMs + 1) * config_.frameMs;
}

// The device takes the bytes at once; the host learns so at the frame boundary.
void UsbFunction::complete(Datagram d, uint64_t nowMs) {
    // Only OUT completions go through complete(); error replies and IN answers go straight to
    // replies_.
    if (config_.frameMs == 0)
        replies_.push_back(std::move(d));
    else
        framed_.emplace_back(nextFrameMs(nowMs), std::move(d));
}

void UsbFunction::bulkIn(int connection, const vusb::Request &r, uint64_t nowMs) {
    if (config_.noIn || r.endpoint != kInEndpoint) {
        reply(connection, r.sequence, vusb::kErrIo);
        return;
    }
    if (r.deadlineMs != 0 && nowMs >= deadlineOf(r, nowMs)) {
        reply(connection, r.sequence, vusb::kErrTimeout); // the host has given up: nothing given
        return;
    }
    ++inCount_;
    int32_t status = vusb::kOk;
    if (inHalted_) {
        status = vusb::kErrPipe;
    } else if (faultHits(UsbFaultKind::InPipe, inCount_)) {
        inHalted_ = true;
        status = vusb::kErrPipe;
    } else if (faultHits(UsbFaultKind::InIo, inCount_)) {
        status = vusb::kErrIo;
    }
    // Failed IN transfers are answered at once and never become Pending, so they are neither
    // framed nor delayed.
    if (status != vusb::kOk) {
        reply(connection, r.sequence, status);
        transferAnswered();
        return;
    }
    const Wait wait = faultHits(UsbFaultKind::InPartialTimeout, inCount_) ? Wait::PartialAtDeadline : Wait::Data;
    // The answer is capped so that header plus data fit in one datagram of kMaxDatagram bytes.
    const uint32_t most = std::min<uint32_t>(r.length, vusb::kMaxDatagram - sizeof(vusb::Reply));
    pending_.push_back(Pending{connection, r.sequence, most, deadlineOf(r, nowMs), wait,
                               config_.frameMs == 0 ? 0 : nextFrameMs(nowMs)});
}

void UsbFunction::answerIn(const Pending &p, int32_t status) {
    // It takes up to p.length bytes from the front of the queue; the rest wait for the next IN
    // transfer.
    const size_t n = std::min<size_t>(p.length, inQueue_.size());
    std::vector<uint8_t> data(inQueue_.begin(), inQueue_.begin() + static_cast<long>(n));
    inQueue_.erase(inQueue_.begin(), inQueue_.begin() + static_cast<long>(n));
    reply(p.connection, p.sequence, status, data.data(), data.size());
    transferAnswered();
}

void UsbFunction::serve(uint64_t nowMs) {
    // Pending entries are served in arrival order, so an earlier IN transfer gets queued bytes
    // first.
    for (auto it = pending_.begin(); it != pending_.end();) {
        const bool due = nowMs >= it->deadlineMs;
        bool answered = true;
        switch (it->wait) {
        case Wait::Data:
            // Framed, queued bytes go out at the boundary after both they and the request came.
            if (it->length == 0 || (!inQueue_.empty() && nowMs >= std::max(it->notBeforeMs, inDueMs_)))
                answerIn(*it, vusb::kOk);
            else if (due)
                answerIn(*it, vusb::kErrTimeout);
            else
                answered = false;
            break;
        case Wait::PartialAtDeadline:
            if (due)
                answerIn(*it, vusb::kErrTimeout);
            else
                answered = false;
            break;
        case Wait::TimeoutAtDeadline:
            if (due) {
                reply(it->connection, it->sequence, vusb::kErrTimeout);
                transferAnswered();
            } else {
                answered = false;
            }
            break;
        }
        // erase returns the next element, so an unanswered entry is stepped past and an answered
        // one is removed in place.
        it = answered ? pending_.erase(it) : it + 1;
    }
}

void UsbFunction::tick(uint64_t nowMs) {
    // Framed completions are released before new output is queued, keeping them ahead of any IN
    // answers this tick produces.
    while (!framed_.empty() && framed_.front().first <= nowMs) {
        replies_.push_back(std::move(framed_.front().second));
        framed_.pop_front();
    }
    if (claimedBy_ >= 0)
        model_.tick(nowMs);
    const std::vector<uint8_t> out = model_.takeOutput();
    // The boundary is set only when the queue was empty, so bytes that join a non-empty queue keep
    // the earlier boundary.
    if (!out.empty() && inQueue_.empty())
        inDueMs_ = nextFrameMs(nowMs);
    inQueue_.insert(inQueue_.end(), out.begin(), out.end());
    serve(nowMs);
}

uint64_t UsbFunction::nextDueMs() const {
    // The model's timers count only while a claim is held, matching tick(), which runs the model
    // only then.
    uint64_t due = claimedBy_ >= 0 ? model_.nextDueMs() : UINT64_MAX;
    for (const Pending &p : pending_) {
        due = std::min(due, p.deadlineMs);
        if (p.wait == Wait::Data && !inQueue_.empty())
            due = std::min(due, std::max(p.notBeforeMs, inDueMs_));
    }
    if (!framed_.empty())
        due = std::min(due, framed_.front().first);
    return due;
}

void UsbFunction::endClaim() {
    claimedBy_ = -1;
    events_.push_back("DISCONNECTED");
}

void UsbFunction::closed(int connection) {
    if (claimedBy_ == connection)
        endClaim();
    // Everything owed to a closed connection is dropped, because its replies have nowhere left to
    // go.
    pending_.erase(
        std::remove_if(pending_.begin(), pending_.end(), [&](const Pending &p) { return p.connection == connection; }),
        pending_.end());
    replies_.erase(
        std::remove_if(replies_.begin(), replies_.end(), [&](const Datagram &d) { return d.connection == connection; }),
        replies_.end());
    framed_.erase(std::remove_if(framed_.begin(), framed_.end(),
                                 [&](const auto &f) { return f.second.connection == connection; }),
                  framed_.end());
}

void UsbFunction::unplugged() {
    if (claimedBy_ >= 0)
        endClaim();
    pending_.clear();
    replies_.clear();
    framed_.clear();
    // The halted flags are cleared but the fault counters are kept, so fault positions carry on
    // across replugs.
    inQueue_.clear();
    // A device that comes back starts with clear endpoints.
    inHalted_ = false;
    outHalted_ = false;
}

std::vector<UsbFunction::Datagram> UsbFunction::takeReplies() {
    // Swapping hands the caller everything gathered and leaves the member empty for the next
    // round.
    std::vector<Datagram> r;
    r.swap(replies_);
    return r;
}

std::vector<std::string> UsbFunction::takeEvents() {
    std::vector<std::string> e;
    e.swap(events_);
    return e;
}

bool UsbFunction::takeUnplugRequest() {
    const bool u = unplug_;
    unplug_ = false;
    return u;
}

} // namespace simdevice
