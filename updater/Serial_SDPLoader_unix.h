#pragma once
// The serial download exchanges over a UART (termios), and the exclusive hold on a serial
// port that both recovery transports take: a recovery must not share its line with another
// program, whose bytes would interleave with the transfer.
#include "SDPLoader.h"
#include "aError.h"

#include <cstdint>
#include <memory>
#include <string>

// Holds a serial port for this process: an advisory lock on the port (which root is also
// bound by, unlike the terminal's exclusive mode) and then the terminal's exclusive mode,
// so other openers are turned away. Released by release() or the destructor.
class SerialPortHold {
  public:
    SerialPortHold() = default;
    ~SerialPortHold() { release(); }
    SerialPortHold(const SerialPortHold &) = delete;
    SerialPortHold &operator=(const SerialPortHold &) = delete;

    // Takes the advisory lock. aErrBusy when another process holds the port (its lock or its
    // exclusive mode), aErrNotFound, aErrPermission, aErrIO as the open fails.
    aErr lock(const char *path);
    // Puts the terminal into exclusive mode; after the caller's own descriptors are open.
    void exclusive();
    void release();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool exclusive_ = false;
};

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // Line rate of the ROM's UART.
    static constexpr unsigned BAUD = 115200;
    // A port that accepts no byte for this long fails the write.
    static constexpr unsigned WRITE_STALL_MS = 2000;

    // portName is borrowed and must outlive the object.
    explicit Serial_SDPLoader(const char *portName);
    ~Serial_SDPLoader() override;

    // Opens the port exclusively at 115200 8N1, raw; false when it cannot be opened, is no
    // terminal or is held by another program (logged, with the port's name).
    bool init() override;
    // The packet without its report id. The count written, or -1 when the port took nothing
    // for WRITE_STALL_MS.
    ssize_t writeData(const SDPBytes &packet) override;
    // What arrives within timeoutMs after the bytes written so far can have crossed the line;
    // returns early once a whole response (8 bytes) is in and the line is quiet.
    ssize_t readData(SDPBytes &out, unsigned timeoutMs) override;
    bool getDataFromBuffer(const SDPBytes &in, unsigned offset, uint32_t &value) override;
    // A response is a HAB mode word and the word after it. Found wherever it starts, so a
    // partial answer dropped with stale input cannot shift every response after it.
    std::vector<uint32_t> takeResponses(SDPBytes &in, size_t &stray) override;

    // How long closing waits for the bytes still queued to leave (the jump among them).
    static constexpr unsigned DRAIN_MS = 1000;

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> d;
};
