// One device, one program: a serial port is held exclusively by whoever opened it first, a
// second run on the same port or USB device is turned away at once with a message that says
// so while the first finishes its job, and concurrent downloads into one store leave one
// whole image and a settings file that loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BirdBuilder.h"
#include "KeyValueStore.h"
#include "NetnsTest.h"
#include "Pty.h"
#include "Runner.h"
#include "SimDeviceProcess.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "VirtualUsb.h"
#include "aStream.h"
#include "unix_streamserial.h"

namespace fs = std::filesystem;
using Bytes = BirdBuilder::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
const char *const kSerialText = "40F5849A";
const char *const kChipIdFlag = "1A2B3C4D,00C0FFEE,5EED0001,0BADF00D";
const char *const kChipIdText = "1A2B3C4D 00C0FFEE 5EED0001 0BADF00D";
const uint32_t kChipId[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x0BADF00D};

// Bytes that do not compress much: the image reader refuses a stream that inflates more than
// eightfold.
Bytes _payload(size_t n, unsigned seed) {
    Bytes b(n);
    uint32_t x = seed * 40503u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

double _seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits (bounded) until the file holds a line starting with prefix.
bool _waitForLineIn(const std::string &path, const std::string &prefix, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (fs::exists(path))
            for (const auto &l : outputLines(readFile(path)))
                if (l.rfind(prefix, 0) == 0)
                    return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// --- the link library's serial stream ---

struct Holder {
    const char *name;
    // Takes the port as another program would; returns the descriptor to close afterwards
    // (-1 when the holder is a stream, which is destroyed instead).
    std::function<int(const std::string &port, aStream **stream)> take;
};

void PrintTo(const Holder &h, std::ostream *os) { *os << h.name; }

class SerialStreamHeld : public ::testing::TestWithParam<Holder> {};

TEST_P(SerialStreamHeld, IsRefusedAtOnceAndFreeAgainOnceReleased) {
    Pty pty;
    aStream *first = nullptr;
    const int fd = GetParam().take(pty.path, &first);
    ASSERT_TRUE(fd >= 0 || first != nullptr);

    for (const bool framed : {false, true}) {
        aStream *second = nullptr;
        const auto start = Clock::now();
        const aErr err = framed ? aStream_CreateSerial_Packetized(pty.path.c_str(), 6, 0, 0, 0, &second)
                                : aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &second);
        EXPECT_EQ(err, aErrBusy) << (framed ? "framed" : "plain");
        EXPECT_EQ(second, nullptr);
        EXPECT_LT(_seconds(start), 0.5);
    }
    // The holder's bytes still reach the peer untouched by the refused opens.
    if (first != nullptr) {
        ASSERT_EQ(aStream_Write(first, reinterpret_cast<const uint8_t *>("ab"), 2), aErrNone);
        char got[2] = {};
        pollfd p{pty.master, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        ASSERT_EQ(::read(pty.master, got, 2), 2);
        EXPECT_EQ(std::string(got, 2), "ab");
        aStream_Destroy(&first);
    } else {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }

    aStream *again = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &again), aErrNone);
    aStream_Destroy(&again);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SerialStreamHeld,
    ::testing::Values(Holder{"AnotherStream",
                             [](const std::string &port, aStream **s) {
                                 EXPECT_EQ(aStream_CreateSerial(port.c_str(), 6, 0, 0, 0, s), aErrNone);
                                 return -1;
                             }},
                      // The advisory lock alone: what root, whom exclusive mode lets in, still meets.
                      Holder{"AnotherProgramsLock",
                             [](const std::string &port, aStream **) {
                                 const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                                 EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                                 return fd;
                             }},
                      Holder{"AnotherProgramsExclusiveMode",
                             [](const std::string &port, aStream **) {
                                 const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                                 EXPECT_EQ(::ioctl(fd, TIOCEXCL), 0);
                                 return fd;
                             }}),
    [](const auto &row) { return std::string(row.param.name); });

// --- the real binary, twice at the same time ---

class Exclusive : public NetnsTest {
  protected:
    TempDir tmp;
    std::string home = tmp.file("home");
    std::string catalogue = tmp.file("catalogue");
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};

    void SetUp() override {
        NetnsTest::SetUp();
        fs::create_directories(home);
        fs::create_directories(catalogue + "/" + kSerialText);
    }

    // The catalogue names the device, its build and, for the ROM, the fingerprint.
    void serve(const BirdBuilder &image, uint64_t build) {
        writeFile(catalogue + "/catalogue.txt", std::string("device ") + kSerialText + " recommend " +
                                                    std::to_string(build) + "\nbuild " + kSerialText + " " +
                                                    std::to_string(build) + " 3.1.4\nrecovery " + kChipIdText + " " +
                                                    kSerialText + " " + std::to_string(build) + "\n");
        ASSERT_TRUE(image.writeTo(catalogue + "/" + kSerialText + "/" + std::to_string(build) + ".bird"));
    }

    RunResult run(const std::string &url, std::vector<std::string> words, std::vector<std::string> env = {}) {
        std::vector<std::string> all{"-u", url, "-i", home};
        all.insert(all.end(), words.begin(), words.end());
        RunOptions options;
        options.env = std::move(env);
        options.timeoutMs = 90000;
        RunResult r = runUpdater(all, options);
        EXPECT_FALSE(r.timedOut);
        return r;
    }
};

