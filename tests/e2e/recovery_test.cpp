// -N and -U -t RECOVER of the real binary against the boot ROM simulators: the LPC17xx ROM on a
// pseudo-terminal, the i.MX RT ROM on a pseudo-terminal or as a HID device (hidapi double), whose
// jump brings the live loader up on the virtual USB bus (libusb double); the local update server
// answers the fingerprint and serves the images. Each run checks what the user sees, what the
// chip ends up holding and what the server was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BirdBuilder.h"
#include "NetnsTest.h"
#include "Runner.h"
#include "Serial_SDPLoader_unix.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "TextMatch.h"
#include "VirtualUsb.h"

namespace fs = std::filesystem;
using Bytes = BirdBuilder::Bytes;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
const char *const kSerialText = "40F5849A";
const uint32_t kChipId[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x0BADF00D};
const char *const kChipIdFlag = "1A2B3C4D,00C0FFEE,5EED0001,0BADF00D";
const char *const kChipIdText = "1A2B3C4D 00C0FFEE 5EED0001 0BADF00D";
constexpr uint32_t kFlashSize = 0x80000;

// The LPC image built for one chip: firmware blocks encoded with its identifier, the vector
// table first, a 10000-byte block, a block in the 32 KB sectors and a closing 4-byte block.
struct LpcImage {
    BirdBuilder builder;
    std::map<uint32_t, Bytes> plain{{0x0000, BirdBuilder::lpcVectors(BirdBuilder::pattern(512, 9))},
                                    {0x1000, BirdBuilder::pattern(10000, 2)},
                                    {0x10000, BirdBuilder::pattern(3000, 3)}};
};

LpcImage _lpcImage(uint64_t build, bool generic = false) {
    LpcImage image;
    image.builder.addInfo(build, "3.1.4", kSerial, "AxoHub 4");
    for (const auto &[address, bytes] : image.plain)
        image.builder.addEncodedFirmware(address, bytes, kChipId);
    image.builder.addFirmware(0x7FFF0, {0xDE, 0xC0, 0xAD, 0xDE}); // length 8: announced, never written
    if (generic)
        image.builder.addSerialOffsets(0x1040, 0);
    return image;
}

// What the flash holds after the image went in: the plain blocks on an erased chip.
Bytes _flashOf(const LpcImage &image) {
    Bytes flash(kFlashSize, 0xFF);
    for (const auto &[address, bytes] : image.plain)
        std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
    return flash;
}

// A live loader for RAM at 0x20000000 in two loader blocks, its vector table at 0x400 (where
// the ROM jumps without a start block) or at 0x800 named by a start block.
BirdBuilder _liveLoaderImage(uint64_t build, bool startBlock = false) {
    Bytes first = BirdBuilder::pattern(3000, 4);
    const uint8_t ivt[32] = {0xD1, 0x00, 0x20, 0x40, 0x01, 0x10, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0,
                             0x20, 0x04, 0x00, 0x20, 0x00, 0x04, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(ivt), std::end(ivt), first.begin() + (startBlock ? 0x800 : 0x400));
    BirdBuilder b;
    b.addInfo(build, "1.0.0", 0xDEADDEAD, "AxoHub 4")
        .addLoader(0x20000000, first)
        .addLoader(0x20010000, BirdBuilder::pattern(1500, 5));
    if (startBlock)
        b.addLoaderStart(0x20000800);
    return b;
}

