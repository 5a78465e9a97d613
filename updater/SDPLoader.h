#pragma once
// The host side of the i.MX ROM's serial download exchanges: a loader image is written into
// RAM and started. The bytes travel through an SDPLoader_Interface (HID reports or a UART).
// Results are the small status codes below, not aErr codes. Logged under DEBUG_iMXSerial.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

using SDPBytes = std::vector<uint8_t>;

// A response word at p: little-endian, unlike the big-endian fields of the commands.
inline uint32_t sdpResponseWord(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One way to reach the ROM.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the channel.
    virtual bool init() = 0;
    // One packet as SDPLoader builds it: the first byte is the HID report id.
    virtual ssize_t writeData(const SDPBytes &packet) = 0;
    // Appends what arrives within timeoutMs; the count appended.
    virtual ssize_t readData(SDPBytes &out, unsigned timeoutMs) = 0;
    // ORs the little-endian response word that follows the HAB mode word into value.
    virtual bool getDataFromBuffer(const SDPBytes &in, unsigned offset, uint32_t &value) = 0;
    // Takes the whole responses out of `in` (what reads collected, maybe over several calls)
    // and returns their response words in order. A response not yet whole stays in `in` for
    // the bytes still to come; bytes that belong to no response are dropped and counted in
    // `stray`. This default suits a channel whose reads each hold one response at most.
    virtual std::vector<uint32_t> takeResponses(SDPBytes &in, size_t &stray);
};

class SDPLoader {
  public:
    enum Status : int {
        SDP_OK = 0,
        SDP_NO_TRANSPORT = 1,
        SDP_NO_ANSWER = 2,        // the ROM does not answer the status command
        SDP_DATA_IN_TRANSFER = 3, // the ROM sent something in the middle of a file transfer
        SDP_NOT_COMPLETE = 4,     // no completion word after the file
        SDP_OPEN_FAILED = 6,
    };

    static constexpr uint16_t CMD_ERROR_STATUS = 0x0505;
    static constexpr uint16_t CMD_WRITE_FILE = 0x0404;
    static constexpr uint16_t CMD_JUMP_ADDRESS = 0x0B0B;
    static constexpr uint32_t COMPLETE_WORD = 0x88888888;
    static constexpr size_t DATA_REPORT_BYTES = 1024;
    // The HAB mode words a ROM starts each response with (open and closed).
    static constexpr uint32_t HAB_OPEN = 0x56787856;
    static constexpr uint32_t HAB_CLOSED = 0x12343412;
    // How long a status probe waits for its answer, five probes in all.
    static constexpr unsigned PROBE_WAIT_MS = 100;
    static constexpr int PROBES = 5;
    // How long the completion word may take after the file has crossed the line. The wait
    // ends as soon as the word is in, so only a transfer that failed pays for its length; a
    // loaded host delivers a serial answer hundreds of milliseconds late.
    static constexpr unsigned COMPLETE_WAIT_MS = 1000;

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader &) = delete;
    SDPLoader &operator=(const SDPLoader &) = delete;

    // Takes ownership; refuses a null transport or a second one (the first stays).
    bool setLoader(SDPLoader_Interface *transport);
    int init();
    // Writes the image to loadAddress: status probe, write-file command, data reports of
    // up to 1024 bytes, completion word.
    int writeLoader(const SDPBytes &image, uint32_t loadAddress);
    // Sends the jump command; what comes back within 100 ms is read and dropped.
    void startLoader(uint32_t entryAddress);

    // The packets as they go out (report id first), for the tests' golden bytes.
    static SDPBytes _createStatusPacket();
    static SDPBytes _createWriteFilePacket(uint32_t address, uint32_t size);
    static SDPBytes _createJumpPacket(uint32_t address);

  private:
    bool _isConnectionAlive();
    static SDPBytes _fillCommand(uint16_t type, uint32_t address, uint8_t format, uint32_t count, uint32_t data);
    // Reads what is there now or arrives within waitMs (logged as `what`) and returns the
    // whole responses that completes; `heard` says whether anything came at all.
    std::vector<uint32_t> _take(unsigned waitMs, const char *what, size_t &stray, bool &heard);
    // As _take, less the late answers to earlier status probes, which are dropped.
    std::vector<uint32_t> _responses(unsigned waitMs, size_t &stray, bool &heard);
    // This many of the probes still owed an answer got one.
    void _answered(size_t answers);
    // Drops whatever came in before a command: it answers something earlier.
    void _discardStale();
    void _send(const char *what, const SDPBytes &packet);
    static void _printBuffer(const char *what, const SDPBytes &bytes);

    SDPLoader_Interface *transport = nullptr;
    SDPBytes pending;         // the start of a response still arriving
    int unansweredProbes = 0; // status probes whose answers may still come
};
