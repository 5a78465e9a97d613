// The loader protocol's host side against the virtual device on a loopback TCP port: each
// exchange as the device saw it, the byte-sum check, every fault switch of the device's loader
// and what the entity makes of it, the resend bound, reconnection after LOAD and the reboot wait.
#include "UpdaterEntity.h"

#include "BirdBuilder.h"
#include "LogCapture.h"
#include "Module.h"
#include "SimDeviceProcess.h"
#include "SystemClass.h"
#include "TempDir.h"
#include "aDefs.h"
#include "aLinkManagerInternal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using Tervane::Axolon::LumenConfig;
using Tervane::Axolon::Module;
using Tervane::Axolon::SystemClass;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// The two forms must name the same serial. The text goes to the device's --serial flag and appears
// in its "LEFT" lines; the number goes into the link spec.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char *kSerialText = "40F5849A";
// Log lines print this address as decimal then hex: "536870912 [20000000]".
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFirmwareAddress = 0x1000;

// Deterministic bytes seed + 13·i, kept to 8 bits (seed 1 gives 1, 14, 27, …), so sums and flash
// contents can be predicted.
Bytes _pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// A BIRD block's data: the 4-byte big-endian load address, then the payload.
Bytes _block(uint32_t address, const Bytes &payload) {
    // For example, address 0x1000 gives the bytes 00 00 10 00 before the payload.
    Bytes b{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Eight uppercase hex digits, as the device prints sums and addresses; 12 bytes hold the eight
// digits and the terminator.
std::string _hex32(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// The 0u start value makes the running total an unsigned 32-bit sum, not a byte or an int,
// matching the value in "LOADER SUM".
uint32_t _sum(const Bytes &b) { return std::accumulate(b.begin(), b.end(), 0u); }

// Records display calls as text in order, so tests can compare whole sequences; progress fractions
// are kept apart in fractions.
class ProgressDisplay : public UpdaterDisplayInterface {
  public:
    // Each entry is the text form of one display call.
    std::vector<std::string> calls; // "progress on", "fraction 0.5", "spinner on Verifying Update"
    std::vector<double> fractions;
    void display_progress(bool show) override { calls.push_back(show ? "progress on" : "progress off"); }
    void update_progress(double fraction, const char *) override { fractions.push_back(fraction); }
    void update_spinner(bool running, const char *label) override {
        calls.push_back(std::string(running ? "spinner on " : "spinner off ") + label);
    }
    void info_message(const char *) override {}
    void error_message(const char *) override {}
    // Counts exact matches, used to count reboot-wait passes by their spinner-on text.
    size_t count(const std::string &call) const {
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

// One virtual device with its loader on a loopback port, a module connected to it and the
// entity bound to the module.
struct Loader {
    // Starts the device process first, then sets the module's config with both flags false before
    // any connection is made.
    explicit Loader(std::vector<std::string> extra) : sim(SIM_DEVICE_EXE, args(std::move(extra))), module(2, true, 0) {
        LumenConfig off;
        off.enabled = false;
        off.fallback = false;
        module.setConfig(off);
    }
    // The serial and address go in front, so each test's own flags come after them.
    static std::vector<std::string> args(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--serial", kSerialText, "--address", "4"});
        return extra;
    }
    // A TCP link to the loopback address on the device's port, matched by serial; htonl puts the
    // address in network byte order.
    linkSpec spec() const {
        linkSpec s{};
        s.type = TCPIP;
        s.serialNumber = kSerial;
        s.ipAddress = htonl(INADDR_LOOPBACK);
        s.ipPort = sim.port();
        return s;
    }
    // The entity is bound before the link is made. This fails if the device process never became
    // ready or the module could not connect.
    bool connect(bool throughRouter = false) {
        entity.init(&module, 0, true, throughRouter);
        return sim.ready() && module.connectFromSpec(spec()) == aErrNone;
    }
    // Every record the device printed for what came before: a build query is answered after
    // all that was sent earlier, and its record line follows theirs.
    std::vector<std::string> settledLines() {
        // Counts the marker lines, then sends a build query and waits up to 5 s for one more.
        // Every record for earlier traffic is then in the output before the lines are read. If the
        // module is down or the query fails, it reads the lines as they stand.
        const std::string marker = "REC PACKET 04 02 49 FF";
        const size_t seen = sim.count(marker);
        uint32_t build = 0;
        if (module.isConnected() && module.getBuild(&build) == aErrNone)
            sim.waitForLine(marker, 5s, seen + 1);
        return sim.lines();
    }
    // Keeps loader records with the "REC " prefix removed, for example "LOADER SUM 60 …".
    std::vector<std::string> loaderEvents() {
        std::vector<std::string> events;
        for (const std::string &line : settledLines())
            if (line.rfind("REC LOADER ", 0) == 0)
                events.push_back(line.substr(4));
        return events;
    }
    // The block-data sizes of the DATA packets the device received, in order.
    std::vector<int> dataSizes() {
        // Reads "REC PACKET address length command sub" lines in hex and keeps DATA packets only.
        // Two is taken off each length, so a 60-byte loader shows as 26, 26, 8.
        std::vector<int> sizes;
        for (const std::string &line : settledLines()) {
            unsigned address = 0, length = 0, command = 0, sub = 0;
            if (std::sscanf(line.c_str(), "REC PACKET %x %x %x %x", &address, &length, &command, &sub) == 4 &&
                command == cmdUPGRADE && sub == val_UPGRADE_DATA)
                sizes.push_back(static_cast<int>(length) - 2);
        }
        return sizes;
    }
    // The loader stage for one block: PREPARE and the block transfer.
    aErr sendLoaderBlock(const Bytes &block) {
        uint16_t size = 0;
        aErr err = entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, size);
        return err != aErrNone ? err : entity.LoaderTransfer(block.data(), static_cast<uint32_t>(block.size()));
    }
    // The block size from PREPARE decides the WRITE size. With 512, a 1000-byte payload goes as
    // WRITE 512 then WRITE 488.
    aErr sendFirmwareBlock(const Bytes &block) {
        uint16_t size = 0;
        aErr err = entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, size);
        return err != aErrNone
                   ? err
                   : entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), size, display);
    }

    // Declared first, so the device process is started before the module and entity that talk to
    // it.
    SimDeviceProcess sim;
    Module module;
    UpdaterEntity entity;
    ProgressDisplay display;
};

// Returns the file's bytes unchanged, for comparison with what the device wrote to flash.
Bytes _read_bytes(const std::string &path) {
    const std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

bool _contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

// Argument and binding checks come before any sending. An unbound entity gives aErrResource, and
// bad arguments give aErrParam and leave size and the display alone.
TEST(UpdaterEntity, RefusesWhatItCannotSend) {
    UpdaterEntity unbound;
    EXPECT_EQ(unbound.LoaderInit(), aErrResource);
    EXPECT_EQ(unbound.CheckUEIDataSupport(), aErrResource);
    EXPECT_EQ(unbound.CheckPooledPacketsSupport(), aErrResource);
    EXPECT_EQ(unbound._reconnect(0), aErrResource);

    // This module is never connected, so every send from the bound entity fails with
    // aErrConnection.
    Module module(2, 0);
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    ProgressDisplay display;
    // Three bytes cannot hold the four-byte load address.
    const Bytes three{0, 0, 0x10};
    uint16_t size = 77;
    EXPECT_EQ(entity.TransferPrepare(three.data(), 3, 0, size), aErrParam) << "a block shorter than its address";
    EXPECT_EQ(entity.TransferPrepare(nullptr, 8, 0, size), aErrParam);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(entity.LoaderTransfer(three.data(), 3), aErrParam);
    const Bytes block = _block(kFirmwareAddress, _pattern(8));
    // 12 bytes are the 4 address bytes and 8 of payload; with block size 0 the data could never be
    // split into WRITEs.
    EXPECT_EQ(entity.FirmwareTransfer(block.data(), 12, 0, display), aErrParam) << "block size 0 never ends";
    // 0x10000 is 65536, one past the largest 16-bit count.
    EXPECT_EQ(entity.FirmwareWrite(0x10000), aErrParam) << "the count travels as 16 bits";
    EXPECT_TRUE(display.calls.empty());
    // Not connected: the send fails at once, and the reboot wait does not start.
    EXPECT_EQ(entity.LoaderInit(), aErrConnection);
    EXPECT_EQ(entity.LoaderReboot(display), aErrConnection);
    // The failed reboot still turns the spinner off, and never turns it on.
    EXPECT_EQ(display.calls, (std::vector<std::string>{"spinner off Verifying Update"}));
}

TEST(UpdaterEntity, LoaderThenFirmwareThenReboot) {
    TempDir dir;
    // The image the device runs after reboot: build 130 and version "2.10.6", checked at the end
    // of the test.
    BirdBuilder().addInfo(130, "2.10.6", kSerial, "AX-HUB").writeTo(dir.file("130.bird"));
    // The device answers PREPARE with block size 512, runs the image after reboot, and writes what
    // it flashes to a file.
    Loader d({"--loader-block-size", "512", "--loader-image", dir.file("130.bird"), "--loader-flash-out",
              dir.file("flash")});
    ASSERT_TRUE(d.connect());
    LogCapture log(DEBUG_Network_FIRM);

    ASSERT_EQ(d.entity.LoaderInit(), aErrNone);
    EXPECT_NE(log.text().find("NETWORK: load base = 536870912 [20000000]\n"), std::string::npos);
    const Bytes loader = _pattern(60, 7);
    const Bytes loaderBlock = _block(kLoaderAddress, loader);
    uint16_t size = 0;
    // 64 bytes are the 4 address bytes and the 60-byte loader.
    ASSERT_EQ(d.entity.TransferPrepare(loaderBlock.data(), 64, 2, size), aErrNone);
    EXPECT_EQ(size, 512);
    ASSERT_EQ(d.entity.LoaderTransfer(loaderBlock.data(), 64), aErrNone);
    ASSERT_EQ(d.entity.LoaderStart(), aErrNone);
    EXPECT_NE(log.text().find("NETWORK: Loader validated start\n"), std::string::npos);
    // The loader goes in DATA packets of at most 26 bytes: 26 + 26 + 8 = 60.
    EXPECT_EQ(d.dataSizes(), (std::vector<int>{26, 26, 8}));

    // The firmware stage, as the flow runs it: a fresh entity on the same module.
    d.entity.init(&d.module, 0, true, false);
    const Bytes firmware = _pattern(1000, 3);
    const Bytes firmwareBlock = _block(kFirmwareAddress, firmware);
    // Only the firmware is sent here; the events below cover the loader stage too, in device
    // order.
    ASSERT_EQ(d.sendFirmwareBlock(firmwareBlock), aErrNone);
    const Bytes first(firmware.begin(), firmware.begin() + 512), rest(firmware.begin() + 512, firmware.end());
    // Each transfer ends with a SUM of exactly its own bytes, and each WRITE follows the SUM for
    // its part.
    EXPECT_EQ(d.loaderEvents(),
              (std::vector<std::string>{
                  "LOADER INIT", "LOADER PREPARE 20000000 status 0 size 512", "LOADER SUM 60 " + _hex32(_sum(loader)),
                  "LOADER LOAD", "LOADER PREPARE 00001000 status 0 size 512", "LOADER SUM 512 " + _hex32(_sum(first)),
                  "LOADER WRITE 512 status 0", "LOADER SUM 488 " + _hex32(_sum(rest)), "LOADER WRITE 488 status 0"}));
    EXPECT_EQ(d.display.calls, (std::vector<std::string>{"progress on", "progress off"}));
    ASSERT_EQ(d.display.fractions.size(), 2u);
    // The address bytes count toward both totals: (4 + 512) / (4 + 1000) after the first WRITE,
    // then 1.0.
    EXPECT_DOUBLE_EQ(d.display.fractions[0], 516.0 / 1004.0);
    EXPECT_DOUBLE_EQ(d.display.fractions[1], 1.0);

    // This direct link should drop, and the wait ends when it does.
    ASSERT_EQ(d.entity.LoaderReboot(d.display), aErrNone);
    EXPECT_FALSE(d.module.isConnected()) << "the wait ends when the link drops";
    EXPECT_EQ(d.display.calls.back(), "spinner off Verifying Update");
    ASSERT_TRUE(d.sim.waitForLine("LEFT " + std::string(kSerialText) + " 1000", 5s));
    // The flash file holds the address, a 4-byte big-endian length (1000 is 0x03E8), then the
    // firmware. _block is reused to put the address in front of the length bytes.
    Bytes expected = _block(kFirmwareAddress, {0, 0, 0x03, 0xE8}); // address, length 1000
    expected.insert(expected.end(), firmware.begin(), firmware.end());
    EXPECT_EQ(_read_bytes(dir.file("flash")), expected);

    // Back on the link, the device runs what the image names.
    ASSERT_TRUE(d.sim.waitForLine("LISTENING", 5s));
    d.module.disconnect();
    ASSERT_EQ(d.module.reconnect(), aErrNone);
    SystemClass system;
    system.init(&d.module, 0);
    uint32_t version = 0, build = 0;
    ASSERT_EQ(system.getVersion(&version), aErrNone);
    // The version value expected for the image's "2.10.6".
    EXPECT_EQ(version, 0x2F020A06u);
    ASSERT_EQ(d.module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 130u);
}

// With a four-byte block there is nothing to WRITE. Only PREPARE reaches the device, which answers
// with block size 1024 when no size flag is given, and progress is never reported.
TEST(UpdaterEntity, FirmwareBlockOfOnlyAnAddressSendsNothingAfterPrepare) {
    Loader d({});
    ASSERT_TRUE(d.connect());
    const Bytes block = _block(kFirmwareAddress, {});
    ASSERT_EQ(d.sendFirmwareBlock(block), aErrNone);
    EXPECT_EQ(d.loaderEvents(), (std::vector<std::string>{"LOADER PREPARE 00001000 status 0 size 1024"}));
    EXPECT_TRUE(d.display.fractions.empty());
}

namespace {

// A device flag set and the checks run against the entity once it has connected to that device.
struct FaultCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(Loader &, LogCapture &)> run;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class UpdaterEntityAgainstFault : public ::testing::TestWithParam<FaultCase> {};

// A 64-byte block, which goes as DATA packets of 26, 26 and 8.
const Bytes kLoader60 = _pattern(60, 5);
const Bytes kLoaderBlock = _block(kLoaderAddress, kLoader60);

// Each case's name becomes the test name, so names must be unique and be valid identifiers.
const FaultCase kFaultCases[] = {
    {"ResendsDataWhoseCountDiffers",
     {"--loader-wrong-count", "2"},
     [](Loader &d, LogCapture &log) {
         // The second packet's count comes back as 25, not 26, so that packet is sent again; the
         // block still passes its sum check.
         EXPECT_EQ(d.sendLoaderBlock(kLoaderBlock), aErrNone);
         EXPECT_EQ(d.dataSizes(), (std::vector<int>{26, 26, 26, 8})) << "the second packet went twice";
         EXPECT_NE(log.text().find("Invalid upgrade transfer response [25 != 26]"), std::string::npos);
         EXPECT_TRUE(_contains(d.loaderEvents(), "LOADER SUM 60 " + _hex32(_sum(kLoader60))));
     }},
    {"FifthSendOfOnePacketStillCounts",
     {"--loader-wrong-count", "2:4"},
     [](Loader &d, LogCapture &) {
         // Packet 2 is answered wrongly four times, so it is sent five times (1 + 5 + 1 = 7
         // packets) and the fifth send is still accepted.
         EXPECT_EQ(d.sendLoaderBlock(kLoaderBlock), aErrNone);
         EXPECT_EQ(d.dataSizes(), (std::vector<int>{26, 26, 26, 26, 26, 26, 8}));
     }},
    {"GivesUpAfterFiveSendsOfOnePacket",
     {"--loader-wrong-count", "2:5"},
     [](Loader &d, LogCapture &) {
         // After five wrong answers to packet 2 the entity stops with aErrPacket, having sent it
         // five times and never sent the last 8 bytes.
         EXPECT_EQ(d.sendLoaderBlock(kLoaderBlock), aErrPacket);
         EXPECT_EQ(d.dataSizes(), (std::vector<int>{26, 26, 26, 26, 26, 26}));
         for (const std::string &e : d.loaderEvents())
             EXPECT_NE(e.rfind("LOADER SUM", 0), 0u) << "no sum check after a failed transfer";
     }},
    {"WrongSumFailsTheBlockOnce",
     {"--loader-wrong-sum", "1"},
     [](Loader &d, LogCapture &log) {
         // The device reports the sum plus one, and the log shows both values. The fault applies
         // once, so a second full try succeeds.
         EXPECT_EQ(d.sendLoaderBlock(kLoaderBlock), aErrInvalidOption);
         // Written whatever packages are on.
         const std::string line = "\nNETWORK: Unable to validate transfer [00] [" + _hex32(_sum(kLoader60)) +
                                  " != " + _hex32(_sum(kLoader60) + 1) + "].\n";
         EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
         EXPECT_EQ(d.sendLoaderBlock(kLoaderBlock), aErrNone) << "the next try starts again with PREPARE";
     }},
    {"MissingDataReply",
     {"--loader-drop-reply", "data:2"},
     [](Loader &d, LogCapture &log) {
         // No DATA packet is resent after a missing reply: the block fails after two packets.
         EXPECT_EQ(d.sendLoaderBlock(kLoaderBlock), aErrPacket);
         EXPECT_EQ(d.dataSizes(), (std::vector<int>{26, 26}));
         EXPECT_NE(log.text().find("\nNETWORK(DATA): No reply when initializing upgrade.\n"), std::string::npos);
     }},
    {"MissingSumReply",
     {"--loader-drop-reply", "sum:1"},
     [](Loader &d, LogCapture &log) {
         // A missing reply to the sum check fails the block with aErrPacket, not a timeout code.
         EXPECT_EQ(d.sendLoaderBlock(kLoaderBlock), aErrPacket);
         EXPECT_NE(log.text().find("\nNETWORK(STATUS): No reply when initializing upgrade.\n"), std::string::npos);
     }},
    {"PrepareUnansweredIsATimeout",
     {"--loader-drop-reply", "prepare:1"},
     [](Loader &d, LogCapture &) {
         // An unanswered PREPARE gives aErrTimeout and leaves size as it was.
         uint16_t size = 77;
         EXPECT_EQ(d.entity.TransferPrepare(kLoaderBlock.data(), 64, 0, size), aErrTimeout);
         EXPECT_EQ(size, 77);
         // The flow sends the block anyway; the device took the PREPARE.
         EXPECT_EQ(d.entity.LoaderTransfer(kLoaderBlock.data(), 64), aErrNone);
     }},
    {"PrepareRefused",
     {"--loader-prepare-status", "1"},
     [](Loader &d, LogCapture &log) {
         // A PREPARE refused with status 1 gives aErrInvalidOption, and size stays unchanged.
         uint16_t size = 77;
         EXPECT_EQ(d.entity.TransferPrepare(kLoaderBlock.data(), 64, 0, size), aErrInvalidOption);
         EXPECT_EQ(size, 77);
         EXPECT_NE(log.text().find("NETWORK: Invalid or error reply when initializing loader for firmware.\n"),
                   std::string::npos);
     }},
    {"BlockSizeZeroIsAnInvalidReply",
     {"--loader-block-size", "0"},
     [](Loader &d, LogCapture &) {
         // A block size of 0 is treated as an invalid reply, so size is never set to 0.
         uint16_t size = 77;
         EXPECT_EQ(d.entity.TransferPrepare(kLoaderBlock.data(), 64, 0, size), aErrInvalidOption);
         EXPECT_EQ(size, 77);
     }},
    {"InitUnanswered",
     {"--loader-drop-reply", "init:1"},
     [](Loader &d, LogCapture &) { EXPECT_EQ(d.entity.LoaderInit(), aErrTimeout); }},
    {"WriteUnanswered",
     {"--loader-drop-reply", "write:1"},
     [](Loader &d, LogCapture &log) {
         // LoaderStart comes first so the device takes firmware.
         ASSERT_EQ(d.entity.LoaderStart(), aErrNone);
         // 40 bytes fit in one WRITE, and its missing reply fails the block with
         // aErrInvalidOption.
         EXPECT_EQ(d.sendFirmwareBlock(_block(kFirmwareAddress, _pattern(40))), aErrInvalidOption);
         EXPECT_NE(log.text().find("NETWORK: invalid or error reply when loader writing firmware.\n\n"),
                   std::string::npos);
         EXPECT_NE(log.text().find("NETWORK: Failed to transfer firmware\n"), std::string::npos);
         // Progress is still turned off after the failure, so on and off stay paired.
         EXPECT_EQ(d.display.calls, (std::vector<std::string>{"progress on", "progress off"}));
     }},
    {"UnpluggedInTheMiddleOfTheFirmware",
     {"--loader-unplug-after", "3", "--loader-block-size", "64"},
     [](Loader &d, LogCapture &) {
         // The device unplugs after three transfers with 64-byte blocks, partway through the
         // 200-byte firmware.
         ASSERT_EQ(d.entity.LoaderStart(), aErrNone);
         EXPECT_EQ(d.sendFirmwareBlock(_block(kFirmwareAddress, _pattern(200))), aErrPacket);
         EXPECT_TRUE(d.sim.waitForLine("LEFT forever", 5s));
         // The flow's next try: the link is gone, so PREPARE fails at once instead of waiting.
         const auto start = std::chrono::steady_clock::now();
         uint16_t size = 0;
         const Bytes block = _block(kFirmwareAddress, _pattern(200));
         // The next PREPARE must fail without waiting out a reply timeout; it must take under 1500
         // ms.
         EXPECT_NE(d.entity.TransferPrepare(block.data(), 204, 0, size), aErrNone);
         EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
     }},
    {"LoadUnansweredByADeviceThatStays",
     {"--loader-drop-reply", "load:1"},
     [](Loader &d, LogCapture &log) {
         // The device stays but does not answer LOAD. The entity reconnects on its first of five
         // attempts, then returns aErrTimeout.
         EXPECT_EQ(d.entity.LoaderStart(), aErrTimeout);
         EXPECT_NE(log.text().find("NETWORK: Invalid or reply when starting loader (Reconnect). [18, aErrTimeout]\n"),
                   std::string::npos);
         EXPECT_NE(log.text().find("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"
                                   "NETWORK: Reconnected to device\n"),
                   std::string::npos);
     }},
};

} // namespace

// Every case gets a fresh device started with its own flags, and a log capture of both packages.
TEST_P(UpdaterEntityAgainstFault, OutcomeOfTheFault) {
    Loader d(GetParam().args);
    ASSERT_TRUE(d.connect());
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    GetParam().run(d, log);
}

INSTANTIATE_TEST_SUITE_P(, UpdaterEntityAgainstFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto &p) { return std::string(p.param.name); });

// With --loader-uei both checks pass after LoaderStart, and the link table marks the link as
// pooled.
TEST(UpdaterEntity, UeiBytesAndPooledPacketsWhenTheDeviceOffersThem) {
    TempDir dir;
    Loader d({"--loader-uei", "--loader-block-size", "512", "--loader-flash-out", dir.file("flash")});
    ASSERT_TRUE(d.connect());
    ASSERT_EQ(d.entity.LoaderStart(), aErrNone);
    ASSERT_EQ(d.entity.CheckUEIDataSupport(), aErrNone);
    ASSERT_EQ(d.entity.CheckPooledPacketsSupport(), aErrNone);
    EXPECT_TRUE(aLinkTable_GetLink(d.module.getLink()->getLinkId())->pooled);

    const Bytes firmware = _pattern(1000, 11);
    // The 1000-byte firmware goes as UEI transfers of 512 and 488, with no DATA packets.
    ASSERT_EQ(d.sendFirmwareBlock(_block(kFirmwareAddress, firmware)), aErrNone);
    const std::vector<std::string> events = d.loaderEvents();
    EXPECT_TRUE(_contains(events, "LOADER UEI 512"));
    EXPECT_TRUE(_contains(events, "LOADER UEI 488"));
    EXPECT_TRUE(d.dataSizes().empty()) << "no DATA packets";
    // Reboot and flash contents are the same as with DATA packets.
    ASSERT_EQ(d.entity.LoaderReboot(d.display), aErrNone);
    ASSERT_TRUE(d.sim.waitForLine("LEFT " + std::string(kSerialText) + " 1000", 5s));
    Bytes expected = _block(kFirmwareAddress, {0, 0, 0x03, 0xE8});
    expected.insert(expected.end(), firmware.begin(), firmware.end());
    EXPECT_EQ(_read_bytes(dir.file("flash")), expected);
}

TEST(UpdaterEntity, PlainPacketsWhenTheDeviceOffersNeither) {
    Loader d({"--loader-no-pooled", "--loader-block-size", "64"});
    ASSERT_TRUE(d.connect());
    ASSERT_EQ(d.entity.LoaderStart(), aErrNone);
    // The UEI check is refused, while the pooled check still returns aErrNone but leaves the link
    // unpooled.
    EXPECT_EQ(d.entity.CheckUEIDataSupport(), aErrInvalidOption);
    EXPECT_EQ(d.entity.CheckPooledPacketsSupport(), aErrNone);
    EXPECT_FALSE(aLinkTable_GetLink(d.module.getLink()->getLinkId())->pooled);
    ASSERT_EQ(d.sendFirmwareBlock(_block(kFirmwareAddress, _pattern(100))), aErrNone);
    // With block size 64 and 100 bytes, the first WRITE's 64 bytes go as 26, 26, 12 and the
    // remaining 36 as 26, 10.
    EXPECT_EQ(d.dataSizes(), (std::vector<int>{26, 26, 12, 26, 10}));
}

TEST(UpdaterEntity, LoadAnsweredAfterTheDeviceCameBack) {
    // Leaves at LOAD without an answer and refuses connections for a while: the first attempt
    // finds nothing, a later one finds it, and it answers then.
    Loader d({"--loader-leave", "silent", "--loader-away-ms", "1400"});
    ASSERT_TRUE(d.connect());
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network); // one capture: a second would take the output
    ASSERT_EQ(d.entity.LoaderStart(), aErrNone);
    EXPECT_NE(log.text().find("NETWORK: Loader validated start (Reconnect)\n"), std::string::npos);
    EXPECT_NE(log.text().find("NETWORK: Reconnected to device\n"), std::string::npos);
    EXPECT_TRUE(d.module.isConnected());
    // The reconnected link reaches the device at its address 4 again.
    EXPECT_EQ(d.module.getModuleAddress(), 4);
    uint16_t size = 0;
    const Bytes block = _block(kFirmwareAddress, _pattern(30));
    // A PREPARE answered after the reconnect shows the loader is running.
    EXPECT_EQ(d.entity.TransferPrepare(block.data(), 34, 0, size), aErrNone) << "the loader takes firmware now";
}

