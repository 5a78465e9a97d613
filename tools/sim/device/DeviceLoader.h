#pragma once
// The virtual device's loader: the device side of every exchange on command 95. Before LOAD
// the running firmware takes loader blocks into its loader memory; LOAD starts the loader,
// which takes firmware blocks chunk by chunk (DATA or one option-10 bytes value per chunk,
// SUM, WRITE) into its flash; REBOOT restarts the device into what was flashed. Packets in,
// reply packets out, no I/O; like DeviceServices it writes its side of each format itself.
//
// Leaving the link (after LOAD as a USB device re-enumerates, after REBOOT, on the unplug
// fault) is a request that the program serving the device takes with takeLeaveRequest() and
// carries out on its transport.
#include "DeviceModel.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simdevice {

class DeviceServices;

constexpr uint32_t kSimLoadBase = 0x20000000;          // the INIT answer
constexpr uint32_t kSimDefaultSerial = 0xDEADDEAD;     // a loader that does not know its device yet
constexpr uint32_t kPooledPacketsFeature = 0x80000000; // bit of the protocol features word

// What the device does when the host starts its loader.
enum class LoadLeave {
    Stay,           // answers and keeps the link
    ReplyThenLeave, // answers, then leaves the link and comes back (a USB device re-enumerates)
    LeaveThenReply, // leaves without an answer and answers when a host connects again
};

// Request kinds, for counting replies (the status replies are told apart by their request).
enum class LoaderRequest { Init, Data, Load, Prepare, Sum, Write, Uei, Any };

// One fault at one exchange of an update, for the fault matrix (--loader-fault PHASE:KIND). The
// phase is reached by the first request of that exchange (the loader stage's PREPARE, DATA and SUM
// before LOAD, the firmware stage's after it); the search is the device's return after LOAD.
enum class FaultPhase {
    None,
    Init,
    LoaderPrepare,
    LoaderData,
    LoaderSum,
    Load,
    Search,
    Prepare,
    Data,
    Sum,
    Write,
    Reboot
};
enum class FaultKind {
    LoseOne, // the reply to that request is not sent
    LoseAll, // no reply on command 95 from that request on
    Wrong,   // that reply carries a wrong value: a short INIT, status 1, count - 1, sum + 1; at the
             // search the device comes back under the default serial number
    Drop,    // the link drops at that request, which is not acted on; back a second later
    Silent,  // no bytes at all from that request on (it is still acted on)
};

struct LoaderFaults {
    int dropReply = 0; // drop the Nth reply of dropReplyKind, counting from 1; 0: none
    LoaderRequest dropReplyKind = LoaderRequest::Any;
    int wrongCountAt = 0;                   // the Nth DATA packet is not taken and answered with one byte fewer,
    int wrongCountTimes = 1;                // and so are this many in all from there (the host's resends)
    int wrongSumAt = 0;                     // the Nth SUM reply reports the sum plus one
    uint8_t prepareStatus = 0;              // status of every PREPARE reply
    bool prepareStatusFirmwareOnly = false; // ... only of those after LOAD
    bool neverBackAfterLoad = false;
    int unplugAfterFirmwareData = 0; // leave for good on the Nth firmware DATA packet, unanswered
    FaultPhase phase = FaultPhase::None;
    FaultKind kind = FaultKind::LoseOne;
};

struct LoaderOptions {
    uint16_t blockSize = 1024; // the PREPARE answer; 0 is a fault
    bool ueiBytes = false;     // takes block data as option-10 bytes values, and says so
    bool pooledPackets = true; // bit 31 of the protocol features
    LoadLeave loadLeave = LoadLeave::Stay;
    bool loadBackAsDefaultSerial = false; // come back after LOAD under 0xDEADDEAD
    bool startInLoader = false;           // a live loader started by a boot ROM: in its loader from the start
    // Away long enough for a host polling every 250 ms to see the link drop (a TCP link that
    // finds the device back at once picks up again by itself).
    uint32_t loadAwayMs = 1000;
    uint32_t rebootAwayMs = 1000;
    // Between answering LOAD and leaving: an answer right before the link drops is easily lost.
    uint32_t leaveAfterAnswerMs = 100;
    LoaderFaults faults;
    // The BIRD file being installed, asked for when the device reboots into new firmware: its
    // information block names the version and build the device then runs. Empty: none.
    std::function<std::vector<uint8_t>()> image;
};

