/*
 * Turns command-line loader flags into a LoaderSetup, builds DeviceLoader instances tied to
 * DeviceServices, and passes the loader's requests to leave the link on to the USB serving loop.
 * LoaderRig owns the main loader and the loaders of routed devices. serveOn hands the USB loop two
 * callbacks: one polled for a due leave request, and one run when a new host connects. A leave
 * request taken from the loader is held until its delay has passed. It is then printed as a LEFT
 * line, with the flash contents saved to a file first when one was asked for.
 */
#include "LoaderServing.h"

#include "DeviceServices.h"
#include "UsbServing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace simdevice {

namespace {

// strtoul with base 0 accepts decimal, 0x hex and leading-0 octal. The text must be nonempty and
// fully consumed, so "12k" and "" fail, though *out is written either way.
bool _number(const char *text, uint32_t *out) {
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    *out = static_cast<uint32_t>(v);
    return *text != '\0' && *end == '\0' && v <= UINT32_MAX;
}

// Counts run from 1 to one billion, which fits an int; 0 is refused.
bool _count(const char *text, int *out) {
    uint32_t n = 0;
    if (!_number(text, &n) || n == 0 || n > 1000000000u)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// Names must match exactly, case included, the request names listed in loaderUsage.
bool _request_kind(const std::string &name, LoaderRequest *kind) {
    static const std::pair<const char *, LoaderRequest> kKinds[] = {
        {"init", LoaderRequest::Init},       {"data", LoaderRequest::Data}, {"load", LoaderRequest::Load},
        {"prepare", LoaderRequest::Prepare}, {"sum", LoaderRequest::Sum},   {"write", LoaderRequest::Write},
        {"uei", LoaderRequest::Uei}};
    for (const auto &[text, value] : kKinds)
        if (name == text) {
            *kind = value;
            return true;
        }
    return false;
}

bool _fault_phase(const std::string &name, FaultPhase *phase) {
    static const std::pair<const char *, FaultPhase> kPhases[] = {{"init", FaultPhase::Init},
                                                                  {"loader-prepare", FaultPhase::LoaderPrepare},
                                                                  {"loader-data", FaultPhase::LoaderData},
                                                                  {"loader-sum", FaultPhase::LoaderSum},
                                                                  {"load", FaultPhase::Load},
                                                                  {"search", FaultPhase::Search},
                                                                  {"prepare", FaultPhase::Prepare},
                                                                  {"data", FaultPhase::Data},
                                                                  {"sum", FaultPhase::Sum},
                                                                  {"write", FaultPhase::Write},
                                                                  {"reboot", FaultPhase::Reboot}};
    for (const auto &[text, value] : kPhases)
        if (name == text) {
            *phase = value;
            return true;
        }
    return false;
}

bool _fault_kind(const std::string &name, FaultKind *kind) {
    static const std::pair<const char *, FaultKind> kKinds[] = {{"lose-one", FaultKind::LoseOne},
                                                                {"lose-all", FaultKind::LoseAll},
                                                                {"wrong", FaultKind::Wrong},
                                                                {"drop", FaultKind::Drop},
                                                                {"silent", FaultKind::Silent}};
    for (const auto &[text, value] : kKinds)
        if (name == text) {
            *kind = value;
            return true;
        }
    return false;
}

// Eight uppercase hex digits with leading zeros: 0xAB becomes 000000AB.
std::string _hex32(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Reads the whole file in 64 KiB chunks. A file that cannot be opened gives an empty vector, the
// same result as an empty file.
std::vector<uint8_t> _read_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

} // namespace

// A reboot fault can only be drop or silent. Every other phase takes every kind except that load
// refuses wrong, which is how parseLoaderFlag rejects load:wrong.
bool faultApplies(FaultPhase phase, FaultKind kind) {
    if (phase == FaultPhase::Reboot)
        return kind == FaultKind::Drop || kind == FaultKind::Silent;
    return !(phase == FaultPhase::Load && kind == FaultKind::Wrong);
}

const char *loaderUsage() {
    return "  loader: [--loader-block-size N] [--loader-uei] [--loader-no-pooled]\n"
           "          [--loader-leave stay|reply-first|silent] [--loader-back-as-default] [--loader-never-back]\n"
           "          [--loader-live]\n"
           "          [--loader-away-ms MS] [--loader-reboot-away-ms MS] [--loader-bounce-ms MS]\n"
           "          [--loader-image BIRD] [--loader-flash-out FILE] [--loader-drop-reply [KIND:]N]\n"
           "          [--loader-wrong-count N[:TIMES]] [--loader-wrong-sum N]\n"
           "          [--loader-prepare-status S[:firmware]] [--loader-unplug-after N]\n"
           "          [--loader-fault PHASE:FAULT]\n"
           "          KIND: init data load prepare sum write uei\n"
           "          PHASE: init loader-prepare loader-data loader-sum load search prepare data sum write reboot\n"
           "          FAULT: lose-one lose-all wrong drop silent\n";
}

// Returns false for an unknown flag or a bad value. value is called only by flags that take one,
// so the caller can fetch the next argument lazily. Flags edit setup in place.
bool parseLoaderFlag(const std::string &flag, const std::function<const char *()> &value, LoaderSetup *setup) {
    LoaderOptions &o = setup->options;
    LoaderFaults &f = o.faults;
    uint32_t n = 0;
    if (flag == "--loader-block-size") {
        // The value must fit in 16 bits; 0 passes here.
        if (!_number(value(), &n) || n > 0xFFFF)
            return false;
        o.blockSize = static_cast<uint16_t>(n);
        return true;
    }
    if (flag == "--loader-uei")
        return o.ueiBytes = true;
    if (flag == "--loader-no-pooled") {
        o.pooledPackets = false;
        return true;
    }
    if (flag == "--loader-leave") {
        const std::string how = value();
        // Recorded so that makeLoader keeps this choice instead of choosing by transport.
        setup->leaveGiven = true;
        if (how == "stay")
            o.loadLeave = LoadLeave::Stay;
        else if (how == "reply-first")
            o.loadLeave = LoadLeave::ReplyThenLeave;
        else if (how == "silent")
            o.loadLeave = LoadLeave::LeaveThenReply;
        else
            return false;
        return true;
    }
    if (flag == "--loader-live")
        return o.startInLoader = true;
    if (flag == "--loader-back-as-default")
        return o.loadBackAsDefaultSerial = true;
    if (flag == "--loader-never-back")
        return f.neverBackAfterLoad = true;
    if (flag == "--loader-away-ms")
        return _number(value(), &o.loadAwayMs);
    if (flag == "--loader-reboot-away-ms")
        return _number(value(), &o.rebootAwayMs);
    if (flag == "--loader-bounce-ms")
        return _number(value(), &setup->bounceMs);
    if (flag == "--loader-image") {
        setup->imagePath = value();
        return !setup->imagePath.empty();
    }
    if (flag == "--loader-flash-out") {
        setup->flashOut = value();
        return !setup->flashOut.empty();
    }
    if (flag == "--loader-drop-reply") {
        const std::string text = value();
        const size_t colon = text.find(':');
        // The kind defaults to any request. "data:3" limits dropping to data replies with
        // dropReply 3, and a bare "3" applies to every kind.
        f.dropReplyKind = LoaderRequest::Any;
        if (colon != std::string::npos && !_request_kind(text.substr(0, colon), &f.dropReplyKind))
            return false;
        return _count(text.c_str() + (colon == std::string::npos ? 0 : colon + 1), &f.dropReply);
    }
    if (flag == "--loader-wrong-count") {
        const std::string text = value();
        // "5:2" sets wrongCountAt to 5 and wrongCountTimes to 2. Without a colon, substr takes the
        // whole text and the times are left as they were.
        const size_t colon = text.find(':');
        if (colon != std::string::npos && !_count(text.c_str() + colon + 1, &f.wrongCountTimes))
            return false;
        return _count(text.substr(0, colon).c_str(), &f.wrongCountAt);
    }
    if (flag == "--loader-wrong-sum")
        return _count(value(), &f.wrongSumAt);
    if (flag == "--loader-prepare-status") {
        std::string text = value();
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            // Only the suffix "firmware" is allowed: "7:firmware" gives status 7 for firmware
            // only. The status must be 1 to 255.
            if (text.substr(colon + 1) != "firmware")
                return false;
            f.prepareStatusFirmwareOnly = true;
            text.resize(colon);
        }
        if (!_number(text.c_str(), &n) || n == 0 || n > 0xFF)
            return false;
        f.prepareStatus = static_cast<uint8_t>(n);
        return true;
    }
    if (flag == "--loader-unplug-after")
        return _count(value(), &f.unplugAfterFirmwareData);
    if (flag == "--loader-fault") {
        const std::string text = value();
        const size_t colon = text.find(':');
        // Both names must be known, and faultApplies must allow the pair.
        return colon != std::string::npos && _fault_phase(text.substr(0, colon), &f.phase) &&
               _fault_kind(text.substr(colon + 1), &f.kind) && faultApplies(f.phase, f.kind);
    }
    return false;
}

// Without an explicit --loader-leave, a USB device leaves before replying and any other device
// stays.
std::unique_ptr<DeviceLoader> makeLoader(const LoaderSetup &setup, DeviceServices &services, uint32_t serialNumber,
                                         bool usb) {
    LoaderOptions options = setup.options;
    if (!setup.leaveGiven)
        options.loadLeave = usb ? LoadLeave::LeaveThenReply : LoadLeave::Stay;
    if (!setup.imagePath.empty()) {
        const std::string path = setup.imagePath;
        // The path is captured by value, so the lambda does not depend on setup; the file is read
        // when the loader asks for the image, not here.
        options.image = [path] { return _read_file(path); }; // read late: a download may write it first
    }
    return std::make_unique<DeviceLoader>(services, serialNumber, std::move(options));
}

// Each packet becomes address, length byte, payload: {5, [3, 1]} followed by {5, []} gives 05 02
// 03 01 05 00.
std::vector<uint8_t> rawPacketBytes(const std::vector<Packet> &packets) {
    std::vector<uint8_t> bytes;
    for (const Packet &p : packets) {
        bytes.push_back(p.address);
        bytes.push_back(static_cast<uint8_t>(p.data.size()));
        bytes.insert(bytes.end(), p.data.begin(), p.data.end());
    }
    return bytes;
}

// The flash goes to a .partial file, renamed over flashOut only if both the write and the close
// succeed; otherwise an existing file stays and a message goes to stderr. Then stdout gets "LEFT
// forever", or LEFT with the hex serial to return as and the away time.
void noteLeave(const LoaderSetup &setup, const DeviceLoader &loader, const LeaveRequest &request) {
    // Also when the link drops in the loader: the flash holds what was written, rebooted or not.
    if ((request.rebooted || !loader.flash().empty()) && !setup.flashOut.empty()) {
        // Whole or not at all: a test reading the file never sees half of it.
        const std::string partial = setup.flashOut + ".partial";
        const std::vector<uint8_t> file = loader.flashFile();
        FILE *f = std::fopen(partial.c_str(), "wb");
        // An empty flash skips fwrite and still produces an empty file.
        const bool written =
            f != nullptr && (file.empty() || std::fwrite(file.data(), 1, file.size(), f) == file.size());
        if (f != nullptr && std::fclose(f) == 0 && written)
            std::rename(partial.c_str(), setup.flashOut.c_str());
        else
            std::fprintf(stderr, "sim_device: cannot write %s\n", setup.flashOut.c_str());
    }
    if (request.forever)
        std::printf("LEFT forever\n");
    else
        std::printf("LEFT %08X %u\n", request.backAsSerial, request.awayMs);
    std::fflush(stdout);
}

// The loader is owned by device_, and services only keeps the pointer, so the rig must stay alive
// while services use it.
void LoaderRig::equipDevice(DeviceServices &services, uint32_t serialNumber, bool usb) {
    device_ = makeLoader(setup, services, serialNumber, usb);
    services.setLoader(device_.get());
}

// A routed device gets a loader with default options apart from the image path, always made as
// non-USB. routed_ keeps it alive.
std::unique_ptr<DeviceServices> LoaderRig::equipRouted(std::unique_ptr<DeviceServices> services,
                                                       uint32_t serialNumber) {
    LoaderSetup plain;
    plain.imagePath = setup.imagePath;
    routed_.push_back(makeLoader(plain, *services, serialNumber, false));
    services->setLoader(routed_.back().get());
    return services;
}

// Returns the milliseconds until the held leave is due: 0 when overdue and cap when nothing is
// held. With the leave due at 1500, now at 1200 and cap 1000, it returns 300. A request counts
// only once takeLeave has fetched it.
int LoaderRig::msUntilLeave(uint64_t nowMs, int cap) const {
    if (!held_)
        return cap;
    return heldDueMs_ <= nowMs ? 0
                               : static_cast<int>(std::min<uint64_t>(heldDueMs_ - nowMs, static_cast<uint64_t>(cap)));
}

// Both callbacks capture this, so the rig must outlive the USB options holding them.
void LoaderRig::serveOn(UsbServeOptions *usb) {
    usb->leave = [this](uint64_t nowMs) -> std::optional<UsbLeave> {
        const std::optional<LeaveRequest> request = takeLeave(nowMs);
        if (!request)
            return std::nullopt;
        return UsbLeave{request->forever, request->awayMs, _hex32(request->backAsSerial)};
    };
    usb->heldForNewHost = [this] { return heldForNewHost(); };
}

// Runs the loader's connected hook and returns its packets as raw bytes; with no loader it returns
// nothing.
std::vector<uint8_t> LoaderRig::heldForNewHost() {
    std::vector<Packet> held;
    if (device_) {
        device_->connected(&held);
        // Printed now: a device silent from its return gets no packet that would carry them out.
        for (const std::string &event : device_->takeEvents())
            std::printf("REC %s\n", event.c_str());
        std::fflush(stdout);
    }
    return rawPacketBytes(held);
}

// A new request is fetched only when none is held, and its due time is stamped as now plus
// afterMs. It is handed out once that time is reached, and the swap empties held_, so each request
// is returned exactly once.
std::optional<LeaveRequest> LoaderRig::takeLeave(uint64_t nowMs) {
    if (!held_ && device_) {
        held_ = device_->takeLeaveRequest();
        heldDueMs_ = held_ ? nowMs + held_->afterMs : 0;
    }
    if (!held_ || nowMs < heldDueMs_)
        return std::nullopt;
    std::optional<LeaveRequest> request;
    request.swap(held_);
    // Flash saving and the LEFT line happen when the request is handed out, not when the loader
    // made it.
    noteLeave(setup, *device_, *request);
    // bounceUntilMs_ marks the end of the away time plus bounceMs; a forever leave or a bounce of
    // 0 leaves it unchanged.
    if (!request->forever && setup.bounceMs > 0)
        bounceUntilMs_ = nowMs + request->awayMs + setup.bounceMs;
    return request;
}

} // namespace simdevice