// An LPC image for the chip: a vector table the ROM accepts and a block in the 32 KB sectors.
struct LpcImage {
    BirdBuilder builder;
    std::map<uint32_t, Bytes> plain;
};

LpcImage _lpcImage(uint64_t build) {
    LpcImage image;
    image.plain = {{0x0000, BirdBuilder::lpcVectors(_payload(512, 9))}, {0x10000, _payload(20000, 3)}};
    image.builder.addInfo(build, "3.1.4", kSerial, "AxoHub 4");
    for (const auto &[address, bytes] : image.plain)
        image.builder.addEncodedFirmware(address, bytes, kChipId);
    return image;
}

// A recovery holds the ROM's line to the end: a fingerprint asked for meanwhile is told the
// port is in use, at once, and neither the ROM nor the flash sees anything of it.
TEST_F(Exclusive, ASecondRunOnTheSerialPortIsToldItIsInUseWhileTheFirstRecovers) {
    const LpcImage image = _lpcImage(77);
    serve(image.builder, 77);
    SimProcess server(SIM_SERVER_EXE, {"--catalogue", catalogue});
    const std::string url = server.endpoint() + "/cgi/u";
    const std::string rec = tmp.file("rom.rec"), flash = tmp.file("flash.bin");
    // Paced like a real UART, so the recovery lasts long enough to meet the second run.
    SimProcess rom(SIM_LPC_ISP_EXE, {"--id", kChipIdFlag, "--baud", "115200", "--flash-out", flash, "--record", rec});

    auto first = std::async(std::launch::async, [&] {
        return run(url, {"-U", "-t", "RECOVER", "-s", rom.endpoint()});
    });
    ASSERT_TRUE(_waitForLineIn(rec, "CMD W ", std::chrono::seconds(30))) << "the recovery never wrote";
    const auto start = Clock::now();
    const RunResult second = run(url, {"-N", "-s", rom.endpoint()});
    const double took = _seconds(start);
    const RunResult r = first.get();

    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(outputLines(second.stderrText).at(0), "Serial port " + rom.endpoint() + " is in use by another program")
        << second.stderrText;
    EXPECT_LT(took, 5.0);
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    rom.stop();
    Bytes expected(0x80000, 0xFF);
    for (const auto &[address, bytes] : image.plain)
        std::copy(bytes.begin(), bytes.end(), expected.begin() + address);
    EXPECT_TRUE(readFileBytes(flash) == expected) << "the flash is not the image";
    // One handshake: the refused run never reached the ROM.
    size_t syncs = 0;
    for (const auto &l : outputLines(readFile(rec)))
        syncs += l.rfind("SYNC ", 0) == 0;
    EXPECT_EQ(syncs, 1u) << readFile(rec);
}

// The generic image of the AxoHub 4 for the USB update, in enough blocks to keep the update
// going for a while.
BirdBuilder _usbImage(uint64_t build) {
    BirdBuilder b;
    b.addInfo(build, "2.11.6", 0, "AxoHub 4").addLoader(0x10000000, _payload(300, 1));
    for (unsigned i = 0; i < 40; ++i)
        b.addFirmware(0x8000 + i * 0x1000, _payload(3000, 2 + i));
    b.addSerialOffsets(0x8040, 0x8100);
    return b;
}

struct SecondUpdate {
    const char *name;
    bool ownStore;     // the second run keeps its own store (another user, say)
    const char *after; // the start of the device's line after which the second run starts
    std::string error; // the second run's last line
};

void PrintTo(const SecondUpdate &c, std::ostream *os) { *os << c.name; }

class TwoUpdates : public Exclusive, public ::testing::WithParamInterface<SecondUpdate> {};

