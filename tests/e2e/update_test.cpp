// -U of the real binary against the virtual device: on the virtual USB bus (libusb double), over
// TCP/IP in a network namespace, and behind a router. Each run checks what the user sees, what
// the device ends up holding in its flash and what the store records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "NetnsTest.h"
#include "Runner.h"
#include "SimDeviceProcess.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "TextMatch.h"
#include "VirtualUsb.h"

namespace fs = std::filesystem;
using Bytes = BirdBuilder::Bytes;
using Flash = SimFlash;

namespace {

// Must be the same value as kSerialText, its hexadecimal spelling. The device is started with the
// text, while the expected flash is worked out from the number.
constexpr uint32_t kSerial = 0x40F5849A;
const char *const kSerialText = "40F5849A";
const char *const kClosedUrl = "http://127.0.0.1:1/cgi/u"; // nothing listens: no server
const char *const kModel = "AxoHub 4";                     // the virtual device's model 13

// Device addresses of the generic image's personalisation.
constexpr uint32_t kFirmwareA = 0x00008000;
constexpr uint32_t kFirmwareB = 0x00020000;
// 0x8040 and 0x8100 both lie inside firmware A, whose 3000 bytes span 0x8000 to 0x8BB7, so
// personalisation never touches firmware B.
constexpr uint32_t kSerialWordAt = kFirmwareA + 0x40;
constexpr uint32_t kDescriptorAt = kFirmwareA + 0x100;

// Keeps the block contents beside the builder, so a test can work out the expected flash from the
// same bytes the image was made of.
struct Image {
    BirdBuilder builder;
    Bytes loader = BirdBuilder::pattern(300, 1);
    Bytes firmwareA = BirdBuilder::pattern(3000, 2); // three chunks of the device's 1024-byte blocks
    Bytes firmwareB = BirdBuilder::pattern(700, 3);
};

// A generic image for the AxoHub 4: one loader block, two firmware blocks, serial offsets.
Image _generic(uint64_t build, const std::string &version, const char *model = kModel) {
    Image image;
    // The model is a parameter so the refusal cases can build this same layout for a model the
    // device does not have.
    image.builder.addInfo(build, version, 0, model)
        .addLoader(0x10000000, image.loader)
        .addFirmware(kFirmwareA, image.firmwareA)
        .addFirmware(kFirmwareB, image.firmwareB)
        .addSerialOffsets(kSerialWordAt, kDescriptorAt);
    return image;
}

// What the flash must hold after the generic image went into device `serial`: the serial word
// little-endian, the descriptor text in every second byte (worked out here, not by the updater).
Flash _personalised(const Image &image, uint32_t serial) {
    // Only firmware A is personalised; firmware B is expected exactly as built, and the loader is
    // not among the expected flash blocks.
    return {{kFirmwareA, BirdBuilder::personalised(image.firmwareA, kFirmwareA, kSerialWordAt, kDescriptorAt, serial)},
            {kFirmwareB, image.firmwareB}};
}

// Matches whole lines only, so a line that merely contains the text does not count.
bool _has(const std::string &text, const std::string &line) {
    for (const auto &l : outputLines(text))
        if (l == line)
            return true;
    return false;
}

// Wall time in seconds as a fraction, used for the time bounds the tests put on a run.
double _seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fixture for one device serial. It holds a temporary home with the store entry for that serial,
// the flash file the device writes, a virtual USB bus and every device started. NetnsTest supplies
// net_ for the TCP/IP cases.
class Update : public NetnsTest {
  protected:
    TempDir tmp;
    std::string home = tmp.file("home");
    std::string entry = home + "/updater/" + kSerialText;
    std::string flashFile = tmp.file("flash.bin");
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
    // unique_ptr keeps each device at a fixed address, so the references returned by usbDevice and
    // tcpDevice stay valid as more devices are added.
    std::vector<std::unique_ptr<SimDeviceProcess>> devices;
    // Set by every run() and read by the time-bound checks.
    double elapsed = 0;

