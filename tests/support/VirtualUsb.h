#pragma once
// The virtual USB bus for tests: a temporary bus directory, virtual devices
// (sim_device --usb) on it, the environment that makes a process see it
// through the libusb test double, and the double's record of what the
// process did. See tools/sim/usb/README.md for the record's lines.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimDeviceProcess.h"
#include "TempDir.h"

class VirtualUsbBus {
  public:
    // doublePath: the built libsim_usb_double.so; simDeviceExe: sim_device.
    VirtualUsbBus(std::string doublePath, std::string simDeviceExe);
    VirtualUsbBus(const VirtualUsbBus &) = delete;
    VirtualUsbBus &operator=(const VirtualUsbBus &) = delete;

    const std::string &dir() const { return bus_; }
    // "<dir>/<name>.sock": the bus lists devices in the order of these names.
    std::string socketPath(const std::string &name) const;
    const std::string &recordPath() const { return record_; }

    // Starts sim_device --usb on socket `name` with the extra arguments. The
    // caller checks ready(); the device is stopped by pid when the object goes.
    std::unique_ptr<SimDeviceProcess> startDevice(const std::string &name,
                                                  const std::vector<std::string> &args = {}) const;

    // "NAME=value" entries (RunOptions::env) for a child that should use this
    // bus: the double preloaded, the bus, the record file and, under
    // AddressSanitizer, its link-order check off (the double comes before its runtime).
    std::vector<std::string> environment() const;
    // Points the double already loaded in this process at this bus and record.
    void useInThisProcess() const;

    // The record's lines so far (none when nothing was recorded).
    std::vector<std::string> recordLines() const;

  private:
    TempDir root_;
    std::string bus_;
    std::string record_;
    std::string double_;
    std::string simDevice_;
};

// A claim held by the test process itself, as another program would hold
// one: connects to the device's socket, opens and claims the interface, and
// keeps the connection (and so the claim) until the object goes.
class UsbClaimHolder {
  public:
    explicit UsbClaimHolder(const std::string &socketPath, uint16_t interfaceNumber = 0);
    ~UsbClaimHolder();
    UsbClaimHolder(const UsbClaimHolder &) = delete;
    UsbClaimHolder &operator=(const UsbClaimHolder &) = delete;

    // The device's answer to the claim (vusb::Status; vusb::kOk when held,
    // kErrNoDevice when the device could not be reached).
    int32_t status() const { return status_; }

  private:
    int fd_ = -1;
    int32_t status_;
};
