// Every wait of a run has a bound (docs/waits.md): with its peer frozen in the middle of the
// job (the simulator stopped with SIGSTOP, a server that takes the connection and never
// answers, a pseudo-terminal nobody reads), the real binary still ends by itself within that
// bound, says what failed, and records nothing it did not do.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BirdBuilder.h"
#include "NetnsTest.h"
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
const char *const kClosedUrl = "http://127.0.0.1:1/cgi/u";

double _seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool _fileHasLine(const std::string &path, const std::string &prefix) {
    if (!fs::exists(path))
        return false;
    for (const auto &l : outputLines(readFile(path)))
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Polls (bounded) until ready() holds.
bool _eventually(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// --- a serial port nobody reads: the link library's own stream ---

TEST(SerialWriteBound, APortWhosePeerNeverReadsFailsTheWriteWithinItsStall) {
    int master = -1, slave = -1;
    char name[256];
    termios raw{};
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    aStream *s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(name, 6, 0, 0, 0, &s), aErrNone);
    const std::vector<uint8_t> block(4096, 0x55);
    aErr err = aErrNone;
    double took = 0;
    int writes = 0;
    // The line's buffers take some tens of kilobytes; then the write must give up.
    for (; writes < 200 && err == aErrNone; ++writes) {
        const auto start = Clock::now();
        err = aStream_Write(s, block.data(), block.size());
        took = _seconds(start);
    }
    EXPECT_EQ(err, aErrIO) << "after " << writes << " writes";
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 3.0);
    // A port that stalled is not waited for in full again.
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrIO);
    EXPECT_LT(_seconds(start), 0.5);
    aStream_Destroy(&s);
    ::close(master);
    ::close(slave);
}

// --- the real binary against a peer frozen in the middle ---

class BoundedWait;

// One kind of wait: starts the peer, says when it is in the middle of the job and what to
// freeze, and what the run must end with.
struct Freeze {
    const char *name;
    // Starts the peers and returns the updater's words after -u URL -i HOME.
    std::function<std::vector<std::string>(BoundedWait &)> start;
    // True once the peer is in the middle of the job.
    std::function<bool(BoundedWait &)> inTheMiddle;
    double boundSeconds; // the run ends by then (docs/waits.md)
    std::string error;   // a line of its standard error
};

void PrintTo(const Freeze &f, std::ostream *os) { *os << f.name; }

class BoundedWait : public NetnsTest, public ::testing::WithParamInterface<Freeze> {
  public:
    TempDir tmp;
    std::string home = tmp.file("home");
    std::string entry = home + "/updater/" + kSerialText;
    std::string catalogue = tmp.file("catalogue");
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
    std::unique_ptr<SimProcess> server;
    std::unique_ptr<SimProcess> rom;
    std::unique_ptr<SimDeviceProcess> device;
    std::string url = kClosedUrl;
    std::vector<std::string> env;
    pid_t frozen = -1;
    int listener = -1;

    void SetUp() override {
        NetnsTest::SetUp();
        fs::create_directories(entry);
        fs::create_directories(catalogue + "/" + kSerialText);
    }
    void TearDown() override {
        if (frozen > 0)
            ::kill(frozen, SIGCONT); // so it can be stopped as usual
        if (listener >= 0)
            ::close(listener);
    }

    void startServer(const std::string &catalogueText) {
        writeFile(catalogue + "/catalogue.txt", catalogueText);
        server = std::make_unique<SimProcess>(SIM_SERVER_EXE, std::vector<std::string>{"--catalogue", catalogue});
        url = server->endpoint() + "/cgi/u";
    }

    // The AxoHub 4 image, stored under build 120 and given to the device to reboot into.
    void storeUsbImage() {
        BirdBuilder b;
        b.addInfo(120, "2.11.6", 0, "AxoHub 4")
            .addLoader(0x10000000, BirdBuilder::pattern(300, 1))
            .addFirmware(0x8000, BirdBuilder::pattern(3000, 2))
            .addFirmware(0x20000, BirdBuilder::pattern(700, 3))
            .addSerialOffsets(0x8040, 0x8100);
        ASSERT_TRUE(b.writeTo(entry + "/120.bird"));
        ASSERT_TRUE(b.writeTo(tmp.file("installed.bird")));
    }
    std::vector<std::string> deviceArgs() {
        return {"--serial",
                kSerialText,
                "--model",
                "13",
                "--version",
                "2F020A03",
                "--loader-image",
                tmp.file("installed.bird"),
                "--loader-leave",
                "stay",
                "--loader-flash-out",
                tmp.file("flash.bin")};
    }
    NetnsPair &net() { return *net_; }
    bool recorded() const {
        const std::string path = entry + "/.settings";
        return fs::exists(path) && readFile(path).find("LATEST_TRANSFER=") != std::string::npos;
    }
};

