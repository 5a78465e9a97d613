// The fault matrix of -U: every exchange of the update (a row) against every way its reply can
// go wrong (a column), on the virtual USB bus and over TCP/IP in a network namespace. The virtual
// device injects the fault itself (sim_device --loader-fault PHASE:FAULT). Each cell states how
// the run must end and by when; one test per row and transport runs its cells, and
// prints its line of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "NetnsPair.h"
#include "Runner.h"
#include "SimDeviceProcess.h"
#include "TempDir.h"
#include "VirtualUsb.h"
#include "TextMatch.h"

namespace fs = std::filesystem;
using Bytes = BirdBuilder::Bytes;
using Flash = SimFlash;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
const char *const kSerialText = "40F5849A";
const char *const kClosedUrl = "http://127.0.0.1:1/cgi/u"; // nothing listens: no server
const char *const kModel = "AxoHub 4";                     // the virtual device's model 13
// The device's record before the run: a failed update leaves it as it is.
const char *const kPreviousRecord = "LATEST_TRANSFER=110.bird\nLAST_TRANSFER_DATE=Mon Jan  5 10:00:00 2026\n";

constexpr uint32_t kLoaderAt = 0x10000000;
constexpr uint32_t kFirmwareA = 0x00008000;
constexpr uint32_t kFirmwareB = 0x00020000;
constexpr uint32_t kSerialWordAt = kFirmwareA + 0x40;
constexpr uint32_t kDescriptorAt = kFirmwareA + 0x100;

// One loader block; a firmware block of three 1024-byte chunks and one of a single chunk.
struct Image {
    BirdBuilder builder;
    Bytes loader = BirdBuilder::pattern(300, 1);
    Bytes firmwareA = BirdBuilder::pattern(3000, 2);
    Bytes firmwareB = BirdBuilder::pattern(700, 3);
    Image() {
        builder.addInfo(120, "2.11.6", 0, kModel)
            .addLoader(kLoaderAt, loader)
            .addFirmware(kFirmwareA, firmwareA)
            .addFirmware(kFirmwareB, firmwareB)
            .addSerialOffsets(kSerialWordAt, kDescriptorAt);
    }
    // The flash after the generic image went into the device: serial word little-endian, the
    // descriptor text in every second byte.
    Flash personalised() const {
        return {{kFirmwareA, BirdBuilder::personalised(firmwareA, kFirmwareA, kSerialWordAt, kDescriptorAt, kSerial)},
                {kFirmwareB, firmwareB}};
    }
};

enum class Transport { Usb, Tcp };

void PrintTo(Transport t, std::ostream *os) { *os << (t == Transport::Usb ? "USB" : "TCP/IP"); }
constexpr size_t kFaults = 5;
const std::array<const char *, kFaults> kFaultFlag = {"lose-one", "lose-all", "wrong", "drop", "silent"};
const std::array<const char *, kFaults> kFaultTitle = {"one reply lost", "all replies lost", "wrong value",
                                                       "link dropped", "device silent"};

// aErr codes the flow ends with, and their names as its debug lines give them.
constexpr int kTimeout = 18;
constexpr int kPacket = 24;
constexpr int kConnection = 25;
constexpr int kInvalidOption = 29;

const char *_errorName(int code) {
    switch (code) {
    case kTimeout:
        return "aErrTimeout";
    case kPacket:
        return "aErrPacket";
    case kConnection:
        return "aErrConnection";
    case kInvalidOption:
        return "aErrInvalidOption";
    default:
        return "?";
    }
}

// The step of the flow whose failure ends the run: its debug line "<step> [code, name]." names it.
enum class Step { LoaderInit, LoaderPrepare, LoaderTransfer, FirmwarePrepare, FirmwareTransfer };

const char *_stepText(Step step) {
    switch (step) {
    case Step::LoaderInit:
        return "Error starting loader";
    case Step::LoaderPrepare:
        return "Error Preparing transfer";
    case Step::LoaderTransfer:
        return "Error loader transfer";
    case Step::FirmwarePrepare:
        return "Error firmware transfer init:";
    case Step::FirmwareTransfer:
        return "Error firmware transfer";
    }
    return "";
}

