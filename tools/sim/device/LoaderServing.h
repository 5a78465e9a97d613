#pragma once
// sim_device's side of the loader: its --loader-* flags, the loaders of the device and of the
// devices on its I2C bus, and what a transport does when the loader leaves the link (the image
// file read at a reboot, the flashed firmware written to --loader-flash-out).
#include "DeviceLoader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simdevice {

struct UsbServeOptions;

struct LoaderSetup {
    LoaderOptions options;
    bool leaveGiven = false; // --loader-leave was given; else the transport decides
    std::string imagePath;   // --loader-image: read when the device reboots into new firmware
    std::string flashOut;    // --loader-flash-out: the flash written there after each REBOOT
    uint32_t bounceMs = 0;   // --loader-bounce-ms: back from away, still booting this long, it
                             // accepts a TCP connection and closes it at once
};

// Takes one --loader-* flag (`value` yields its argument); false when the flag is unknown or
// its value malformed.
bool parseLoaderFlag(const std::string &flag, const std::function<const char *()> &value, LoaderSetup *setup);
// Whether the fault exists at that phase: REBOOT has no reply to lose or get wrong, and LOAD's
// reply carries no value.
bool faultApplies(FaultPhase phase, FaultKind kind);
// The flags' lines for the usage text.
const char *loaderUsage();

// The device's loader. Unless --loader-leave says otherwise, a USB device leaves the bus at LOAD
// and comes back (as a real one re-enumerates), a TCP one stays. A USB device leaves without
// answering: an answer just before the link drops races the host's check whether it dropped
// (the host either reads the answer on a link about to go, or misses it).
std::unique_ptr<DeviceLoader> makeLoader(const LoaderSetup &setup, DeviceServices &services, uint32_t serialNumber,
                                         bool usb);

// The packets as raw link bytes (address, length, data), as TCP and USB carry them.
std::vector<uint8_t> rawPacketBytes(const std::vector<Packet> &packets);

// What a transport does with a leave request beyond leaving: writes --loader-flash-out after a
// reboot and prints "LEFT <serial> <away ms>" or "LEFT forever".
void noteLeave(const LoaderSetup &setup, const DeviceLoader &loader, const LeaveRequest &request);

// The loaders of one sim_device process: the device's own and one for each device on its bus.
class LoaderRig {
  public:
    LoaderSetup setup;

    // Gives the device its loader, built from the flags.
    void equipDevice(DeviceServices &services, uint32_t serialNumber, bool usb);
    // A device on the I2C bus gets a loader too: without the faults, with the same image.
    std::unique_ptr<DeviceServices> equipRouted(std::unique_ptr<DeviceServices> services, uint32_t serialNumber);

    DeviceLoader *device() const { return device_.get(); }
    // For a host that just connected: the raw bytes of a LOAD answer held while away.
    std::vector<uint8_t> heldForNewHost();
    // Whether a host connecting now is dropped at once (--loader-bounce-ms).
    bool bounceNewHost(uint64_t nowMs) const { return nowMs < bounceUntilMs_; }
    // The device's request to leave the link, once it is due (its afterMs), noted (noteLeave)
    // as it is taken.
    std::optional<LeaveRequest> takeLeave(uint64_t nowMs);
    // Milliseconds until a held request is due (at most `cap`).
    int msUntilLeave(uint64_t nowMs, int cap) const;
    // The same for the USB bus: the device leaves it and comes back under the serial string of
    // the serial number it was told.
    void serveOn(UsbServeOptions *usb);

  private:
    std::unique_ptr<DeviceLoader> device_;
    std::vector<std::unique_ptr<DeviceLoader>> routed_;
    uint64_t bounceUntilMs_ = 0;
    std::optional<LeaveRequest> held_;
    uint64_t heldDueMs_ = 0;
};

} // namespace simdevice