// Whether `expected` appear in this order among the lines of text.
::testing::AssertionResult _inOrder(const std::string &text, const std::vector<std::string> &expected) {
    size_t at = 0;
    for (const auto &line : outputLines(text))
        if (at < expected.size() && line == expected[at])
            ++at;
    if (at == expected.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing or out of order: [" << expected[at] << "] in\n" << text;
}

std::vector<std::string> _recordLines(const std::string &path, const std::string &prefix) {
    std::vector<std::string> out;
    if (!fs::exists(path))
        return out;
    for (const auto &l : outputLines(readFile(path)))
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

class Recovery : public NetnsTest {
  protected:
    TempDir tmp;
    std::string home = tmp.file("home");
    std::string catalogue = tmp.file("catalogue");
    std::string requests = tmp.file("requests.txt");
    std::unique_ptr<SimProcess> server;
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};

    void SetUp() override {
        NetnsTest::SetUp();
        fs::create_directories(home);
        fs::create_directories(catalogue);
    }

    // The catalogue: the fingerprint that names the device, its build and the image.
    void serve(const std::string &fingerprint, const BirdBuilder *image, uint32_t serial = kSerial,
               uint64_t build = 77) {
        char serialText[9];
        std::snprintf(serialText, sizeof serialText, "%08X", serial);
        std::string text = "device " + std::string(serialText) + " recommend " + std::to_string(build) + "\n" +
                           "build " + serialText + " " + std::to_string(build) + " 3.1.4\n";
        if (!fingerprint.empty())
            text += "recovery " + fingerprint + " " + serialText + " " + std::to_string(build) + "\n";
        fs::create_directories(catalogue + "/" + serialText);
        if (image != nullptr) {
            ASSERT_TRUE(image->writeTo(catalogue + "/" + serialText + "/" + std::to_string(build) + ".bird"));
        }
        extra += text;
        writeFile(catalogue + "/catalogue.txt", extra);
    }
    void startServer() {
        server = std::make_unique<SimProcess>(SIM_SERVER_EXE,
                                              std::vector<std::string>{"--catalogue", catalogue, "--record", requests});
    }

    RunResult run(std::vector<std::string> words, std::vector<std::string> env = {}) {
        std::vector<std::string> all{"-u", server ? server->endpoint() : "http://127.0.0.1:1/cgi/u", "-i", home};
        all.insert(all.end(), words.begin(), words.end());
        RunOptions options;
        options.env = env;
        options.timeoutMs = 90000;
        RunResult r = runUpdater(all, options);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // Both doubles preloaded: the ROM's HID channel and the live loader's USB bus.
    std::vector<std::string> busEnvironment() const {
        std::vector<std::string> env = usb.environment();
        for (auto &e : env)
            if (e.rfind("LD_PRELOAD=", 0) == 0)
                e += std::string(":") + SIM_HID_DOUBLE;
        env.push_back("AXOLON_SIM_HID_BUS=" + tmp.path());
        return env;
    }

    std::string extra;
};

TEST_F(Recovery, FingerprintOfAnLpcChipInTheOrderReceived) {
    SimProcess rom(SIM_LPC_ISP_EXE, {"--id", kChipIdFlag});
    const RunResult r = run({"-N", "-s", rom.endpoint()});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_NE(r.stdoutText.find(std::string("\n[ ") + kChipIdText + " ]\n"), std::string::npos) << r.stdoutText;
}

TEST_F(Recovery, FingerprintOnAPortWhereNothingAnswers) {
    SimProcess rom(SIM_IMX_SDP_EXE, {"--pty", "--silent"});
    const RunResult r = run({"-N", "-s", rom.endpoint()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.stderrText, "Got no response from chip\n");
}

// -N names no device, so a live loader file given with -f has no serial number to go with it.
TEST_F(Recovery, FingerprintWithAFileButNoDevice) {
    SimProcess rom(SIM_IMX_SDP_EXE, {"--pty", "--record", tmp.file("rom.rec")});
    ASSERT_TRUE(_liveLoaderImage(5).writeTo(tmp.file("loader.bird")));
    const RunResult r = run({"-N", "-f", tmp.file("loader.bird"), "-s", rom.endpoint()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.stderrText.rfind("Add serial number or remove the bird filename to use a default recovery image.\n"
                                 "Got no response from chip\n",
                                 0),
              0u)
        << r.stderrText;
    EXPECT_TRUE(_recordLines(tmp.file("rom.rec"), "WRITE_FILE").empty());
}

TEST_F(Recovery, APortHeldByAnotherProgramIsNamed) {
    SimProcess rom(SIM_LPC_ISP_EXE, {"--id", kChipIdFlag});
    SerialPortHold holder; // another program on the line
    ASSERT_EQ(holder.lock(rom.endpoint().c_str()), aErrNone);
    holder.exclusive();
    const RunResult r = run({"-N", "-s", rom.endpoint()});
    EXPECT_EQ(r.exitStatus, 1);
    // The last line names the holder (this test) and what usually holds a port.
    EXPECT_EQ(r.stderrText, "Serial port " + rom.endpoint() +
                                " is in use by another program\nGot no response from chip\n" + rom.endpoint() +
                                " is held by another program (e2e_tests, pid " + std::to_string(getpid()) +
                                "): close it and try again; a modem manager, a braille display daemon or another "
                                "terminal program usually holds a serial port\n");
}

TEST_F(Recovery, LpcChipGetsItsOwnImageDecodedPieceByPieceWithSectorZeroLast) {
    const LpcImage image = _lpcImage(77);
    serve(kChipIdText, &image.builder);
    startServer();
    SimProcess rom(SIM_LPC_ISP_EXE,
                   {"--id", kChipIdFlag, "--flash-out", tmp.file("flash.bin"), "--record", tmp.file("rom.rec")});
    const RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint()});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_TRUE(_inOrder(r.stdoutText, {"Recovering firmware with build: 77", "Downloading firmware build 77",
                                        "Transferring firmware block 1 of 3, 512 bytes",
                                        "Transferring firmware block 2 of 3, 10000 bytes",
                                        "Transferring firmware block 3 of 3, 3000 bytes",
                                        "Transferred 3 blocks, 13512 total bytes", "Rebooting Device"}));
    EXPECT_TRUE(regexSearch(r.stdoutText, "\nUpdate time: [0-9]+\\.[0-9]{4} sec\n")) << r.stdoutText;
    const std::vector<std::string> fix = _recordLines(requests, "/");
    EXPECT_TRUE(std::any_of(fix.begin(), fix.end(), [](const std::string &t) {
        return t.find("fp=1A2B3C4D%2000C0FFEE%205EED0001%200BADF00D&op=fix&") != std::string::npos;
    })) << readFile(requests);

    rom.stop();
    EXPECT_TRUE(readFileBytes(tmp.file("flash.bin")) == _flashOf(image)) << "the flash is not the decoded image";
    const std::string rec = tmp.file("rom.rec");
    // The 10000-byte block: pieces of 4096, 4096 and 1808 staged at 0x10001000.
    const std::vector<std::string> writes = _recordLines(rec, "CMD W 268439552 ");
    const std::vector<std::string> expectedWrites = {"CMD W 268439552 4096 = 0", "CMD W 268439552 4096 = 0",
                                                     "CMD W 268439552 1808 = 0", "CMD W 268439552 3000 = 0",
                                                     "CMD W 268439552 512 = 0"};
    EXPECT_EQ(writes, expectedWrites);
    const std::vector<std::string> copies = _recordLines(rec, "CMD C ");
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies.back(), "CMD C 0 268439552 512 = 0") << "sector 0 goes in last";
    EXPECT_EQ(
        std::count_if(copies.begin(), copies.end(), [](const std::string &c) { return c.rfind("CMD C 0 ", 0) == 0; }),
        1);
    EXPECT_EQ(_recordLines(rec, "GO "), std::vector<std::string>{"GO 0 T valid"});
    EXPECT_EQ(_recordLines(rec, "CMD E "), std::vector<std::string>{"CMD E 0 29 = 0"});
}

// A chip left synchronised by an earlier run, with its echo on (after -N) or off (after a
// recovery cut short), answers the next run without a reset of the board.
TEST_F(Recovery, RunsAgainOnAChipAnEarlierRunLeftSynchronised) {
    const LpcImage image = _lpcImage(77);
    serve(kChipIdText, &image.builder);
    startServer();
    SimProcess rom(SIM_LPC_ISP_EXE, {"--id", kChipIdFlag, "--flash-out", tmp.file("flash.bin"), "--record",
                                     tmp.file("rom.rec"), "--refuse", "C:2:9"});
    for (int i = 0; i < 2; ++i) {
        const RunResult n = run({"-N", "-s", rom.endpoint()});
        ASSERT_EQ(n.exitStatus, 0) << n.stderrText;
        EXPECT_NE(n.stdoutText.find(std::string("[ ") + kChipIdText + " ]"), std::string::npos) << n.stdoutText;
    }
    EXPECT_EQ(run({"-U", "-t", "RECOVER", "-s", rom.endpoint()}).exitStatus, 1) << "the refused copy";
    const RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint()});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    rom.stop();
    EXPECT_TRUE(readFileBytes(tmp.file("flash.bin")) == _flashOf(image));
    EXPECT_EQ(_recordLines(tmp.file("rom.rec"), "SYNC ").size(), 1u) << "one handshake for all runs";
}

