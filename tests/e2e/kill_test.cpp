// The real binary killed with SIGKILL at chosen moments of -G -U (the update server and the
// virtual device over TCP/IP in a network namespace) and of an LPC recovery (the LPC17xx ROM
// simulator), each moment a marker: a server request, a device or ROM event, a line of output.
// After each kill every file in the store loads with the updater's own loaders, no transfer is
// recorded that did not finish, and an ordinary second run completes the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "KeyValueStore.h"
#include "NetnsTest.h"
#include "Runner.h"
#include "SimDeviceProcess.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "VirtualUsb.h"

namespace fs = std::filesystem;
using Bytes = BirdBuilder::Bytes;
using Flash = SimFlash;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
const char *const kSerialText = "40F5849A";
constexpr uint64_t kBuild = 120;

constexpr uint32_t kFirmwareA = 0x00008000;
constexpr uint32_t kFirmwareB = 0x00020000;
constexpr uint32_t kSerialWordAt = kFirmwareA + 0x40;
constexpr uint32_t kDescriptorAt = kFirmwareA + 0x100;

const char *const kChipIdFlag = "1A2B3C4D,00C0FFEE,5EED0001,0BADF00D";
const char *const kChipIdText = "1A2B3C4D 00C0FFEE 5EED0001 0BADF00D";
const uint32_t kChipId[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x0BADF00D};
constexpr uint32_t kLpcFlashSize = 0x80000;

// A generic image for the virtual device: six 1024-byte chunks in block A, two in block B.
struct Image {
    BirdBuilder builder;
    Bytes firmwareA = BirdBuilder::pattern(6000, 2);
    Bytes firmwareB = BirdBuilder::pattern(2000, 3);
    Image() {
        builder.addInfo(kBuild, "2.12.0", 0, "AxoHub 4")
            .addLoader(0x10000000, BirdBuilder::pattern(300, 1))
            .addFirmware(kFirmwareA, firmwareA)
            .addFirmware(kFirmwareB, firmwareB)
            .addSerialOffsets(kSerialWordAt, kDescriptorAt);
    }
    // The flash after the image went into device `serial` (worked out here, not by the updater).
    Flash personalised(uint32_t serial) const {
        return {{kFirmwareA, BirdBuilder::personalised(firmwareA, kFirmwareA, kSerialWordAt, kDescriptorAt, serial)},
                {kFirmwareB, firmwareB}};
    }
};

// The LPC image built for the chip: vectors in sector 0, pieces in sectors 1 to 3 and 16.
struct LpcImage {
    BirdBuilder builder;
    std::map<uint32_t, Bytes> plain{{0x0000, BirdBuilder::lpcVectors(BirdBuilder::pattern(512, 9))},
                                    {0x1000, BirdBuilder::pattern(10000, 2)},
                                    {0x10000, BirdBuilder::pattern(3000, 3)}};
    LpcImage() {
        builder.addInfo(kBuild, "3.1.4", kSerial, "AxoHub 4");
        for (const auto &[address, bytes] : plain)
            builder.addEncodedFirmware(address, bytes, kChipId);
    }
    Bytes flash() const {
        Bytes f(kLpcFlashSize, 0xFF);
        for (const auto &[address, bytes] : plain)
            std::copy(bytes.begin(), bytes.end(), f.begin() + address);
        return f;
    }
};

size_t _linesContaining(const std::string &path, const std::string &text) {
    if (!fs::exists(path))
        return 0;
    size_t n = 0;
    for (const auto &l : outputLines(readFile(path)))
        n += l.find(text) != std::string::npos;
    return n;
}

size_t _outputLinesContaining(const RunResult &soFar, const std::string &text) {
    size_t n = 0;
    for (const auto &l : outputLines(soFar.stdoutText))
        n += l.find(text) != std::string::npos;
    return n;
}