struct LeaveRequest {
    bool forever = false;      // never comes back
    uint32_t backAsSerial = 0; // the serial number it comes back under (USB)
    uint32_t afterMs = 0;      // leaves this long after the request
    uint32_t awayMs = 0;
    bool rebooted = false; // restarted by REBOOT: the flash is final
};

// The fields of a BIRD image's information block the device takes over.
struct ImageInformation {
    uint32_t build = 0;
    std::string version; // "2.10.6"
};

class DeviceLoader {
  public:
    // `services` (not owned) is the device whose firmware this loader replaces.
    DeviceLoader(DeviceServices &services, uint32_t serialNumber, LoaderOptions options);

    // One packet on command 95 for this device; replies are appended to `out`.
    void handle(const Packet &p, uint64_t nowMs, std::vector<Packet> *out);
    // A host connected: a LOAD answer held back while the device was away goes out now.
    void connected(std::vector<Packet> *out);
    // The has-UEI answer for command 95 (an aErr code, 0 = supported).
    uint8_t hasUEI(uint8_t option, uint8_t index, uint8_t direction) const;
    // `base` with the pooled-packets bit as this device has it.
    uint32_t protocolFeatures(uint32_t base) const;

    // The device asks to leave the link now (once per request).
    std::optional<LeaveRequest> takeLeaveRequest();
    std::vector<std::string> takeEvents();

    bool inLoader() const { return inLoader_; }
    // The silent fault fired: the device sends no bytes at all.
    bool muted() const { return muted_; }
    // Blocks by load address: what the loader memory and the flash hold.
    const std::map<uint32_t, std::vector<uint8_t>> &loaderMemory() const { return loaderMemory_; }
    const std::map<uint32_t, std::vector<uint8_t>> &flash() const { return flash_; }
    // The flash as a file: per block in address order, the 4-byte address and the 4-byte
    // length (both big-endian), then the bytes.
    std::vector<uint8_t> flashFile() const;

    // The information block of a BIRD file (own reader: header, zlib, block stream).
    static std::optional<ImageInformation> readImageInformation(const std::vector<uint8_t> &bird);
    // "major.minor.patch" as the device reports it (the 0x2F layout); nothing for other text.
    static std::optional<uint32_t> packVersion(const std::string &text);

  private:
    void init(std::vector<Packet> *out);
    void prepare(const Packet &p, std::vector<Packet> *out);
    void data(const Packet &p, std::vector<Packet> *out);
    void sum(std::vector<Packet> *out);
    void write(const Packet &p, std::vector<Packet> *out);
    void load(std::vector<Packet> *out);
    void reboot();
    void ueiBytes(const Packet &p, std::vector<Packet> *out);
    // Takes block bytes: into the loader memory at once, or held for WRITE after LOAD.
    bool take(const uint8_t *bytes, size_t n);
    void reply(LoaderRequest kind, std::vector<uint8_t> data, std::vector<Packet> *out);
    void leave(LeaveRequest request);
    FaultPhase phaseOf(const Packet &p) const;
    // The phase fault, when `phase` reaches it; true when the request is not to be acted on.
    bool fault(FaultPhase phase);
    bool takeWrong();

    DeviceServices &services_;
    uint32_t serialNumber_;
    LoaderOptions options_;
    bool inLoader_ = false;
    bool gone_ = false; // left for good: deaf to everything
    bool prepared_ = false;
    uint32_t blockAddress_ = 0;
    uint32_t sum_ = 0;             // of the bytes taken since PREPARE or the last WRITE
    uint32_t taken_ = 0;           // their number
    std::vector<uint8_t> pending_; // after LOAD: taken, not yet written
    std::vector<uint8_t> ueiValue_;
    uint8_t ueiExpected_ = 0;
    bool ueiBroken_ = false;
    bool loadAnswerHeld_ = false;
    std::map<uint32_t, std::vector<uint8_t>> loaderMemory_;
    std::map<uint32_t, std::vector<uint8_t>> flash_;
    std::map<LoaderRequest, int> replies_;
    int dataPackets_ = 0;
    int firmwareDataPackets_ = 0;
    int sums_ = 0;
    std::optional<LeaveRequest> leave_;
    std::vector<std::string> events_;
    bool faultReached_ = false;
    bool loseNext_ = false;
    bool loseAll_ = false;
    bool wrongNext_ = false;
    bool muted_ = false;
    bool leftAtLoad_ = false; // away after LOAD; the next host to connect is the search
};

} // namespace simdevice