struct Refusal {
    const char *name;
    std::vector<std::string> romFlags;
    bool generic = false;
    bool knownFingerprint = true;
    const char *error = nullptr; // the message the user sees, where there is one
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class LpcRecoveryFails : public Recovery, public ::testing::WithParamInterface<Refusal> {};

// Each failure ends with status 1 and a chip that was not started, whose sector 0 is still
// erased, so its ROM enters the boot loader again at reset; a second run then succeeds.
TEST_P(LpcRecoveryFails, LeavesTheChipInItsBootLoaderAndASecondRunSucceeds) {
    const Refusal &c = GetParam();
    const LpcImage image = _lpcImage(77, c.generic);
    serve(c.knownFingerprint ? kChipIdText : "", &image.builder);
    startServer();
    std::vector<std::string> flags{"--id",     kChipIdFlag,        "--flash-out", tmp.file("flash.bin"),
                                   "--record", tmp.file("rom.rec")};
    flags.insert(flags.end(), c.romFlags.begin(), c.romFlags.end());
    SimProcess rom(SIM_LPC_ISP_EXE, flags);
    const RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint()});
    EXPECT_EQ(r.exitStatus, 1) << r.stdoutText;
    if (c.error != nullptr) {
        EXPECT_EQ(r.stderrText, std::string(c.error) + "\n");
    }
    EXPECT_TRUE(_recordLines(tmp.file("rom.rec"), "GO ").empty()) << "the chip was started";

    kill(rom.pid(), SIGUSR1); // the board's reset: it writes its flash out
    bool reset = false;
    for (int i = 0; i < 200 && !reset; ++i) {
        reset = !_recordLines(tmp.file("rom.rec"), "RESET").empty();
        if (!reset)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reset);
    EXPECT_EQ(_recordLines(tmp.file("rom.rec"), "RESET"), std::vector<std::string>{"RESET boot-loader"});
    const Bytes flash = readFileBytes(tmp.file("flash.bin"));
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x1000, [](uint8_t b) { return b == 0xFF; }))
        << "sector 0 holds something";

    if (c.generic || !c.knownFingerprint)
        return; // nothing about the chip was wrong
    const RunResult again = run({"-U", "-t", "RECOVER", "-s", rom.endpoint()});
    ASSERT_EQ(again.exitStatus, 0) << again.stdoutText << again.stderrText;
    rom.stop();
    EXPECT_TRUE(readFileBytes(tmp.file("flash.bin")) == _flashOf(image));
}