// How a cell ends: success, or exit status 1 with the code the flow ended with (its debug line
// "Failed _transfer_firmware(): N") and the failed step's own line; and by when.
struct Cell {
    enum Outcome { NotApplicable, Success, Failure } outcome = NotApplicable;
    int code = 0;
    Step step = Step::LoaderInit;
    double bound = 0; // seconds
};

// Time bounds, from the flow's own waits. A clean run takes up to 4 s (on USB the device
// re-enumerates after LOAD); a reply is awaited 1 s; the margin covers a loaded machine running
// the cells side by side. A device that is silent after LOAD is sought the longest: the loader's
// ten reconnections 0.5 s apart, then the flow's fifteen searches 1 s apart, each connection
// giving up on the device's missing who-are-you answer after about 2.5 s.
constexpr double kMargin = 10;
constexpr double kCleanRun = 4;
constexpr double kReplyWait = 1;
constexpr double kSilentConnect = 2.5;
// At most three replies awaited in vain (LOAD, LOAD again after reconnecting, then PREPARE); a
// dropped link is back after 2.5 s (1 s around LOAD, which the reconnection waits for).
constexpr double kFew = kCleanRun + 3 * kReplyWait + 2.5 + kMargin;
constexpr double kSilentAfterLoad =
    kCleanRun + kReplyWait + 10 * (kSilentConnect + 0.5) + 15 * (kSilentConnect + 1) + kMargin;

Cell na() { return Cell{}; }
Cell ok(double bound = kFew) { return Cell{Cell::Success, 0, Step::LoaderInit, bound}; }
Cell fails(int code, Step step, double bound = kFew) { return Cell{Cell::Failure, code, step, bound}; }

