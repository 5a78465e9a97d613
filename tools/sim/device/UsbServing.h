#pragma once
// sim_device on the virtual USB bus (--usb) and behind a kernel device node
// (--kernel-node): the I/O around UsbFunction and DeviceModel.
#include "DeviceModel.h"
#include "UsbFunction.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace simdevice {

// The device leaving the bus by itself (a loader restarting, a reboot), as a real one re-enumerates.
struct UsbLeave {
    bool forever = false;     // comes back only on SIGUSR2
    uint32_t awayMs = 0;      // else back after this long
    std::string serialString; // the serial string it comes back under; empty: unchanged
};

struct UsbServeOptions {
    std::string socketPath;
    UsbConfig config;
    int replugMs = -1;        // after an unplug, plug back in after this long; -1: only on SIGUSR2
    std::string replugSerial; // the serial string after a replug; empty: unchanged
    // Asked after every step while plugged in: whether the device leaves the bus now.
    std::function<std::optional<UsbLeave>(uint64_t nowMs)> leave;
    // Bytes queued for IN transfers when a host claims (an answer held while the device was away).
    std::function<std::vector<uint8_t>()> heldForNewHost;
};

// Prints the model's records ("REC ..." lines and the --record file).
using EmitRecords = void (*)(DeviceModel &);

// Listens on options.socketPath (SOCK_SEQPACKET; a stale socket there is
// replaced), prints "READY <path>" and serves until SIGTERM or SIGINT, which
// remove the socket. SIGUSR1 unplugs the device, SIGUSR2 plugs it back in.
// Prints CONNECTED, DISCONNECTED, UNPLUGGED and PLUGGED as they happen.
int serveUsb(DeviceModel &model, const UsbServeOptions &options, EmitRecords emit);

// Makes a pseudo-terminal in raw mode, makes `path` a symbolic link to its
// slave (replacing a stale link), prints "READY <path>" and serves the raw
// packet bytes on it until SIGTERM or SIGINT, which remove the link. A read
// on the node returns what is there, or nothing after 100 ms.
int serveKernelNode(DeviceModel &model, const std::string &path, EmitRecords emit);

} // namespace simdevice