TEST_P(BoundedWait, TheRunEndsWithinItsBoundAndSaysWhatFailed) {
    const Freeze &f = GetParam();
    std::vector<std::string> words = f.start(*this);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> all{"-u", url, "-i", home};
    all.insert(all.end(), words.begin(), words.end());
    RunOptions options;
    options.env = env;
    options.timeoutMs = static_cast<int>(f.boundSeconds * 1000) + 30000;
    const auto start = Clock::now();
    auto running = std::async(std::launch::async, [&] { return runUpdater(all, options); });
    const bool middle = _eventually([&] { return f.inTheMiddle(*this); }, std::chrono::seconds(30));
    if (middle && frozen > 0) {
        ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
    }
    const RunResult r = running.get();
    const double took = _seconds(start);
    ASSERT_TRUE(middle) << "the job never got going\n" << r.stdoutText << r.stderrText;

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << r.stdoutText << r.stderrText;
    EXPECT_LT(took, f.boundSeconds) << r.stderrText;
    // "@" in an expected line stands for any text; "|" separates lines that will do, for a
    // freeze that may land in one step of the job or the next.
    auto matches = [](const std::string &line, const std::string &expected) {
        const size_t at = expected.find('@');
        if (at == std::string::npos)
            return line == expected;
        const std::string head = expected.substr(0, at), tail = expected.substr(at + 1);
        return line.size() >= head.size() + tail.size() && line.rfind(head, 0) == 0 &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    bool said = false;
    for (const auto &l : outputLines(r.stderrText)) {
        size_t from = 0;
        for (size_t bar = 0; bar != std::string::npos; from = bar + 1) {
            bar = f.error.find('|', from);
            said = said || matches(l, f.error.substr(from, bar == std::string::npos ? bar : bar - from));
        }
    }
    EXPECT_TRUE(said) << "no line \"" << f.error << "\" in\n" << r.stderrText;
    EXPECT_FALSE(recorded()) << "a transfer that did not happen was recorded";
}

// The LPC image: a vector table the ROM accepts and a block in the 32 KB sectors.
BirdBuilder _lpcImage() {
    const Bytes vectors = BirdBuilder::lpcVectors(BirdBuilder::pattern(512, 9));
    BirdBuilder b;
    b.addInfo(77, "3.1.4", kSerial, "AxoHub 4");
    b.addEncodedFirmware(0x0000, vectors, kChipId);
    b.addEncodedFirmware(0x10000, BirdBuilder::pattern(20000, 3), kChipId);
    return b;
}

// The i.MX live loader in two loader blocks, its vector table at 0x400.
BirdBuilder _liveLoader() {
    Bytes first = BirdBuilder::pattern(3000, 4);
    const uint8_t ivt[32] = {0xD1, 0x00, 0x20, 0x40, 0x01, 0x10, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0,
                             0x20, 0x04, 0x00, 0x20, 0x00, 0x04, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(ivt), std::end(ivt), first.begin() + 0x400);
    BirdBuilder b;
    b.addInfo(5, "1.0.0", 0xDEADDEAD, "AxoHub 4")
        .addLoader(0x20000000, first)
        .addLoader(0x20010000, BirdBuilder::pattern(1500, 5));
    return b;
}

std::vector<std::string> _startImx(BoundedWait &t, bool hid) {
    const std::string dir = t.catalogue + "/DEADDEAD";
    fs::create_directories(dir);
    EXPECT_TRUE(_liveLoader().writeTo(dir + "/5.bird"));
    t.startServer("device DEADDEAD recommend 5\nbuild DEADDEAD 5 1.0.0\n");
    // The first file's completion word is held back, so the ROM is stopped while the host
    // waits for it, however quickly the rest of the exchange goes.
    std::vector<std::string> flags{"--record",  t.tmp.file("rom.rec"), "--sim-device",  SIM_DEVICE_EXE,
                                   "--usb-bus", t.usb.dir(),           "--late-answer", "2:3000"};
    if (hid)
        flags.insert(flags.begin(), {"--hid", t.tmp.file("rom.sock")});
    else
        flags.insert(flags.begin(), {"--pty", "--baud", "115200"});
    t.rom = std::make_unique<SimProcess>(SIM_IMX_SDP_EXE, flags);
    t.frozen = t.rom->pid();
    t.env = t.usb.environment();
    for (auto &e : t.env)
        if (e.rfind("LD_PRELOAD=", 0) == 0)
            e += std::string(":") + SIM_HID_DOUBLE;
    t.env.push_back("AXOLON_SIM_HID_BUS=" + t.tmp.path());
    return {"-N", "-s", hid ? "USB" : t.rom->endpoint()};
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BoundedWait,
    ::testing::Values(
        // HTTP: the server takes the connection (the kernel completes it) and never answers;
        // the stall rule ends the first request.
        Freeze{"HttpServerNeverAnswers",
               [](BoundedWait &w) -> std::vector<std::string> {
                   w.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                   sockaddr_in a{};
                   a.sin_family = AF_INET;
                   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                   socklen_t n = sizeof a;
                   EXPECT_EQ(::bind(w.listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
                   EXPECT_EQ(::listen(w.listener, 8), 0);
                   EXPECT_EQ(::getsockname(w.listener, reinterpret_cast<sockaddr *>(&a), &n), 0);
                   w.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cgi/u";
                   return {"-G", "-d", kSerialText};
               },
               [](BoundedWait &) { return true; }, 75, "Server request failed for http://127.0.0.1:@/cgi/u"},
        // ISP over a UART: the ROM stops in the middle of the flash writes; the checksum
        // answer's 2000 empty reads (about 22 s) are the longest wait.
        Freeze{"IspRomFrozenMidTransfer",
               [](BoundedWait &w) -> std::vector<std::string> {
                   EXPECT_TRUE(_lpcImage().writeTo(w.catalogue + "/" + kSerialText + "/77.bird"));
                   w.startServer(std::string("device ") + kSerialText + " recommend 77\nbuild " + kSerialText +
                                 " 77 3.1.4\nrecovery " + kChipIdText + " " + kSerialText + " 77\n");
                   w.rom = std::make_unique<SimProcess>(
                       SIM_LPC_ISP_EXE, std::vector<std::string>{"--id", kChipIdFlag, "--baud", "115200", "--record",
                                                                 w.tmp.file("rom.rec")});
                   w.frozen = w.rom->pid();
                   return {"-U", "-t", "RECOVER", "-s", w.rom->endpoint()};
               },
               [](BoundedWait &w) { return _fileHasLine(w.tmp.file("rom.rec"), "CMD W "); }, 60,
               "Recovery Error: could not write the chip on @"},
        // SDP over a UART and over HID: the ROM stops after the first loader block.
        Freeze{"SdpUartRomFrozenMidDownload", [](BoundedWait &w) { return _startImx(w, false); },
               [](BoundedWait &w) { return _fileHasLine(w.tmp.file("rom.rec"), "WRITE_FILE "); }, 20,
               "Got no response from chip"},
        Freeze{"SdpHidRomFrozenMidDownload", [](BoundedWait &w) { return _startImx(w, true); },
               [](BoundedWait &w) { return _fileHasLine(w.tmp.file("rom.rec"), "WRITE_FILE "); }, 20,
               "Got no response from chip"},
        // USB transfers, the link's FIFO awaits and its reconnections: the device stops in the
        // middle of the update.
        Freeze{"UsbDeviceFrozenMidUpdate",
               [](BoundedWait &w) -> std::vector<std::string> {
                   w.storeUsbImage();
                   // Held after INIT by a lost loader PREPARE reply, as over TCP/IP below: the
                   // test must see INIT and stop the device before the loader stage is over.
                   std::vector<std::string> args = w.deviceArgs();
                   args.insert(args.end(), {"--loader-drop-reply", "prepare:1"});
                   w.device = w.usb.startDevice("device", args);
                   EXPECT_TRUE(w.device->ready());
                   w.frozen = w.device->pid();
                   w.env = w.usb.environment();
                   return {"-U", "-d", kSerialText, "-b", "120"};
               },
               [](BoundedWait &w) { return w.device->count("REC LOADER INIT") > 0; }, 45,
               "Error transferring loader [@]|Error starting loader [@]|NETWORK: Failed to transfer firmware"},
        // The same over TCP/IP, in the namespace.
        Freeze{"TcpDeviceFrozenMidUpdate",
               [](BoundedWait &w) -> std::vector<std::string> {
                   w.storeUsbImage();
                   std::vector<std::string> args = w.deviceArgs();
                   // A lost loader PREPARE reply (whose time-out the update rides out) holds the
                   // update for a while after INIT: an update is otherwise over, or past its
                   // loader stage, before the test sees INIT and stops the device.
                   args.insert(args.end(), {"--listen", NetnsPair::kDeviceAddress, "--discovery", "--loader-drop-reply",
                                            "prepare:1"});
                   w.device =
                       std::make_unique<SimDeviceProcess>(w.net().wrapperExe(), w.net().inDevice(SIM_DEVICE_EXE, args));
                   EXPECT_TRUE(w.device->ready());
                   // The namespace's wrapper runs the device as its child: that is what stops.
                   const std::string pid = std::to_string(w.device->pid());
                   const std::string children = readFile("/proc/" + pid + "/task/" + pid + "/children");
                   w.frozen = children.empty() ? w.device->pid() : std::stoi(children);
                   return {"-U", "-d", kSerialText, "-b", "120"};
               },
               [](BoundedWait &w) { return w.device->count("REC LOADER INIT") > 0; }, 45,
               "Error transferring loader [@]|Error starting loader [@]|NETWORK: Failed to transfer firmware"}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