bool _has(const std::string &text, const std::string &line) {
    const std::vector<std::string> lines = outputLines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every file a killed run may have left in the store, checked with the updater's own loaders:
// images load whole and are the served image byte for byte; a settings file holds only whole
// key=value lines and both of its time stamps; LATEST_DOWNLOAD names an image that loads.
// Hidden temporaries of a write cut short are never read and are not checked.
void _expectStoreLoads(const std::string &home, const std::string &served) {
    if (!fs::exists(home))
        return;
    for (const auto &e : fs::recursive_directory_iterator(home)) {
        if (!e.is_regular_file())
            continue;
        const std::string path = e.path().string(), name = e.path().filename().string();
        if (e.path().parent_path().filename() == ".locks") {
            EXPECT_EQ(fs::file_size(e.path()), 0u) << "a run lock holds data: " << path;
        } else if (name == KeyValueStore::DEFAULT_FILENAME) {
            const std::string text = readFile(path);
            EXPECT_TRUE(text.empty() || text.back() == '\n') << "torn settings " << path << ":\n" << text;
            for (const auto &line : outputLines(text))
                EXPECT_NE(line.find('='), std::string::npos) << "torn settings " << path << ":\n" << text;
            KeyValueStore settings(path.c_str());
            EXPECT_EQ(settings.GetString(KeyValueStore::KEY_CREATED_TIME).size(), 24u) << path << ":\n" << text;
            EXPECT_EQ(settings.GetString(KeyValueStore::KEY_UPDATED_TIME).size(), 24u) << path << ":\n" << text;
            const std::string latest = settings.GetString("LATEST_DOWNLOAD");
            if (!latest.empty()) {
                const std::string image = e.path().parent_path().string() + "/" + latest;
                EXPECT_TRUE(BirdFile::VerifyFile(image.c_str())) << "LATEST_DOWNLOAD names " << image;
                EXPECT_EQ(settings.GetString("LAST_DOWNLOAD_DATE").size(), 24u) << text;
            }
        } else if (name[0] != '.') {
            EXPECT_TRUE(BirdFile::VerifyFile(path.c_str())) << "torn image " << path;
            EXPECT_NO_THROW(BirdFile{path.c_str()}) << path;
            EXPECT_TRUE(readFile(path) == served) << "not the served image: " << path;
        }
    }
}

std::string _settingsOf(const std::string &entry) {
    const std::string path = entry + "/.settings";
    return fs::exists(path) ? readFile(path) : "";
}

// Where a moment is seen: a request the server recorded, an event of the virtual device or of
// the ROM, a line the updater printed.
enum class Watch { Server, Device, Rom, Output };

struct Moment {
    const char *name;
    Watch watch;
    const char *text; // a line containing it marks the moment...
    int nth;          // ...when it is the nth such line
    int delayMs = 0;  // the kill follows the marker after this long
    const char *serverFault = nullptr;
};

void PrintTo(const Moment &m, std::ostream *os) { *os << m.name; }

// Kills the run `delayMs` after the marker's nth line.
class KillAt {
  public:
    KillAt(const Moment &m, std::function<size_t(const RunResult &)> count) : moment_(m), count_(std::move(count)) {}
    bool operator()(const RunResult &soFar) {
        if (!seenAt_ && count_(soFar) >= static_cast<size_t>(moment_.nth))
            seenAt_ = std::chrono::steady_clock::now();
        return seenAt_ && std::chrono::steady_clock::now() - *seenAt_ >= std::chrono::milliseconds(moment_.delayMs);
    }

  private:
    Moment moment_;
    std::function<size_t(const RunResult &)> count_;
    std::optional<std::chrono::steady_clock::time_point> seenAt_;
};

class Kill : public NetnsTest {
  protected:
    TempDir tmp;
    std::string home = tmp.file("home");
    std::string entry = home + "/updater/" + kSerialText;
    std::string catalogue = tmp.file("catalogue");
    std::string requests = tmp.file("requests.txt");
    std::string flashFile = tmp.file("flash.bin");
    std::unique_ptr<SimProcess> server;

    void SetUp() override {
        NetnsTest::SetUp();
        fs::create_directories(home);
        fs::create_directories(catalogue + "/" + kSerialText);
    }

    void serve(const BirdBuilder &image, const std::string &recoveryLine, const char *fault) {
        writeFile(catalogue + "/catalogue.txt", std::string("device ") + kSerialText + " recommend 120\nbuild " +
                                                    kSerialText + " 120 2.12.0\n" + recoveryLine);
        ASSERT_TRUE(image.writeTo(catalogue + "/" + kSerialText + "/120.bird"));
        std::vector<std::string> args{"--catalogue", catalogue, "--record", requests};
        if (fault != nullptr)
            args.insert(args.end(), {"--fault", fault});
        server = std::make_unique<SimProcess>(SIM_SERVER_EXE, args);
    }
    std::string servedImage() const { return readFile(catalogue + "/" + kSerialText + "/120.bird"); }

    RunResult run(std::vector<std::string> words, std::function<bool(const RunResult &)> killWhen = {}) {
        std::vector<std::string> all{"-u", server->endpoint() + "/cgi/u", "-i", home};
        all.insert(all.end(), words.begin(), words.end());
        RunOptions options;
        options.env = env;
        options.timeoutMs = 90000;
        options.killWhen = std::move(killWhen);
        RunResult r = runUpdater(all, options);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The first run, killed at the moment; fails the test when the run ended before it.
    void runKilled(const Moment &m, const std::vector<std::string> &words,
                   std::function<size_t(const RunResult &)> count) {
        const RunResult r = run(words, KillAt(m, std::move(count)));
        ASSERT_EQ(r.termSignal, SIGKILL) << "the run ended before the moment came (status " << r.exitStatus << ")\n"
                                         << r.stdoutText << r.stderrText;
    }

    std::vector<std::string> env; // of every run
};

// -G -U over TCP/IP: the download, the loader stage, the firmware chunks, the reboot.
class KillUpdate : public Kill, public ::testing::WithParamInterface<Moment> {};

TEST_P(KillUpdate, LeavesAStoreThatLoadsAndASecondRunFinishesTheJob) {
    const Moment &m = GetParam();
    const Image image;
    serve(image.builder, "", m.serverFault);
    ASSERT_TRUE(image.builder.writeTo(tmp.file("installed.bird")));
    SimDeviceProcess device(
        net_->wrapperExe(),
        net_->inDevice(SIM_DEVICE_EXE, {"--serial", kSerialText, "--model", "13", "--version", "2F020A03",
                                        "--loader-image", tmp.file("installed.bird"), "--loader-flash-out", flashFile,
                                        "--listen", NetnsPair::kDeviceAddress, "--discovery"}));
    ASSERT_TRUE(device.ready());

    const std::vector<std::string> words{"-G", "-U", "-d", kSerialText};
    runKilled(m, words, [&](const RunResult &soFar) -> size_t {
        switch (m.watch) {
        case Watch::Server:
            return _linesContaining(requests, m.text);
        case Watch::Device:
            return device.countContaining(m.text);
        case Watch::Output:
        case Watch::Rom: // no ROM here
            break;
        }
        return _outputLinesContaining(soFar, m.text);
    });
    if (HasFatalFailure())
        return;

    _expectStoreLoads(home, servedImage());
    // A transfer is on record only when the device rebooted into the whole image.
    const bool rebooted = device.countContaining("LOADER REBOOT") > 0;
    if (_settingsOf(entry).find("LATEST_TRANSFER=") != std::string::npos) {
        EXPECT_TRUE(rebooted);
        EXPECT_EQ(readSimFlash(flashFile), image.personalised(kSerial));
    }

    // The device prints what it did after doing it: wait (bounded) until it has closed every
    // connection it took, so a reboot the killed run asked for at the last moment is seen.
    const auto closes = [&] {
        return device.countContaining("DISCONNECTED") + device.countContaining("DROPPED") +
               device.countContaining("LEFT ");
    };
    const auto connects = [&] { return device.countContaining("CONNECTED") - device.countContaining("DISCONNECTED"); };
    for (int i = 0; i < 500 && closes() < connects(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The device takes a new host once it is back from a reboot.
    const size_t left = device.countContaining("LEFT ");
    if (left > 0) {
        ASSERT_TRUE(device.waitForLine("LISTENING", std::chrono::seconds(10), left));
    }
    if (m.serverFault != nullptr) {
        server.reset();
        serve(image.builder, "", nullptr);
    }
    const RunResult again = run(words);
    ASSERT_EQ(again.exitStatus, 0) << again.stdoutText << again.stderrText;
    EXPECT_TRUE(_has(again.stdoutText, "Updating firmware with build: 120")) << again.stdoutText;
    EXPECT_EQ(readSimFlash(flashFile), image.personalised(kSerial));
    EXPECT_NE(_settingsOf(entry).find("LATEST_TRANSFER=120.bird\n"), std::string::npos) << _settingsOf(entry);
    _expectStoreLoads(home, servedImage());
}

// Requests of -G: ping, qu, builds, bird. Device events: INIT, PREPARE and
// SUM of the loader block, LOAD, per firmware chunk PREPARE (first try), DATA packets, SUM,
// WRITE; REBOOT; LEFT. Chunks: six of block A, two of block B. Packets as the device counts
// them: 3 before INIT, the loader block's 4 to 17, LOAD 18, block A's chunks from 20 to 266
// (about 42 each), block B's from 267 to 349.
INSTANTIATE_TEST_SUITE_P(Moments, KillUpdate,
                         ::testing::Values(Moment{"FirstRequest", Watch::Server, "/", 1},
                                           Moment{"BuildQuery", Watch::Server, "op=qu", 1},
                                           Moment{"BuildList", Watch::Server, "op=builds", 1},
                                           Moment{"DownloadAsked", Watch::Server, "op=bird", 1},
                                           Moment{"DownloadAsked2ms", Watch::Server, "op=bird", 1, 2},
                                           Moment{"DownloadAsked5ms", Watch::Server, "op=bird", 1, 5},
                                           Moment{"DownloadAsked10ms", Watch::Server, "op=bird", 1, 10},
                                           Moment{"DownloadAsked20ms", Watch::Server, "op=bird", 1, 20},
                                           Moment{"DownloadAsked40ms", Watch::Server, "op=bird", 1, 40},
                                           Moment{"DownloadStalled", Watch::Server, "op=bird", 1, 300, "stall:bird"},
                                           Moment{"UpdateStarts", Watch::Output, "Updating firmware with build", 1},
                                           Moment{"LoaderInit", Watch::Device, "LOADER INIT", 1},
                                           Moment{"LoaderBlockPrepared", Watch::Device, "LOADER PREPARE 10000000", 1},
                                           Moment{"LoaderBlockData", Watch::Device, "REC PACKET", 10},
                                           Moment{"LoaderBlockSummed", Watch::Device, "LOADER SUM", 1},
                                           Moment{"Load", Watch::Device, "LOADER LOAD", 1},
                                           Moment{"Load20ms", Watch::Device, "LOADER LOAD", 1, 20},
                                           Moment{"FirstChunkPrepared", Watch::Device, "LOADER PREPARE 00008000", 1},
                                           Moment{"FirstChunkData", Watch::Device, "REC PACKET", 40},
                                           Moment{"FirstChunkSummed", Watch::Device, "LOADER SUM", 2},
                                           Moment{"FirstChunkWritten", Watch::Device, "LOADER WRITE", 1},
                                           Moment{"ThirdChunkData", Watch::Device, "REC PACKET", 125},
                                           Moment{"ThirdChunkWritten", Watch::Device, "LOADER WRITE", 3},
                                           Moment{"FifthChunkWritten", Watch::Device, "LOADER WRITE", 5},
                                           Moment{"BlockAWritten", Watch::Device, "LOADER WRITE", 6},
                                           Moment{"BlockBPrepared", Watch::Device, "LOADER PREPARE 00020000", 1},
                                           Moment{"BlockBData", Watch::Device, "REC PACKET", 290},
                                           Moment{"LastChunkData", Watch::Device, "REC PACKET", 330},
                                           Moment{"LastChunkWritten", Watch::Device, "LOADER WRITE", 8},
                                           Moment{"Reboot", Watch::Device, "LOADER REBOOT", 1},
                                           Moment{"Left", Watch::Device, "LEFT ", 1},
                                           Moment{"Left100ms", Watch::Device, "LEFT ", 1, 100}),
                         [](const auto &row) { return std::string(row.param.name); });

// An LPC recovery: the probe (sync, N), the server's answer and the download, then U, P, E,
// A and per piece W, P, C (sector 0 last), then G. After the kill the board is reset, as its
// user would: the ROM either starts a complete image or stays in its boot loader, and then a
// second recovery finishes the job.
class KillRecovery : public Kill, public ::testing::WithParamInterface<Moment> {};

TEST_P(KillRecovery, LeavesTheChipInItsBootLoaderOrRunningTheWholeImage) {
    const Moment &m = GetParam();
    const LpcImage image;
    serve(image.builder, std::string("recovery ") + kChipIdText + " " + kSerialText + " 120\n", m.serverFault);
    const std::string rec = tmp.file("rom.rec");
    // At a real line's pace, so that each command takes its time and a marker comes before the next.
    SimProcess rom(SIM_LPC_ISP_EXE,
                   {"--id", kChipIdFlag, "--flash-out", flashFile, "--record", rec, "--baud", "115200"});
    const std::vector<std::string> words{"-U", "-t", "RECOVER", "-s", rom.endpoint()};
    runKilled(m, words, [&](const RunResult &soFar) -> size_t {
        if (m.watch == Watch::Server)
            return _linesContaining(requests, m.text);
        if (m.watch == Watch::Rom)
            return _linesContaining(rec, m.text);
        return _outputLinesContaining(soFar, m.text);
    });
    if (HasFatalFailure())
        return;
    _expectStoreLoads(home, servedImage());

    kill(rom.pid(), SIGUSR1); // the board's reset: the ROM writes its flash out
    bool reset = false;
    for (int i = 0; i < 300 && !reset; ++i) {
        reset = _linesContaining(rec, "RESET") > 0;
        if (!reset)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reset);
    const std::string flash = fs::exists(flashFile) ? readFile(flashFile) : "";
    const Bytes expected = image.flash();
    if (_linesContaining(rec, "RESET user-code") > 0) {
        // Started: only ever the whole image.
        EXPECT_TRUE(Bytes(flash.begin(), flash.end()) == expected) << "the chip runs a partial image";
        return;
    }
    ASSERT_EQ(_linesContaining(rec, "RESET boot-loader"), 1u);
    if (m.serverFault != nullptr) {
        server.reset();
        serve(image.builder, std::string("recovery ") + kChipIdText + " " + kSerialText + " 120\n", nullptr);
    }
    const RunResult again = run(words);
    ASSERT_EQ(again.exitStatus, 0) << again.stdoutText << again.stderrText;
    rom.stop();
    const std::string after = readFile(flashFile);
    EXPECT_TRUE(Bytes(after.begin(), after.end()) == expected) << "the flash is not the image";
    _expectStoreLoads(home, servedImage());
    EXPECT_EQ(_settingsOf(entry).find("LATEST_TRANSFER="), std::string::npos) << "a recovery records no transfer";
}

INSTANTIATE_TEST_SUITE_P(Moments, KillRecovery,
                         ::testing::Values(Moment{"Synchronised", Watch::Rom, "SYNC", 1},
                                           Moment{"IdentifierRead", Watch::Rom, "CMD N", 1},
                                           Moment{"RecoveryAsked", Watch::Server, "op=fix", 1},
                                           Moment{"DownloadAsked", Watch::Server, "op=bird", 1, 5},
                                           Moment{"DownloadStalled", Watch::Server, "op=bird", 1, 300, "stall:bird"},
                                           Moment{"Unlocked", Watch::Rom, "CMD U", 1},
                                           Moment{"Erased", Watch::Rom, "CMD E", 1},
                                           Moment{"FirstPieceStaged", Watch::Rom, "CMD W", 1},
                                           Moment{"FirstPieceCopied", Watch::Rom, "CMD C", 1},
                                           Moment{"SecondPieceStaged", Watch::Rom, "CMD W", 2},
                                           Moment{"ThirdPieceCopied", Watch::Rom, "CMD C", 3},
                                           Moment{"SectorSixteenCopied", Watch::Rom, "CMD C 65536", 1},
                                           Moment{"SectorZeroStaged", Watch::Rom, "CMD W 268439552 512", 1},
                                           Moment{"SectorZeroCopied", Watch::Rom, "CMD C 0 ", 1},
                                           Moment{"AllPiecesWritten", Watch::Output, "Transferred ", 1}),
                         [](const auto &row) { return std::string(row.param.name); });

// On USB a loader may come back from LOAD under the default serial number 0xDEADDEAD alone.
// Killed then, the device answers to its own serial number no more: an ordinary run cannot
// find it. It takes an image built for it (no serial offsets, so nothing is personalised)
// under the serial number it shows, with the checks of the image against it skipped.
TEST_F(Kill, ALoaderLeftUnderTheDefaultSerialTakesTheDevicesOwnImageUnderThatSerial) {
    const Image image;
    serve(image.builder, "", nullptr);
    ASSERT_TRUE(image.builder.writeTo(tmp.file("installed.bird")));
    fs::create_directories(entry);
    ASSERT_TRUE(image.builder.writeTo(entry + "/120.bird"));
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
    env = usb.environment();
    std::unique_ptr<SimDeviceProcess> device =
        usb.startDevice("device", {"--serial", kSerialText, "--model", "13", "--version", "2F020A03", "--loader-image",
                                   tmp.file("installed.bird"), "--loader-flash-out", flashFile, "--loader-leave",
                                   "silent", "--loader-back-as-default"});
    ASSERT_TRUE(device->ready());

    runKilled(Moment{"LeftForTheDefaultSerial", Watch::Device, "LEFT DEADDEAD", 1},
              {"-U", "-d", kSerialText, "-b", "120"},
              [&](const RunResult &) { return device->countContaining("LEFT DEADDEAD"); });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(device->waitForLine("PLUGGED", std::chrono::seconds(10), 1));
    EXPECT_EQ(_settingsOf(entry).find("LATEST_TRANSFER="), std::string::npos);

    const RunResult ordinary = run({"-U", "-d", kSerialText, "-b", "120"});
    EXPECT_EQ(ordinary.exitStatus, 1);
    EXPECT_TRUE(_has(ordinary.stderrText, "Failed to connect to module [40F5849A]")) << ordinary.stderrText;
    EXPECT_FALSE(fs::exists(flashFile));

    BirdBuilder own;
    const Flash flash = image.personalised(kSerial);
    own.addInfo(kBuild, "2.12.0", kSerial, "AxoHub 4").addLoader(0x10000000, BirdBuilder::pattern(300, 1));
    for (const auto &[address, bytes] : flash)
        own.addFirmware(address, bytes);
    const std::string ownPath = tmp.file("own.bird");
    ASSERT_TRUE(own.writeTo(ownPath));
    const RunResult r = run({"-U", "-d", "DEADDEAD", "-f", ownPath, "-OVERRIDE"});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_EQ(readSimFlash(flashFile), flash);
}

} // namespace
