#pragma once
// Runs the virtual device (sim_device) through SimProcess: waits for its
// "READY <endpoint>" line, lets a test wait for the event lines it prints, and
// stops it by pid on destruction.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimProcess.h"

class SimDeviceProcess {
  public:
    SimDeviceProcess(const std::string &exe, const std::vector<std::string> &args);
    ~SimDeviceProcess();
    SimDeviceProcess(const SimDeviceProcess &) = delete;
    SimDeviceProcess &operator=(const SimDeviceProcess &) = delete;

    bool ready() const { return !endpoint_.empty(); }
    const std::string &endpoint() const { return endpoint_; }
    uint16_t port() const; // TCP mode: the port of "127.0.0.1:PORT"
    // For signalling the device (-1 when it did not start); it is still stopped by the object.
    pid_t pid() const { return process_ ? process_->pid() : -1; }

    // Waits until a line equal to `line` has been printed (counting lines seen
    // before too); false after `timeout`.
    bool waitForLine(const std::string &line, std::chrono::milliseconds timeout, size_t occurrences = 1);
    // Lines printed so far (after reading whatever is waiting).
    std::vector<std::string> lines();
    size_t count(const std::string &line);
    // Lines printed so far that contain `text`, without copying them.
    size_t countContaining(const std::string &text);

  private:
    bool readSome(int timeoutMs);
    void splitLines();
    std::unique_ptr<SimProcess> process_; // null when the device did not start
    std::string pending_;
    std::vector<std::string> lines_;
    std::string endpoint_;
};

// What the virtual device wrote with --loader-flash-out: per block the 4-byte address and the
// 4-byte length (big-endian), then the bytes. Empty when there is no such file; a cut block ends it.
using SimFlash = std::map<uint32_t, std::vector<uint8_t>>;
SimFlash readSimFlash(const std::string &path);