INSTANTIATE_TEST_SUITE_P(
    , LpcRecoveryFails,
    ::testing::Values(
        Refusal{"GenericImage", {}, true, true, "Updater does not support offline recovery"},
        Refusal{"UnknownFingerprint", {}, false, false, "Failed to retrieve recovery information from Tervane server"},
        Refusal{"ThreeResendsInOneWrite", {"--resend", "2:3"}}, Refusal{"RefusedUnlock", {"--refuse", "U:1:15"}},
        Refusal{"RefusedErase", {"--refuse", "E:1:9"}}, Refusal{"RefusedCopy", {"--refuse", "C:3:9"}},
        Refusal{"SilencedPort", {"--silent-after", "8"}}),
    [](const auto &p) { return std::string(p.param.name); });

// The i.MX chip: the ROM takes the live loader (the default recovery image, served under
// 0xDEADDEAD), starts it, and the loader on USB gives the identifier words low first. Over the
// UART the ROM's answers may also reach the updater late, as from a loaded host or a USB serial
// adapter: the run still gets its loader in and started, or fails with its message within its
// bound, and never takes one answer for another.
struct ImxChannel {
    const char *name;
    bool hid;
    bool startBlock = false;
    std::vector<std::string> romFlags = {};
    int exitStatus = 0;
    std::chrono::seconds bound = std::chrono::seconds(40);
};
void PrintTo(const ImxChannel &c, std::ostream *os) { *os << c.name; }
class ImxFingerprint : public Recovery, public ::testing::WithParamInterface<ImxChannel> {};

TEST_P(ImxFingerprint, LiveLoaderGoesInAndShowsTheIdentifierWords) {
    const BirdBuilder loader = _liveLoaderImage(5, GetParam().startBlock);
    serve("", &loader, 0xDEADDEAD, 5);
    startServer();
    std::vector<std::string> flags{"--record",     tmp.file("rom.rec"), "--sim-device",
                                   SIM_DEVICE_EXE, "--usb-bus",         usb.dir()};
    if (GetParam().hid) {
        flags.insert(flags.begin(), {"--hid", tmp.file("rom.sock")});
    } else {
        flags.insert(flags.begin(), {"--pty", "--baud", "115200"});
    }
    flags.insert(flags.end(), GetParam().romFlags.begin(), GetParam().romFlags.end());
    SimProcess rom(SIM_IMX_SDP_EXE, flags);
    const auto began = std::chrono::steady_clock::now();
    const RunResult r = run({"-N", "-s", GetParam().hid ? "USB" : rom.endpoint()}, busEnvironment());
    EXPECT_LT(std::chrono::steady_clock::now() - began, GetParam().bound);
    ASSERT_EQ(r.exitStatus, GetParam().exitStatus) << r.stdoutText << r.stderrText;
    std::vector<std::string> rom_lines;
    for (const char *prefix : {"WRITE_FILE 2", "JUMP"})
        for (const auto &l : _recordLines(tmp.file("rom.rec"), prefix))
            rom_lines.push_back(l);
    if (GetParam().exitStatus != 0) {
        EXPECT_EQ(r.stderrText, "Got no response from chip\n");
        EXPECT_TRUE(rom_lines.empty()) << "nothing is written into a ROM that never answered in time";
        return;
    }
    char expected[64];
    const uint32_t base = 0xDEADDEADu ^ 0xC0DE0000u; // the virtual loader's words: base + index
    std::snprintf(expected, sizeof expected, "\n[ %08X %08X %08X %08X ]\n", base + 3, base + 2, base + 1, base);
    EXPECT_NE(r.stdoutText.find(expected), std::string::npos) << r.stdoutText;
    const std::vector<std::string> expectedRom = {"WRITE_FILE 20000000 3000", "WRITE_FILE 20010000 1500",
                                                  GetParam().startBlock ? "JUMP 20000800 entry 20001001"
                                                                        : "JUMP 20000400 entry 20001001"};
    EXPECT_EQ(rom_lines, expectedRom);
}