    void SetUp() override {
        // The base set-up runs first. Then the entry directory is made, so store() and the
        // updater's record have a place to go.
        NetnsTest::SetUp();
        fs::create_directories(entry);
    }

    // Puts the image in the store as BUILD.bird, and a copy for the device to reboot into.
    void store(const Image &image, uint64_t build) {
        ASSERT_TRUE(image.builder.writeTo(entry + "/" + std::to_string(build) + ".bird"));
        // installed.bird is what deviceArgs passes as --loader-image, so the device comes back
        // running the image just stored.
        ASSERT_TRUE(image.builder.writeTo(tmp.file("installed.bird")));
    }

    std::vector<std::string> deviceArgs(std::vector<std::string> extra) {
        // This is the identity the updater checks against; model 13 is the AxoHub 4 that the
        // images name. The extra words from the caller are appended after these.
        std::vector<std::string> args{"--serial",           kSerialText, "--model",        "13",
                                      "--version",          "2F020A03",  "--loader-image", tmp.file("installed.bird"),
                                      "--loader-flash-out", flashFile};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    SimDeviceProcess &usbDevice(std::vector<std::string> extra = {}) {
        devices.push_back(usb.startDevice("device", deviceArgs(extra)));
        EXPECT_TRUE(devices.back()->ready());
        return *devices.back();
    }

    SimDeviceProcess &tcpDevice(std::vector<std::string> extra) {
        std::vector<std::string> args = deviceArgs(extra);
        args.insert(args.end(), {"--listen", NetnsPair::kDeviceAddress, "--discovery"});
        // The device runs inside the device namespace through the wrapper, listening on the device
        // address with discovery on, so the updater can reach it only over TCP/IP.
        devices.push_back(std::make_unique<SimDeviceProcess>(net_->wrapperExe(), net_->inDevice(SIM_DEVICE_EXE, args)));
        EXPECT_TRUE(devices.back()->ready());
        return *devices.back();
    }

    RunResult run(std::vector<std::string> words, const std::string &url = kClosedUrl) {
        // Every run names the URL and the home store first; tests pass only the words that differ.
        std::vector<std::string> all{"-u", url, "-i", home};
        all.insert(all.end(), words.begin(), words.end());
        RunOptions options;
        // The bus environment makes the updater use the libusb double instead of real USB.
        options.env = usb.environment();
        // 90 s is above every bound the fault cases set (30 or 45 s), so those bounds, not this
        // time-out, decide whether a slow run fails.
        options.timeoutMs = 90000;
        const auto start = std::chrono::steady_clock::now();
        RunResult r = runUpdater(all, options);
        elapsed = _seconds(start);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    std::string settings() const {
        const std::string path = entry + "/.settings";
        // A missing settings file reads as empty, so recorded() is false when nothing was written.
        return fs::exists(path) ? readFile(path) : "";
    }
    bool recorded() const { return settings().find("LATEST_TRANSFER=") != std::string::npos; }
};

// The whole job on USB, then -D shows what the device runs now.
TEST_F(Update, UsbInstallsThePersonalisedImageRecordsItAndTheDeviceRunsIt) {
    const Image image = _generic(120, "2.11.6");
    store(image, 120);
    usbDevice({"--loader-leave", "silent"});
    const RunResult r = run({"-U", "-d", kSerialText, "-b", "120"});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));