TEST(UpdaterEntity, ReconnectGetsPastAnAttemptThatConnectedButGotNoAnswer) {
    // Back from away, the device drops connections for a while, as one still starting does: an
    // attempt in that time makes a link but hears nothing. The link it leaves must not stand in
    // the way of the next attempt. Attempts come every 500 ms from 0 or from 1000 ms after LOAD
    // (whether the wait for the answer saw the link drop at once or waited it out); either way
    // one falls into [1200, 1700) and a later one after it.
    Loader d({"--loader-leave", "silent", "--loader-away-ms", "1200", "--loader-bounce-ms", "500"});
    ASSERT_TRUE(d.connect());
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    // The log and device lines are printed on failure because the timing this test relies on
    // varies from run to run.
    ASSERT_EQ(d.entity.LoaderStart(), aErrNone) << log.text() << testing::PrintToString(d.sim.lines());
    EXPECT_GE(d.sim.count("BOUNCED"), 1u) << "an attempt connected while the device was starting";
    EXPECT_NE(log.text().find("NETWORK: Loader validated start (Reconnect)\n"), std::string::npos);
    // The log must not contain "DEFAULT sn", which would show the device was found by something
    // other than its own serial.
    EXPECT_EQ(log.text().find("DEFAULT sn"), std::string::npos) << "found again under its own serial number";
}