// One device, two updates at once: the second is turned away at once, saying why, and the
// first one's image is what the device runs. Through one store the second meets the first's
// hold on the device from its start (the device leaves and comes back during the job, and
// must not be taken in between); through another store, the claim of the interface the first
// holds.
TEST_P(TwoUpdates, TheSecondIsTurnedAwayAndTheFirstCompletes) {
    const SecondUpdate &c = GetParam();
    const BirdBuilder image = _usbImage(120);
    const std::string otherHome = tmp.file("other");
    for (const std::string &h : {home, otherHome}) {
        fs::create_directories(h + "/updater/" + kSerialText);
        ASSERT_TRUE(image.writeTo(h + "/updater/" + kSerialText + "/120.bird"));
    }
    ASSERT_TRUE(image.writeTo(tmp.file("installed.bird")));
    auto device = usb.startDevice("device", {"--serial", kSerialText, "--model", "13", "--version", "2F020A03",
                                             "--loader-image", tmp.file("installed.bird"), "--loader-flash-out",
                                             tmp.file("flash.bin"), "--loader-leave", "stay"});
    ASSERT_TRUE(device->ready());
    const char *const closed = "http://127.0.0.1:1/cgi/u";
    const std::vector<std::string> words{"-U", "-d", kSerialText, "-b", "120"};

    auto first = std::async(std::launch::async, [&] { return run(closed, words, usb.environment()); });
    bool there = false;
    for (int i = 0; i < 3000 && !there; ++i) {
        for (const auto &l : device->lines())
            there = there || l.rfind(c.after, 0) == 0;
        if (!there)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!there) {
        const RunResult r = first.get();
        FAIL() << "the first update never got there\n" << r.stdoutText << r.stderrText;
    }
    std::vector<std::string> all{"-u", closed, "-i", c.ownStore ? otherHome : home};
    all.insert(all.end(), words.begin(), words.end());
    RunOptions options;
    options.env = usb.environment();
    options.timeoutMs = 60000;
    const auto start = Clock::now();
    auto refused = std::async(std::launch::async, [&] { return runUpdater(all, options); });
    // The device prints a line per packet: its output is read on, or it would stall on a full pipe.
    for (int i = 0; i < 2000 && first.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        device->lines();
    const RunResult second = refused.get();
    const double took = _seconds(start);
    const RunResult r = first.get();

    EXPECT_EQ(second.exitStatus, 1);
    const std::vector<std::string> errors = outputLines(second.stderrText);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.error) << second.stderrText;
    EXPECT_LT(took, 10.0);
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_EQ(device->count("REC LOADER INIT"), 1u) << "the refused run reached the loader";
    EXPECT_EQ(device->count("REC LOADER LOAD"), 1u);
    // The flash file holds the personalised image: the serial word in the first block.
    const std::string flash = readFile(tmp.file("flash.bin"));
    EXPECT_NE(flash.find(std::string("\x9A\x84\xF5\x40", 4)), std::string::npos);
    EXPECT_NE(readFile(home + "/updater/" + kSerialText + "/.settings").find("LATEST_TRANSFER=120.bird\n"),
              std::string::npos);
    const std::string other = otherHome + "/updater/" + kSerialText + "/.settings";
    EXPECT_FALSE(fs::exists(other) && readFile(other).find("LATEST_TRANSFER=") != std::string::npos)
        << "the refused run recorded a transfer";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoUpdates,
    ::testing::Values(SecondUpdate{"ThroughOneStore", false, "REC LOADER INIT",
                                   "Device 40F5849A is being updated by another run of the updater"},
                      SecondUpdate{"ThroughAnotherStoreAtTheClaim", true, "REC LOADER PREPARE 00008000",
                                   "USB device 40F5849A is in use by another program"}),
    [](const auto &row) { return std::string(row.param.name); });

// Ten downloads of one build into one store at the same time: every run ends, and the store
// holds the whole image, no temporary left beside it, and a settings file that loads.
TEST_F(Exclusive, TenConcurrentDownloadsLeaveOneWholeImageAndSettingsThatLoad) {
    BirdBuilder image;
    image.addInfo(140, "2.12.1", kSerial, "AxoHub 4").addFirmware(0x8000, _payload(3000, 7));
    serve(image, 140);
    SimProcess server(SIM_SERVER_EXE, {"--catalogue", catalogue});
    const std::string url = server.endpoint() + "/cgi/u";

    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < 10; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return run(url, {"-G", "-d", kSerialText}); }));
    for (auto &f : runs) {
        const RunResult r = f.get();
        EXPECT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    }

    const std::string entry = home + "/updater/" + kSerialText;
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(entry))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".settings", "140.bird"}));
    EXPECT_TRUE(readFileBytes(entry + "/140.bird") == readFileBytes(catalogue + "/" + kSerialText + "/140.bird"))
        << "the stored image is not the served one";

    KeyValueStore settings;
    settings.Load((entry + "/.settings").c_str());
    EXPECT_EQ(settings.GetString("LATEST_DOWNLOAD"), "140.bird");
    EXPECT_FALSE(settings.GetString("LAST_DOWNLOAD_DATE").empty());
    EXPECT_FALSE(settings.GetString("CREATED_TIME").empty());
    // Every line is a key and a value: nothing torn or interleaved.
    for (const auto &l : outputLines(readFile(entry + "/.settings")))
        EXPECT_NE(l.find('='), std::string::npos) << l;
}

} // namespace
