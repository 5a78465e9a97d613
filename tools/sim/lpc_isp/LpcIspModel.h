#pragma once
// The LPC17xx ROM boot loader's in-system programming side, as a state machine: bytes from
// the host in, bytes to the host out, no I/O. It writes its side of the exchange itself (status
// lines, UU lines, checksums), so a misreading in the host cannot hide on both sides.
//
// Autobaud ("?", "Synchronized", the crystal), echo (on from reset, A 0/1), U unlock, B, P, E,
// W (UU lines into RAM with a checksum every 20 lines), R, C (RAM to flash), G, N (serial number
// words), J (part id), K (boot code version), M (compare). The flash has the LPC17xx map (16
// sectors of 4 KB, then 14 of 32 KB, 512 KB in all) and refuses erases and copies to sectors
// that were not prepared, and copies onto flash that is not blank.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simlpc {

// The ROM's return codes that the model answers.
enum IspCode : int {
    kSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kSectorNotBlank = 8,
    kSectorNotPrepared = 9,
    kCompareError = 10,
    kBusy = 11,
    kParamError = 12,
    kAddrError = 13,
    kAddrNotMapped = 14,
    kCmdLocked = 15,
    kInvalidCode = 16,
    kInvalidBaudRate = 17,
    kInvalidStopBit = 18,
};

constexpr uint32_t kFlashSize = 0x80000;
constexpr uint32_t kSectorCount = 30;
constexpr uint32_t kPartIdLpc1768 = 0x26013F37;

struct Refusal {
    int nth = 0; // the nth command with this letter, counting from 1; 0: every one
    int code = kBusy;
};

struct LpcFaults {
    std::map<char, Refusal> refuse; // by command letter
    int resendAt = 0;               // the Nth checksum of W data (from 1) is answered RESEND ...
    int resendTimes = 1;            // ... and so are this many in a row from there
    int silentAfterCommands = 0;    // the ROM stops answering after this many commands; 0: never
    int silentAfterLines = 0;       // ... or after this many UU data lines of W
};

struct LpcOptions {
    uint32_t serialWords[4] = {0x1A2B3C4D, 0x11111111, 0x22222222, 0x33333333}; // answered to N
    uint32_t partId = kPartIdLpc1768;
    uint32_t bootMajor = 4, bootMinor = 1;
    LpcFaults faults;
};

struct Sector {
    uint32_t start;
    uint32_t size;
};

class LpcIspModel {
  public:
    explicit LpcIspModel(LpcOptions options = {});

    // Bytes from the host; returns what the ROM sends in answer (echo included).
    std::string receive(const uint8_t *bytes, size_t n);
    std::string receive(const std::string &text) {
        return receive(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }

    // A reset of the chip: it starts the user code when sector 0 holds a valid vector table
    // (the first eight words add up to 0), else its ROM enters the boot loader again.
    void reset();

    std::vector<uint8_t> &flash() { return flash_; }
    const std::vector<uint8_t> &flash() const { return flash_; }
    bool running() const { return phase_ == Phase::Running; }
    bool echo() const { return echo_; }
    // Commands taken since the simulator started (every letter, across resets).
    int commandCount() const { return commands_; }
    uint32_t crystalKhz() const { return crystal_; }
    // "CMD W 268439552 4096 = 0", "CHECKSUM 1234 OK", "GO 0 T", "RESET user-code"...
    std::vector<std::string> takeEvents();

    static const Sector kSectors[kSectorCount];
    static int sectorOf(uint32_t address); // -1 outside the flash
    static bool validVectors(const std::vector<uint8_t> &flash);
    // The host's UU line coding, written here on its own.
    static std::string uuLine(const uint8_t *data, size_t n);
    static bool uuDecode(const std::string &line, std::vector<uint8_t> &out);

  private:
    enum class Phase { AwaitSync, AwaitSyncLine, AwaitCrystal, Command, WriteData, ReadData, Running, Deaf };

    void byte(uint8_t c, std::string &out);
    void command(const std::string &line, std::string &out);
    void writeDataLine(const std::string &line, std::string &out);
    void readAnswer(const std::string &line, std::string &out);
    void sendReadBlock(std::string &out);
    int run(char letter, const std::vector<std::string> &args, std::string &out);
    uint8_t *ram(uint32_t address, uint32_t count);
    bool inFlash(uint32_t address, uint32_t count) const;

    LpcOptions options_;
    Phase phase_ = Phase::AwaitSync;
    bool echo_ = true;
    bool unlocked_ = false;
    bool prepared_[kSectorCount] = {};
    uint32_t crystal_ = 0;
    std::string line_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ramLocal_; // 0x10000000, 32 KB
    std::vector<uint8_t> ramAhb_;   // 0x2007C000, 32 KB
    std::map<char, int> seen_;      // commands by letter
    int commands_ = 0;
    int dataLines_ = 0;
    int checksums_ = 0;
    // W and R in progress.
    uint32_t dataAddress_ = 0;
    uint32_t dataCount_ = 0;
    uint32_t accepted_ = 0;
    std::vector<uint8_t> pending_;
    int blockLines_ = 0;
    bool expectChecksum_ = false;
    uint32_t readBlockEnd_ = 0;
    std::vector<std::string> events_;
};

} // namespace simlpc