    const std::vector<std::string> lines = outputLines(r.stdoutText);
    // 304 = 300 + 4 and 3708 = 3004 + 704: each block is reported four bytes longer than the data
    // it was built from.
    const std::vector<std::string> expected = {
        "Updating firmware with build: 120",
        "Transferring loader to device",
        "Transferring loader block 1 of 1, 304 bytes",
        "Transferred 1 blocks, 304 total bytes",
        "Starting Load on Device",
        "Transferring firmware block 1 of 2, 3004 bytes",
        "Transferring firmware block 2 of 2, 704 bytes",
        "Transferred 2 blocks, 3708 total bytes",
    };
    // Walks the output once, moving to the next expected line on each match. Other lines may come
    // between the expected ones, but their order must hold; at stops at the first line not found.
    size_t at = 0;
    for (const auto &line : lines)
        if (at < expected.size() && line == expected[at])
            ++at;
    EXPECT_EQ(at, expected.size()) << "missing or out of order: " << (at < expected.size() ? expected[at] : "") << "\n"
                                   << r.stdoutText;
    // The update time must be printed with exactly four decimal places.
    EXPECT_TRUE(regexSearch(r.stdoutText, "\nUpdate time: [0-9]+\\.[0-9]{4} sec\n")) << r.stdoutText;
    EXPECT_NE(settings().find("LATEST_TRANSFER=120.bird\n"), std::string::npos) << settings();
    // The date must begin with weekday and month abbreviations, as ctime-style text does.
    EXPECT_TRUE(regexSearch(settings(), "\nLAST_TRANSFER_DATE=[A-Z][a-z]{2} [A-Z][a-z]{2} .+\n")) << settings();

    // The device restarts into its new firmware and comes back.
    ASSERT_TRUE(devices.back()->waitForLine("PLUGGED", std::chrono::seconds(10), 2)); // after LOAD, after REBOOT
    const RunResult d = run({"-D"});
    // -D must list the serial with version 2.11.6 and build 120, which the device only shows once
    // it runs the new image.
    EXPECT_TRUE(regexSearch(d.stdoutText, "\n    40F5849A  04 .*  2\\.11\\.6 \\(       120\\)")) << d.stdoutText;
}

// One way the device can come back on USB after LOAD, with the flags that make the device double
// behave that way.
struct Reappearance {
    const char *name;
    std::vector<std::string> flags;
    bool freshContext; // the search needs a refreshed USB context
};

// Lets gtest print each case by its name.
void PrintTo(const Reappearance &r, std::ostream *os) { *os << r.name; }

class UsbReappears : public Update, public ::testing::WithParamInterface<Reappearance> {};

TEST_P(UsbReappears, TheDeviceIsFoundAgainAfterLoad) {
    const Image image = _generic(120, "2.11.6");
    store(image, 120);
    usbDevice(GetParam().flags);
    const RunResult r = run({"-U", "-d", kSerialText, "-b", "120", "-X", "0x10000"});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));
    EXPECT_TRUE(recorded());
    // The refresh is detected only from this stderr message, and it must appear exactly when the
    // case expects it.
    const bool refreshed =
        r.stderrText.find("Failed enumeration after 3 tries, refreshing libusb context.") != std::string::npos;
    EXPECT_EQ(refreshed, GetParam().freshContext) << r.stderrText;
    if (GetParam().freshContext) {
        // The refreshed context is a new one: the double numbers each context it makes.
        size_t inits = 0;
        for (const auto &line : usb.recordLines())
            inits += line.rfind("INIT ", 0) == 0;
        // At least two contexts: the first one and the refreshed one.
        EXPECT_GE(inits, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbReappears,
    ::testing::Values(
        Reappearance{"UnderItsSerialNumber", {"--loader-leave", "silent"}, false},
        Reappearance{"UnderTheDefaultSerial", {"--loader-leave", "silent", "--loader-back-as-default"}, false},
        // Away longer than the loader's own ten reconnections (about 6 s): the
        // flow's search on USB takes over, refreshing the context before its third try.
        Reappearance{"AfterARefreshedContext", {"--loader-leave", "silent", "--loader-away-ms", "8000"}, true}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Update, TcpIpIsUsedWhenUsbDoesNotHaveTheDevice) {
    const Image image = _generic(120, "2.11.6");
    store(image, 120);
    // The device exists only in the network namespace, so the USB search finds nothing and the
    // updater must go on to TCP/IP.
    tcpDevice({"--loader-leave", "stay"});
    const RunResult r = run({"-U", "-d", kSerialText, "-b", "120"});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));
    EXPECT_TRUE(recorded());
}