TEST(UpdaterEntity, LoadAnsweredThenTheDeviceLeaves) {
    Loader d({"--loader-leave", "reply-first", "--loader-away-ms", "5000"});
    ASSERT_TRUE(d.connect());
    // The device answers LOAD and then leaves for 5 s, yet LoaderStart still returns aErrNone.
    ASSERT_EQ(d.entity.LoaderStart(), aErrNone);
    // Finding it again is the flow's business; the entity does not wait for it.
    EXPECT_TRUE(d.sim.waitForLine("LEFT " + std::string(kSerialText) + " 5000", 5s));
}

// A device behind a router: the router's link stays up while the device restarts.
struct Routed {
    // The router process has serial 12345678 and address 2, and routes the device's serial at
    // address 8.
    Routed()
        : router(SIM_DEVICE_EXE, {"--serial", "12345678", "--address", "2", "--routed", "40F5849A:8"}),
          routerModule(0, 0), device(8, 0) {
        LumenConfig off;
        off.enabled = false;
        off.fallback = false;
        routerModule.setConfig(off);
    }
    // Links to the router, calls routeToMe(1) on it, then connects the device module through the
    // router's module. The entity is bound to the device, told whether a router is in between.
    bool connect(bool throughRouter) {
        linkSpec s{};
        s.type = TCPIP;
        s.serialNumber = 0x12345678;
        s.ipAddress = htonl(INADDR_LOOPBACK);
        s.ipPort = router.port();
        SystemClass system;
        system.init(&routerModule, 0);
        entity.init(&device, 0, true, throughRouter);
        return router.ready() && routerModule.connectFromSpec(s) == aErrNone && system.routeToMe(1) == aErrNone &&
               device.connectThroughLinkModule(&routerModule) == aErrNone;
    }
    SimDeviceProcess router;
    Module routerModule;
    Module device;
    UpdaterEntity entity;
    ProgressDisplay display;
};