struct Row {
    const char *name;
    const char *phase;               // --loader-fault PHASE
    std::array<Cell, kFaults> cells; // the same on both transports
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Columns: one reply lost, every reply lost from there on, one wrong value, the link dropped
// there (back 2.5 s later, 1 s around LOAD), the device silent from there on.
// clang-format off
constexpr Step kInit = Step::LoaderInit, kLPrep = Step::LoaderPrepare, kLXfer = Step::LoaderTransfer,
               kFPrep = Step::FirmwarePrepare, kFXfer = Step::FirmwareTransfer;
const std::array<Cell, kFaults> kInitCells = {
    fails(kTimeout, kInit), fails(kTimeout, kInit), fails(kPacket, kInit), // a short reply
    fails(kConnection, kInit), fails(kTimeout, kInit)};
// A PREPARE timeout in the loader stage is tolerated: the block is still sent, and its DATA
// then finds no answer. Loader blocks get one try each.
const std::array<Cell, kFaults> kLoaderPrepareCells = {
    ok(), fails(kPacket, kLXfer), fails(kInvalidOption, kLPrep), fails(kConnection, kLPrep), fails(kPacket, kLXfer)};
// A wrong count is answered by sending the packet again.
const std::array<Cell, kFaults> kLoaderDataCells = {
    fails(kPacket, kLXfer), fails(kPacket, kLXfer), ok(), fails(kPacket, kLXfer), fails(kPacket, kLXfer)};
const std::array<Cell, kFaults> kLoaderSumCells = {
    fails(kPacket, kLXfer), fails(kPacket, kLXfer), fails(kInvalidOption, kLXfer), fails(kPacket, kLXfer),
    fails(kPacket, kLXfer)};
// LOAD's timeout is tolerated. A LOAD the device never got leaves it in its running firmware,
// which refuses to write the firmware: every try of the first block fails.
const std::array<Cell, kFaults> kLoadCells = {
    ok(), fails(kTimeout, kFPrep), na(), fails(kInvalidOption, kFXfer),
    fails(kConnection, kFPrep, kSilentAfterLoad)};
// The device comes back after LOAD: its held LOAD answer lost, nothing answered, back under
// 0xDEADDEAD (the wrong value), dropped at once, or silent.
const std::array<Cell, kFaults> kSearchCells = {
    ok(), fails(kTimeout, kFPrep), ok(), ok(), fails(kConnection, kFPrep, kSilentAfterLoad)};
// A firmware block gets five tries; a failed PREPARE ends them at once.
const std::array<Cell, kFaults> kPrepareCells = {
    fails(kTimeout, kFPrep), fails(kTimeout, kFPrep), fails(kInvalidOption, kFPrep), fails(kConnection, kFPrep),
    fails(kTimeout, kFPrep)};
const std::array<Cell, kFaults> kChunkCells = { // DATA, SUM and WRITE alike
    ok(), fails(kTimeout, kFPrep), ok(), fails(kConnection, kFPrep), fails(kTimeout, kFPrep)};
// REBOOT has no reply; the flow only waits for the link to drop.
const std::array<Cell, kFaults> kRebootCells = {na(), na(), na(), ok(), ok()};

const Row kRows[] = {
    {"Init", "init", kInitCells},
    {"LoaderPrepare", "loader-prepare", kLoaderPrepareCells},
    {"LoaderData", "loader-data", kLoaderDataCells},
    {"LoaderSum", "loader-sum", kLoaderSumCells},
    {"Load", "load", kLoadCells},
    {"SearchAfterLoad", "search", kSearchCells},
    {"Prepare", "prepare", kPrepareCells},
    {"Data", "data", kChunkCells},
    {"Sum", "sum", kChunkCells},
    {"Write", "write", kChunkCells},
    {"Reboot", "reboot", kRebootCells},
};
// clang-format on

struct Observed {
    bool skipped = false;
    std::string setupError;
    RunResult run;
    double seconds = 0;
    Flash flash;
    std::string settings;
    std::string storeProblem; // empty: every store file is as it should be
    bool faultFired = false;
};

std::string _settingsProblem(const std::string &text) {
    for (const std::string &line : outputLines(text))
        if (line.find('=') == std::string::npos || line.front() == '=')
            return "settings line without a key: " + line;
    return "";
}

Observed _runCell(Transport transport, const Row &row, size_t fault, double bound) {
    Observed o;
    TempDir tmp;
    const std::string home = tmp.file("home");
    const std::string entry = home + "/updater/" + kSerialText;
    const std::string flashFile = tmp.file("flash.bin");
    fs::create_directories(entry);
    const Image image;
    const std::string stored = entry + "/120.bird";
    if (!image.builder.writeTo(stored) || !image.builder.writeTo(tmp.file("installed.bird"))) {
        o.setupError = "cannot write the image";
        return o;
    }
    writeFile(entry + "/.settings", kPreviousRecord);
    const std::string storedBytes = readFile(stored);

    NetnsPair net;
    if (net.refused()) {
        o.skipped = true;
        return o;
    }
    if (!net.ok() || !net.enterHost()) {
        o.setupError = "network namespaces: " + net.error();
        return o;
    }
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
    std::vector<std::string> args{"--serial",
                                  kSerialText,
                                  "--model",
                                  "13",
                                  "--version",
                                  "2F020A03",
                                  "--quiet",
                                  "--loader-image",
                                  tmp.file("installed.bird"),
                                  "--loader-flash-out",
                                  flashFile,
                                  "--loader-fault",
                                  std::string(row.phase) + ":" + kFaultFlag[fault]};
    // The search is the device's return: it leaves after LOAD on either transport.
    if (std::string(row.phase) == "search")
        args.insert(args.end(), {"--loader-leave", "silent"});
    std::unique_ptr<SimDeviceProcess> device;
    if (transport == Transport::Usb) {
        device = usb.startDevice("device", args);
    } else {
        args.insert(args.end(), {"--listen", NetnsPair::kDeviceAddress, "--discovery"});
        device = std::make_unique<SimDeviceProcess>(net.wrapperExe(), net.inDevice(SIM_DEVICE_EXE, args));
    }
    if (!device->ready()) {
        o.setupError = "the virtual device did not start";
        return o;
    }
    RunOptions options;
    options.env = usb.environment();
    options.timeoutMs = static_cast<int>((bound + 5) * 1000); // past the bound the cell fails anyway
    const auto start = std::chrono::steady_clock::now();
    o.run = runUpdater({"-u", kClosedUrl, "-i", home, "-X", "0x1", "-U", "-d", kSerialText, "-b", "120"}, options);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The flash file is written as the device leaves the link after REBOOT.
    if (o.run.exitStatus == 0)
        device->waitForLine("LEFT " + std::string(kSerialText) + " 1000", std::chrono::seconds(5));
    // The device prints its records after its answers: the run may have ended before they came.
    o.faultFired = device->waitForLine("REC LOADER FAULT", std::chrono::seconds(5));
    device.reset();
    o.flash = readSimFlash(flashFile);

    const std::string settingsPath = entry + "/.settings";
    o.settings = fs::exists(settingsPath) ? readFile(settingsPath) : "";
    for (const auto &file : fs::recursive_directory_iterator(home)) {
        if (!file.is_regular_file())
            continue;
        const std::string path = file.path().string();
        if (path == stored) {
            if (readFile(path) != storedBytes)
                o.storeProblem += "the stored image changed; ";
        } else if (path == settingsPath) {
            const std::string problem = _settingsProblem(o.settings);
            if (!problem.empty())
                o.storeProblem += problem + "; ";
        } else if (file.path().parent_path().filename() == ".locks") {
            if (file.file_size() != 0) // a run's lock on the device: empty
                o.storeProblem += "a run lock holds data: " + path + "; ";
        } else {
            o.storeProblem += "unexpected file " + path + "; ";
        }
    }
    return o;
}

std::string _cellText(const Cell &cell, const Observed &o) {
    if (cell.outcome == Cell::NotApplicable)
        return "n/a";
    char text[64];
    const RegexFound m = regexSearch(o.run.stderrText, "Failed _transfer_firmware\\(\\): (-?[0-9]+)");
    if (o.run.exitStatus == 0)
        std::snprintf(text, sizeof text, "ok %.1f s", o.seconds);
    else if (m)
        std::snprintf(text, sizeof text, "exit %d (%s) %.1f s", o.run.exitStatus, m.groups[1].c_str(), o.seconds);
    else
        std::snprintf(text, sizeof text, "exit %d %.1f s", o.run.exitStatus, o.seconds);
    return text;
}

// The checks of one cell that ran.
void _check(const char *rowName, size_t fault, const Cell &cell, const Observed &o) {
    SCOPED_TRACE(std::string(rowName) + " / " + kFaultTitle[fault]);
    ASSERT_TRUE(o.setupError.empty()) << o.setupError;
    const std::string output = "stdout:\n" + o.run.stdoutText + "stderr:\n" + o.run.stderrText;
    EXPECT_FALSE(o.run.timedOut) << output;
    EXPECT_LT(o.seconds, cell.bound) << output;
    EXPECT_TRUE(o.storeProblem.empty()) << o.storeProblem;
    // The fault did happen: a cell that never reached its exchange proves nothing.
    EXPECT_TRUE(o.faultFired) << output;
    if (cell.outcome == Cell::Success) {
        EXPECT_EQ(o.run.exitStatus, 0) << output;
        EXPECT_TRUE(regexSearch(o.run.stdoutText, "\nUpdate time: [0-9]+\\.[0-9]{4} sec\n")) << output;
        EXPECT_EQ(o.flash, Image().personalised()) << output;
        EXPECT_NE(o.settings.find("LATEST_TRANSFER=120.bird\n"), std::string::npos) << o.settings;
    } else {
        EXPECT_EQ(o.run.exitStatus, 1) << output;
        // The debug log (-X 0x1) names the failed step and the code the flow ended with.
        const std::string code = std::to_string(cell.code);
        const std::string step = std::string(_stepText(cell.step)) + " [" + code + ", " + _errorName(cell.code) + "].";
        const std::string failed = "Failed _transfer_firmware(): " + code;
        const std::vector<std::string> lines = outputLines(o.run.stderrText);
        EXPECT_NE(std::find(lines.begin(), lines.end(), step), lines.end()) << step << "\n" << output;
        EXPECT_NE(std::find(lines.begin(), lines.end(), failed), lines.end()) << failed << "\n" << output;
        EXPECT_EQ(o.settings, kPreviousRecord) << "the record changed after a failure";
    }
}

// A cell that mostly waits: a device silent after LOAD, sought for about a minute.
bool _long(const Cell &cell) { return cell.outcome != Cell::NotApplicable && cell.bound > kFew; }

const char *_transportText(Transport t) { return t == Transport::Usb ? "USB    " : "TCP/IP "; }

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Transport, Row>> {};

// A row's cells run one after another: a dozen transfers at once on two cores would make the
// virtual bus miss its 50 ms OUT deadlines, a fault of the machine rather than of the update.
// Its long waits run in LongWaits, all at once, so they hold one of ctest's slots, not four.
TEST_P(FaultMatrix, EveryFaultEndsAsStatedWithinItsBound) {
    const Transport transport = std::get<0>(GetParam());
    const Row &row = std::get<1>(GetParam());
    std::array<Observed, kFaults> observed;
    std::string line = std::string(_transportText(transport)) + row.name;
    line.resize(24, ' ');
    for (size_t f = 0; f < kFaults; ++f) {
        const Cell &cell = row.cells[f];
        if (cell.outcome != Cell::NotApplicable && !_long(cell))
            observed[f] = _runCell(transport, row, f, cell.bound);
        std::string text = _long(cell) ? "(LongWaits)" : _cellText(cell, observed[f]);
        text.resize(20, ' ');
        line += "| " + text;
    }
    std::printf("MATRIX %s\n", line.c_str());
    std::fflush(stdout);
    for (size_t f = 0; f < kFaults; ++f) {
        if (observed[f].skipped)
            GTEST_SKIP() << "network namespaces unavailable";
        if (row.cells[f].outcome != Cell::NotApplicable && !_long(row.cells[f]))
            _check(row.name, f, row.cells[f], observed[f]);
    }
}

TEST(FaultMatrixLongWaits, EndAsStatedWithinTheirBounds) {
    struct Long {
        Transport transport;
        const Row *row;
        size_t fault;
        Observed observed;
    };
    std::vector<Long> cells;
    for (Transport t : {Transport::Usb, Transport::Tcp})
        for (const Row &row : kRows)
            for (size_t f = 0; f < kFaults; ++f)
                if (_long(row.cells[f]))
                    cells.push_back(Long{t, &row, f, {}});
    ASSERT_FALSE(cells.empty());
    std::vector<std::thread> threads;
    for (Long &c : cells)
        threads.emplace_back(
            [&c] { c.observed = _runCell(c.transport, *c.row, c.fault, c.row->cells[c.fault].bound); });
    for (std::thread &t : threads)
        t.join();
    for (const Long &c : cells) {
        std::printf("MATRIX %s%s / %s: %s\n", _transportText(c.transport), c.row->name, kFaultTitle[c.fault],
                    _cellText(c.row->cells[c.fault], c.observed).c_str());
        std::fflush(stdout);
    }
    for (const Long &c : cells) {
        if (c.observed.skipped)
            GTEST_SKIP() << "network namespaces unavailable";
        _check(c.row->name, c.fault, c.row->cells[c.fault], c.observed);
    }
}

std::string _name(const ::testing::TestParamInfo<FaultMatrix::ParamType> &info) {
    return std::string(std::get<0>(info.param) == Transport::Usb ? "Usb" : "TcpIp") + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix,
                         ::testing::Combine(::testing::Values(Transport::Usb, Transport::Tcp),
                                            ::testing::ValuesIn(kRows)),
                         _name);

} // namespace