TEST_F(Update, ThroughARouterTheDeviceIsFoundOnItsBus) {
    const Image image = _generic(120, "2.11.6");
    store(image, 120);
    // The router carries the device at bus address 8; its own link never drops.
    SimDeviceProcess &router = tcpDevice({"--serial", "12345678", "--address", "2", "--routed", "40F5849A:8"});
    // -r names the router by its serial, while -d still names the device the router carries.
    const RunResult r = run({"-U", "-d", kSerialText, "-r", "12345678", "-b", "120"});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_TRUE(recorded());
    // Routing is on while the device is reached through the router, and off afterwards.
    const std::vector<std::string> lines = router.lines();
    std::vector<std::string> routes;
    for (const auto &line : lines)
        if (line.rfind("REC ROUTE ", 0) == 0)
            routes.push_back(line);
    // Two on/off pairs, the last one ending off, so routing is never left on after the run.
    EXPECT_EQ(routes, (std::vector<std::string>{"REC ROUTE 1", "REC ROUTE 0", "REC ROUTE 1", "REC ROUTE 0"}));
    EXPECT_LT(elapsed, 30.0) << "the reboot wait through a router is one pass";
}

TEST_F(Update, TheFileGivenIsInstalledAndRecordedAsGiven) {
    const Image image = _generic(77, "2.11.6");
    ASSERT_TRUE(image.builder.writeTo(tmp.file("installed.bird")));
    fs::remove_all(home); // a device the store does not know yet
    usbDevice({"--loader-leave", "stay"});
    // The path given is the same file the device reboots into.
    const std::string given = tmp.file("installed.bird");
    const RunResult r = run({"-U", "-d", kSerialText, "-f", given});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));
    // The record goes into the device's own entry, made for it, and nowhere else.
    EXPECT_NE(settings().find("LATEST_TRANSFER=" + given + "\n"), std::string::npos) << settings();
    // A relative .settings file would mean the record went to the current directory instead of the
    // entry.
    EXPECT_FALSE(fs::exists(".settings"));
}

TEST_F(Update, TheBuildChoiceFallsBackToTheLatestDownloadWhenTheRecommendationIsNotStored) {
    const Image image = _generic(120, "2.11.6");
    store(image, 120);
    // The latest download is 120, while the catalogue below recommends 130, which is not in the
    // store.
    writeFile(entry + "/.settings", "LATEST_DOWNLOAD=120.bird\n");
    const std::string catalogue = tmp.file("catalogue");
    fs::create_directories(catalogue);
    writeFile(catalogue + "/catalogue.txt", "device 40F5849A recommend 130\nbuild 40F5849A 130 2.12.0\n");
    // --record makes the server write each request it gets to requests.txt, which is read at the
    // end.
    SimProcess server(SIM_SERVER_EXE, {"--catalogue", catalogue, "--record", tmp.file("requests.txt")});
    usbDevice({"--loader-leave", "stay"});
    // The URL points at the simulated server instead of the closed port.
    const RunResult r = run({"-U", "-d", kSerialText}, server.endpoint() + "/cgi/u");
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_TRUE(
        _has(r.stdoutText, "New firmware is available.  Updater will proceed if valid firmware is found locally."));
    EXPECT_TRUE(_has(r.stdoutText, "Updating with the Latest Download"));
    EXPECT_TRUE(_has(r.stdoutText, "Updating firmware with build: 120"));
    EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));
    // The update never downloads by itself.
    EXPECT_EQ(readFile(tmp.file("requests.txt")).find("op=get"), std::string::npos);
}

