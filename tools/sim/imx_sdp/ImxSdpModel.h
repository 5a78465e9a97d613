#pragma once
// The i.MX RT ROM's serial download side, as a state machine with no I/O: 16-byte commands
// (big-endian fields) and file data in; HAB mode words, status words and read data out. It
// writes both framings itself: a UART carries the bare bytes (and answers the association
// bytes 23 45 45 23), HID carries report 1 (command), 2 (data) out and 3 (HAB mode, 4 bytes)
// and 4 (64 bytes) in.
//
// Commands: error status (0x0505), write file (0x0404), jump (0x0B0B: to an image vector table
// in RAM), read register (0x0101), write register (0x0202), DCD write (0x0A0A) and skip DCD
// header (0x0C0C).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simimx {

constexpr uint32_t kHabOpen = 0x56787856;
constexpr uint32_t kComplete = 0x88888888;
constexpr uint32_t kWriteDone = 0x128A8A12;
constexpr uint32_t kSkipDcdDone = 0x900DD009;
constexpr uint32_t kStatusOk = 0xF0F0F0F0;
constexpr uint32_t kStatusBadAddress = 0x33333333; // what the model answers for RAM it lacks
constexpr uint32_t kStatusBadJump = 0x8D8D8D8D;    // no image vector table at the jump address
constexpr uint8_t kIvtTag = 0xD1;

struct ImxFaults {
    int ignoreProbes = 0;    // the first N error-status commands get no answer
    bool silent = false;     // never answers anything
    bool noComplete = false; // a write file ends with an error status instead of the word
    int talkDuringWrite = 0; // during the Nth write file, a status word after its first data
};

// One piece of an answer, framed by the transport.
struct Answer {
    enum Kind { Hab, Status, Data } kind;
    std::vector<uint8_t> bytes;
};

struct Jump {
    uint32_t ivtAddress;
    uint32_t entry;
};

class ImxSdpModel {
  public:
    explicit ImxSdpModel(ImxFaults faults = {});

    // UART: bytes in (at nowMs), bytes out. Bytes of a command left incomplete for more than
    // 50 ms are dropped when the next ones come, so a stray byte cannot shift every command after it.
    std::vector<uint8_t> uart(const uint8_t *bytes, size_t n, uint64_t nowMs = 0);
    // HID: one output report (id first); the input reports in answer.
    std::vector<std::vector<uint8_t>> hid(const uint8_t *report, size_t n);

    // The jump that started the loader, once.
    std::optional<Jump> takeJump();
    bool jumped() const { return jumped_; }
    // RAM contents (zero where nothing was written); empty outside the RAM.
    std::vector<uint8_t> memory(uint32_t address, uint32_t count) const;
    // "WRITE_FILE 20000000 2500 ok", "JUMP 20000400 entry 20002001"...
    std::vector<std::string> takeEvents();

  private:
    void command(const uint8_t *c, std::vector<Answer> &out);
    void data(const uint8_t *bytes, size_t n, std::vector<Answer> &out);
    uint8_t *ram(uint32_t address, uint32_t count);
    const uint8_t *ram(uint32_t address, uint32_t count) const;
    static void word(std::vector<Answer> &out, Answer::Kind kind, uint32_t value);

    ImxFaults faults_;
    std::vector<uint8_t> uartBuffer_;
    uint64_t lastByteMs_ = 0;
    enum class State { Command, FileData, DcdData } state_ = State::Command;
    uint32_t address_ = 0;
    uint32_t count_ = 0;
    uint32_t received_ = 0;
    bool fileOk_ = true;
    uint32_t status_ = kStatusOk;
    int probes_ = 0;
    int writes_ = 0;
    bool talked_ = false;
    bool jumped_ = false;
    std::optional<Jump> jump_;
    std::vector<uint8_t> dtcm_;  // 0x20000000
    std::vector<uint8_t> ocram_; // 0x20200000
    std::vector<std::string> events_;
};

} // namespace simimx
