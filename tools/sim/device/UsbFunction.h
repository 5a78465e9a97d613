#pragma once
// The virtual device's USB side as a state machine: requests of the virtual
// USB bus in (one datagram from one connection), replies out, time given by
// the caller, no I/O. It answers descriptors, opens and claims, carries OUT
// transfers to the DeviceModel and serves the model's output to IN transfers,
// and plays the USB faults a test asks for. The wire is VirtualUsbWire.h.
#include "DeviceModel.h"
#include "VirtualUsbWire.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace simdevice {

enum class UsbFaultKind {
    InPipe,           // the IN endpoint stalls: PIPE until a clear halt on it
    OutPipe,          // the same for the OUT endpoint
    InIo,             // IN answers an I/O error
    OutIo,            // OUT answers an I/O error, taking nothing
    InPartialTimeout, // IN answers what is queued, but with TIMEOUT, at its deadline
    OutTimeout,       // OUT takes nothing and answers TIMEOUT at its deadline
    ClearHaltFail,    // a clear halt answers an I/O error and the endpoint stays halted
};

// Transfers `first` .. `first + count - 1` of the fault's direction (counted
// from 1 over the device's life, replugs included) meet the fault; for
// ClearHaltFail the clear-halt requests are counted.
struct UsbFault {
    UsbFaultKind kind = UsbFaultKind::InIo;
    uint32_t first = 1;
    uint32_t count = 1;
};

// "KIND:N[:COUNT]", e.g. "in-pipe:2" or "out-io:3:4"; false when malformed.
bool parseUsbFault(const std::string &text, UsbFault *fault);

struct UsbConfig {
    uint16_t vendorId = 0x24FF;
    uint16_t productId = 0x000D;
    uint16_t bcdDevice = 0x0100;
    std::string serialString = "40F5849A";
    uint16_t inMaxPacket = 64;
    uint16_t outMaxPacket = 64;
    bool interrupt = false; // interrupt endpoints instead of bulk ones
    bool noInterface = false;
    bool noIn = false;
    bool noOut = false;
    uint8_t interfaceClass = 0xFF;
    int32_t openError = vusb::kOk;  // what every open answers
    int32_t claimError = vusb::kOk; // what every claim answers
    int32_t deviceDescriptorError = vusb::kOk;
    int32_t configDescriptorError = vusb::kOk;
    std::vector<UsbFault> faults;
    int unplugAfter = -1; // answered transfers (either direction) before the device unplugs; -1 never
    // Bench: bulk transfers complete at the next boundary of frames this long, as a full-speed
    // bus completes them at the next 1 ms frame; 0 completes them at once.
    uint32_t frameMs = 0;
};

class UsbFunction {
  public:
    static constexpr uint8_t kInterfaceNumber = 0;
    // Different numbers on purpose, so a host that mixes them up is caught.
    static constexpr uint8_t kInEndpoint = 0x81;
    static constexpr uint8_t kOutEndpoint = 0x02;
    static constexpr uint8_t kSubClass = 0x88;
    static constexpr uint8_t kProtocol = 0x10;

    UsbFunction(UsbConfig config, DeviceModel &model);

    vusb::Description description() const;
    // The serial string the device shows from now on (a replug under another serial).
    void setSerialString(const std::string &serial) { config_.serialString = serial; }
    // Bytes to queue for IN transfers whenever a host claims; empty: none.
    void setClaimBytes(std::function<std::vector<uint8_t>()> bytes) { claimBytes_ = std::move(bytes); }

    // One datagram from connection `connection`.
    void request(int connection, const uint8_t *bytes, size_t length, uint64_t nowMs);
    // The host closed `connection`: its claim and pending transfers go.
    void closed(int connection);
    // The device left the bus: every connection is gone.
    void unplugged();
    // Runs the model's timers while a host holds the claim, queues its output
    // for IN transfers and answers the pending transfers that are due.
    void tick(uint64_t nowMs);
    // When tick() is next due; UINT64_MAX when nothing waits for time.
    uint64_t nextDueMs() const;

    struct Datagram {
        int connection;
        std::vector<uint8_t> bytes;
    };
    // Replies to send, in order; taken once.
    std::vector<Datagram> takeReplies();
    // "CONNECTED" (a claim began), "DISCONNECTED" (it ended by release or close).
    std::vector<std::string> takeEvents();
    // The unplug-after count was reached (once).
    bool takeUnplugRequest();

    size_t queuedInBytes() const { return inQueue_.size(); }

  private:
    enum class Wait { Data, PartialAtDeadline, TimeoutAtDeadline };
    struct Pending {
        int connection;
        uint32_t sequence;
        uint32_t length;
        uint64_t deadlineMs;
        Wait wait;
        uint64_t notBeforeMs = 0; // frameMs: the frame boundary after the request came
    };

    void reply(int connection, uint32_t sequence, int32_t status, const uint8_t *data = nullptr, size_t length = 0);
    void transferAnswered();
    bool faultHits(UsbFaultKind kind, uint32_t count) const;
    void bulkOut(int connection, const vusb::Request &r, const uint8_t *data, size_t length, uint64_t nowMs);
    void bulkIn(int connection, const vusb::Request &r, uint64_t nowMs);
    void answerIn(const Pending &p, int32_t status);
    void serve(uint64_t nowMs);
    void endClaim();
    uint64_t nextFrameMs(uint64_t nowMs) const;
    void complete(Datagram d, uint64_t nowMs);

    UsbConfig config_;
    DeviceModel &model_;
    std::deque<uint8_t> inQueue_;
    std::vector<Pending> pending_;
    std::vector<Datagram> replies_;
    // Bulk completions held to their frame boundary (frameMs), with the boundary.
    std::deque<std::pair<uint64_t, Datagram>> framed_;
    uint64_t inDueMs_ = 0; // frameMs: the boundary after the queued IN bytes came
    std::vector<std::string> events_;
    int claimedBy_ = -1;
    bool inHalted_ = false;
    bool outHalted_ = false;
    uint32_t inCount_ = 0;
    uint32_t outCount_ = 0;
    uint32_t clearHaltCount_ = 0;
    int answered_ = 0;
    bool unplug_ = false;
    std::function<std::vector<uint8_t>()> claimBytes_;
};

} // namespace simdevice