TEST(UpdaterEntity, RebootThroughARouterWaitsOnePass) {
    Routed r;
    // Told there is a router, the reboot wait makes one spinner pass, returns within 2 s and
    // leaves the device connected.
    ASSERT_TRUE(r.connect(true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.entity.LoaderReboot(r.display), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(r.device.isConnected());
    EXPECT_EQ(r.display.calls,
              (std::vector<std::string>{"spinner on Verifying Update", "spinner off Verifying Update"}));
}

TEST(UpdaterEntity, RebootWaitEndsWhileTheLinkStaysUp) {
    Routed r;
    // Told the link is direct, the entity waits for a drop that never comes.
    ASSERT_TRUE(r.connect(false)); // told it is direct, but the link never drops
    LogCapture log(DEBUG_Network_FIRM);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.entity.LoaderReboot(r.display), aErrNone);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The wait gives up at 10 s and logs that it stopped; the upper bound of 12 s allows for the
    // last pass.
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 12s);
    EXPECT_NE(log.text().find("NETWORK: Link still up 10 s after REBOOT; not waiting longer\n"), std::string::npos);
    // Between 30 and 40 spinner passes in those 10 s.
    const size_t passes = r.display.count("spinner on Verifying Update");
    EXPECT_GE(passes, 30u);
    EXPECT_LE(passes, 40u);
}
