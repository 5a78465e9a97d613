#pragma once
// The simulators' side of a pseudo-terminal, optionally paced like a UART: at `baud` with 10
// bits a character, bytes reach the model no faster than the line carries them and the answers
// go out no faster either, each direction on its own clock. Baud 0: no pacing.
#include <cstdint>
#include <functional>
#include <string>

namespace simline {

class PacedLine {
  public:
    // Opens the pseudo-terminal pair (raw); false on failure. The path is the host's end.
    bool open(uint32_t baud);
    const std::string &path() const { return path_; }

    // Serves until `stop` says so: bytes from the host go to `model`, whose answer is sent back.
    // `idle` runs about every 50 ms and whenever something was handled.
    void serve(const std::function<std::string(const uint8_t *, size_t)> &model, const std::function<bool()> &stop,
               const std::function<void()> &idle);

    // Stop reading the host's bytes (a ROM that hangs): its writes fill the line and stall.
    void stopReading(bool stop) { stopReading_ = stop; }
    // The port starts afresh, as a board's on-board USB serial bridge does at the board's
    // reset: what either side sent and the other has not read is dropped, and a host's
    // exclusive mode (TIOCEXCL) that outlived the host ends (our own open side keeps the
    // terminal alive, where a real port is released at its host's last close).
    void restartPort() { restart_ = true; }
    // Called from the model: the answer it is about to return reaches the host `ms` late, as
    // a loaded host or a USB serial adapter may deliver it. What follows it waits behind it.
    void holdAnswer(uint32_t ms) { holdMs_ = ms; }
    // The host's bytes stay on the line unread for `ms` (a ROM busy with what came before).
    void pauseReading(uint32_t ms);

  private:
    int master_ = -1;
    int slave_ = -1; // kept open, so the host closing its end does not hang the line up
    std::string path_;
    uint64_t charNs_ = 0;
    bool stopReading_ = false;
    bool restart_ = false;
    uint32_t holdMs_ = 0;
    uint64_t pausedUntilNs_ = 0;
};

// Which answers a simulator sends late: the first `first` of them, or the `nth` (from 1).
struct LatePlan {
    int first = 0;
    int nth = 0;
    uint32_t ms = 0;
    // The delay for answer number `n` (from 1); 0 for an answer on time.
    uint32_t delayFor(int n) const { return (n <= first || n == nth) ? ms : 0; }
    // "N:MS"; false when the text is not that.
    static bool parse(const char *text, int &n, uint32_t &ms);
};

} // namespace simline