TEST_F(Update, GetThenUpdateInstallsTheBuildJustDownloaded) {
    const Image image = _generic(140, "2.12.1");
    // Only the device's reboot copy is written here; the store gets build 140 through -G from the
    // catalogue.
    ASSERT_TRUE(image.builder.writeTo(tmp.file("installed.bird")));
    const std::string catalogue = tmp.file("catalogue");
    fs::create_directories(catalogue + "/40F5849A");
    writeFile(catalogue + "/catalogue.txt", "device 40F5849A recommend 140\nbuild 40F5849A 140 2.12.1\n");
    ASSERT_TRUE(image.builder.writeTo(catalogue + "/40F5849A/140.bird"));
    SimProcess server(SIM_SERVER_EXE, {"--catalogue", catalogue});
    usbDevice({"--loader-leave", "stay"});
    // -G and -U in one run: the store starts empty, so 140 can only be installed if the download
    // finished before the build was chosen.
    const RunResult r = run({"-G", "-U", "-d", kSerialText}, server.endpoint() + "/cgi/u");
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_TRUE(_has(r.stdoutText, "Updating firmware with build: 140"));
    EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));
    EXPECT_NE(settings().find("LATEST_TRANSFER=140.bird\n"), std::string::npos) << settings();
}

// A case where -U must stop before the loader is sent: the words added to the command line, what
// the store holds, the image's model and serial, and the error lines that must appear.
struct Refusal {
    const char *name;
    std::vector<std::string> words; // after -U -d SERIAL
    // false leaves the store empty.
    bool storeImage;
    const char *imageModel;
    uint32_t imageSerial; // 0: generic
    std::vector<std::string> errors;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class UpdateRefused : public Update, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UpdateRefused, NothingIsWrittenOrRecorded) {
    const Refusal &c = GetParam();
    Image image = _generic(120, "2.11.6", c.imageModel);
    // A device-specific image is built afresh without serial offsets or firmware B, so it names a
    // serial other than the device's.
    if (c.imageSerial != 0) {
        image.builder = BirdBuilder();
        image.builder.addInfo(120, "2.11.6", c.imageSerial, c.imageModel)
            .addLoader(0x10000000, image.loader)
            .addFirmware(kFirmwareA, image.firmwareA);
    }
    if (c.storeImage)
        store(image, 120);
    SimDeviceProcess &device = usbDevice({"--loader-leave", "stay"});
    std::vector<std::string> words{"-U", "-d", kSerialText};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const RunResult r = run(words);
    EXPECT_EQ(r.exitStatus, 1) << r.stdoutText << r.stderrText;
    for (const auto &e : c.errors)
        EXPECT_TRUE(_has(r.stderrText, e)) << e << "\n" << r.stderrText;
    EXPECT_FALSE(recorded());
    // No LOAD reached the device and the flash file stays empty: the refusal must come before any
    // transfer.
    EXPECT_EQ(device.count("REC LOADER LOAD"), 0u);
    EXPECT_TRUE(readSimFlash(flashFile).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefused,
    ::testing::Values(
        Refusal{
            "ModelMismatch",
            {"-b", "120"},
            true,
            "AxoCore 1",
            0,
            {"Connected device model and Bird file model do not match [AxoHub 4] (0)", "Birdfile failed validation"}},
        Refusal{"ImageOfAnotherDevice", {"-b", "120"}, true, kModel, 0x11111111, {"Birdfile failed validation"}},
        Refusal{"BuildNotInTheStore", {"-b", "99"}, true, kModel, 0, {"Failed to load bird file"}},
        Refusal{"NoBuildAtAll", {}, false, kModel, 0, {"Could not find valid build for this device."}}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Update, OverrideInstallsAnImageThatWouldBeRefused) {
    Image image;
    // Both the serial and the model differ from the device, and no serial offsets are given.
    image.builder.addInfo(120, "2.11.6", 0x11111111, "AxoCore 1")
        .addLoader(0x10000000, image.loader)
        .addFirmware(kFirmwareA, image.firmwareA)
        .addFirmware(kFirmwareB, image.firmwareB);
    store(image, 120);
    usbDevice({"--loader-leave", "stay"});
    // -OVERRIDE lets through an image that checks like those in UpdateRefused would refuse.
    const RunResult r = run({"-U", "-d", kSerialText, "-b", "120", "-OVERRIDE"});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    // With no serial offsets the blocks go in unchanged, so the expected flash is the raw
    // firmware.
    EXPECT_EQ(readSimFlash(flashFile), (Flash{{kFirmwareA, image.firmwareA}, {kFirmwareB, image.firmwareB}}));
}

// A fault the device double injects, whether the update still succeeds, a line to look for in the
// output, and the time within which the run must end.
struct Fault {
    const char *name;
    std::vector<std::string> flags;
    bool succeeds;
    std::string line;    // a line the run shows (stdout on success, stderr on failure); "" none
    double boundSeconds; // the run ends by then
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class UpdateFault : public Update, public ::testing::WithParamInterface<Fault> {};

TEST_P(UpdateFault, EndsAsItShouldWithinItsBound) {
    const Fault &f = GetParam();
    const Image image = _generic(120, "2.11.6");
    store(image, 120);
    std::vector<std::string> flags{"--loader-leave", "stay"};
    flags.insert(flags.end(), f.flags.begin(), f.flags.end());
    usbDevice(flags);
    const RunResult r = run({"-U", "-d", kSerialText, "-b", "120"});
    EXPECT_EQ(r.exitStatus, f.succeeds ? 0 : 1) << r.stdoutText << r.stderrText;
    EXPECT_LT(elapsed, f.boundSeconds);
    if (!f.line.empty()) {
        EXPECT_TRUE(_has(f.succeeds ? r.stdoutText : r.stderrText, f.line)) << r.stdoutText << r.stderrText;
    }
    // A failed run must leave no record, and a passing run must leave one.
    EXPECT_EQ(recorded(), f.succeeds);
    if (f.succeeds) {
        // The flash is compared only when the run succeeds.
        EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFault,
    ::testing::Values(Fault{"WrongDataCountIsResent", {"--loader-wrong-count", "20"}, true, "", 30},
                      Fault{"WrongSumRetriesTheBlock", {"--loader-wrong-sum", "2"}, true, "  Retry 1", 30},
                      Fault{"DroppedDataReplyIsRetried", {"--loader-drop-reply", "data:30"}, true, "", 30},
                      Fault{"LoaderPrepareTimeoutIsTolerated", {"--loader-drop-reply", "prepare:1"}, true, "", 30},
                      // Every firmware PREPARE refused: each block's five tries end at once.
                      Fault{"PrepareRefused", {"--loader-prepare-status", "1:firmware"}, false, "", 30},
                      // Gone for good after LOAD: the loader's ten reconnections, then fifteen searches.
                      Fault{"NeverBackAfterLoad", {"--loader-leave", "silent", "--loader-never-back"}, false, "", 45},
                      Fault{"UnpluggedMidFirmware", {"--loader-unplug-after", "40"}, false, "", 45}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Update, UeiBytesTravelInBatchedWritesAndFlashTheSameImage) {
    const Image image = _generic(120, "2.11.6");
    store(image, 120);
    // With the device's UEI mode on, its log gains REC LOADER UEI lines, which are counted below.
    SimDeviceProcess &device = usbDevice({"--loader-leave", "stay", "--loader-uei"});
    const RunResult r = run({"-U", "-d", kSerialText, "-b", "120", "-m", "1"});
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_EQ(readSimFlash(flashFile), _personalised(image, kSerial));
    size_t ueiValues = 0;
    for (const auto &line : device.lines())
        ueiValues += line.rfind("REC LOADER UEI ", 0) == 0;
    EXPECT_GT(ueiValues, 0u);
    // Pooled: some OUT transfers carry more than one packet's 30 bytes.
    size_t batched = 0;
    for (const auto &line : usb.recordLines()) {
        // Group 1 is compared with the 30-byte packet size; any larger value counts as one batched
        // write.
        const RegexFound m = regexSearch(line, "^OUT \\S+ 02 ([0-9]+) 0 ");
        if (m && std::stoi(m.groups[1]) > 30)
            ++batched;
    }
    EXPECT_GT(batched, 0u);
}

} // namespace