INSTANTIATE_TEST_SUITE_P(
    , ImxFingerprint,
    ::testing::Values(ImxChannel{"Hid", true}, ImxChannel{"Uart", false}, ImxChannel{"HidWithStartBlock", true, true},
                      // Every probe's answer and the first file's completion come late; the
                      // answers owed to the probes arrive during and after the first file.
                      ImxChannel{"UartProbesAndCompletionLate", false, false, {"--late-answers", "4:300"}},
                      // The second file's completion word comes half a second after the file.
                      ImxChannel{"UartLastCompletionLate", false, false, {"--late-answer", "4:500"}},
                      // The ROM reads nothing for half a second after the last file: the jump
                      // waits in the line while the updater closes the port.
                      ImxChannel{"UartJumpReadLate", false, false, {"--pause-after-write", "2:500"}},
                      // Later than all five probes: a clean failure, nothing written.
                      ImxChannel{"UartProbeAnswersLaterThanEveryProbe",
                                 false,
                                 false,
                                 {"--late-answers", "10:900"},
                                 1,
                                 std::chrono::seconds(20)}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Recovery, ImxChipGetsItsFirmwareThroughTheLiveLoader) {
    const BirdBuilder loader = _liveLoaderImage(5);
    serve("", &loader, 0xDEADDEAD, 5);
    const uint32_t base = 0xDEADDEADu ^ 0xC0DE0000u;
    char fingerprint[48];
    std::snprintf(fingerprint, sizeof fingerprint, "%08X %08X %08X %08X", base + 3, base + 2, base + 1, base);
    BirdBuilder image;
    const Bytes a = BirdBuilder::pattern(5000, 6), b = BirdBuilder::pattern(700, 7);
    image.addInfo(88, "3.2.0", kSerial, "AxoHub 4")
        .addLoader(0x20000000, BirdBuilder::pattern(64, 8))
        .addFirmware(0x60002000, a)
        .addFirmware(0x60010000, b);
    serve(fingerprint, &image, kSerial, 88);
    startServer();
    SimProcess rom(SIM_IMX_SDP_EXE, {"--hid", tmp.file("rom.sock"), "--record", tmp.file("rom.rec"), "--sim-device",
                                     SIM_DEVICE_EXE, "--usb-bus", usb.dir(), "--loader-arg", "--loader-flash-out",
                                     "--loader-arg", tmp.file("flash.bin")});
    const RunResult r = run({"-U", "-t", "RECOVER", "-s", "USB"}, busEnvironment());
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_TRUE(_inOrder(r.stdoutText,
                         {"Recovering firmware with build: 88", "Transferring firmware block 1 of 2, 5004 bytes",
                          "Transferring firmware block 2 of 2, 704 bytes", "Transferred 2 blocks, 5708 total bytes"}));
    // The loader's flash file: per block the address and length (big-endian), then the bytes.
    Bytes expected;
    for (const auto &[address, bytes] : std::map<uint32_t, Bytes>{{0x60002000, a}, {0x60010000, b}}) {
        for (uint32_t v : {address, static_cast<uint32_t>(bytes.size())})
            for (int shift = 24; shift >= 0; shift -= 8)
                expected.push_back(static_cast<uint8_t>(v >> shift));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    bool written = false;
    for (int i = 0; i < 300 && !written; ++i) { // the loader writes it as it reboots
        written = readFileBytes(tmp.file("flash.bin")) == expected;
        if (!written)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written) << "the live loader does not hold the device's image";
}

} // namespace
