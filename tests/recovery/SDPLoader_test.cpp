// The serial download host: the packets as they go out, the answers it accepts, and the two
// transports against the ROM simulator (a UART on a pseudo-terminal, HID reports through the
// hidapi double), up to the live loader appearing on the virtual USB bus after the jump.
#include "SDPLoader.h"

#include "HID_SDPLoader.h"
#include "LogCapture.h"
#include "Module.h"
#include "Serial_SDPLoader_unix.h"
#include "SimProcess.h"
#include "SystemClass.h"
#include "TempDir.h"
#include "VirtualUsb.h"
#include "axusb_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// A transport that records what it is given and answers from a script.
class ScriptedTransport : public SDPLoader_Interface {
  public:
    std::vector<Bytes> *sent;
    std::deque<Bytes> answers; // one per readData with a non-zero wait
    bool opens = true;
    bool hid = true;

    explicit ScriptedTransport(std::vector<Bytes> *log) : sent(log) {}
    bool init() override { return opens; }
    ssize_t writeData(const Bytes &packet) override {
        sent->push_back(packet);
        return static_cast<ssize_t>(packet.size());
    }
    ssize_t readData(Bytes &out, unsigned timeoutMs) override {
        if (timeoutMs == 0 || answers.empty())
            return 0;
        out = answers.front();
        answers.pop_front();
        return static_cast<ssize_t>(out.size());
    }
    bool getDataFromBuffer(const Bytes &in, unsigned offset, uint32_t &value) override {
        HID_SDPLoader h(0, 0); // the HID rule, on its own
        return h.getDataFromBuffer(in, offset, value);
    }
    std::vector<uint32_t> takeResponses(Bytes &in, size_t &stray) override {
        HID_SDPLoader h(0, 0);
        return h.takeResponses(in, stray);
    }
};

Bytes _hidAnswer(uint32_t word) {
    Bytes r{3, 0x56, 0x78, 0x78, 0x56, 4};
    for (int i = 0; i < 4; ++i)
        r.push_back(static_cast<uint8_t>(word >> (8 * i)));
    r.resize(70, 0);
    return r;
}

Bytes _responseReportOnly(uint32_t word) {
    const Bytes both = _hidAnswer(word);
    return Bytes(both.begin() + 5, both.end());
}

Bytes _image(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    return b;
}

// A loader image for RAM at 0x20000000 whose vector table at 0x400 names its entry.
Bytes _liveLoader(size_t n) {
    Bytes b = _image(n, 3);
    const uint8_t ivt[32] = {0xD1, 0x00, 0x20, 0x40, 0x01, 0x10, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0,
                             0x20, 0x04, 0x00, 0x20, 0x00, 0x04, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(ivt), std::end(ivt), b.begin() + 0x400);
    return b;
}

Bytes _readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool _recordHas(const std::string &path, const std::string &line) {
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (l == line)
            return true;
    return false;
}

} // namespace

TEST(SDPLoader, CommandsGoOutBigEndianAfterTheReportId) {
    EXPECT_EQ(SDPLoader::_createStatusPacket(), (Bytes{1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 2500),
              (Bytes{1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400),
              (Bytes{1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SDPLoader, WritesTheImageInDataReportsOfUpTo1024Bytes) {
    std::vector<Bytes> sent;
    auto *t = new ScriptedTransport(&sent);
    t->answers = {_hidAnswer(0xF0F0F0F0), _hidAnswer(SDPLoader::COMPLETE_WORD)};
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(t));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    const Bytes image = _image(2500);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::SDP_OK);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], SDPLoader::_createStatusPacket());
    EXPECT_EQ(sent[1], SDPLoader::_createWriteFilePacket(0x20000000, 2500));
    const size_t sizes[3] = {1025, 1025, 453};
    Bytes joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[2 + i].size(), sizes[i]);
        EXPECT_EQ(sent[2 + i][0], 2) << "data report id";
        joined.insert(joined.end(), sent[2 + i].begin() + 1, sent[2 + i].end());
    }
    EXPECT_EQ(joined, image);
}

namespace {
struct AnswerCase {
    const char *name;
    std::deque<Bytes> answers;
    int status;
    size_t probes;
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }
} // namespace
class SDPLoaderAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SDPLoaderAnswers, StatusFromWhatTheRomSays) {
    std::vector<Bytes> sent;
    auto *t = new ScriptedTransport(&sent);
    t->answers = GetParam().answers;
    SDPLoader loader;
    loader.setLoader(t);
    EXPECT_EQ(loader.writeLoader(_image(100), 0x20000000), GetParam().status);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), SDPLoader::_createStatusPacket()),
              static_cast<ptrdiff_t>(GetParam().probes));
}

INSTANTIATE_TEST_SUITE_P(
    , SDPLoaderAnswers,
    ::testing::Values(
        AnswerCase{"Complete", {_hidAnswer(0), _hidAnswer(0x88888888)}, SDPLoader::SDP_OK, 1},
        AnswerCase{"AnsweredAtTheThirdProbe", {{}, {}, _hidAnswer(0), _hidAnswer(0x88888888)}, SDPLoader::SDP_OK, 3},
        AnswerCase{"SilentRomAfterFiveProbes", {}, SDPLoader::SDP_NO_ANSWER, 5},
        AnswerCase{"OtherWordAfterTheFile", {_hidAnswer(0), _hidAnswer(0x33333333)}, SDPLoader::SDP_NOT_COMPLETE, 1},
        // The first probe's answer comes after the second's: it is not the completion word.
        AnswerCase{"LateProbeAnswerBeforeTheWord",
                   {{}, _hidAnswer(0xF0F0F0F0), _hidAnswer(0xF0F0F0F0), _hidAnswer(0x88888888)},
                   SDPLoader::SDP_OK,
                   2},
        AnswerCase{"LateProbeAnswerAndNoWord",
                   {{}, _hidAnswer(0xF0F0F0F0), _hidAnswer(0xF0F0F0F0)},
                   SDPLoader::SDP_NOT_COMPLETE,
                   2},
        // Report 4 alone (65 bytes) holds no word that counts.
        AnswerCase{"ResponseReportWithoutHabReport",
                   {_hidAnswer(0), _responseReportOnly(0x88888888)},
                   SDPLoader::SDP_NOT_COMPLETE,
                   1}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(SDPLoader, OneTransportForLife) {
    std::vector<Bytes> first, second;
    auto *a = new ScriptedTransport(&first);
    auto *b = new ScriptedTransport(&second);
    SDPLoader loader;
    EXPECT_EQ(loader.init(), SDPLoader::SDP_NO_TRANSPORT);
    EXPECT_FALSE(loader.setLoader(nullptr));
    ASSERT_TRUE(loader.setLoader(a));
    EXPECT_FALSE(loader.setLoader(b));
    delete b;
    a->opens = false;
    EXPECT_EQ(loader.init(), SDPLoader::SDP_OPEN_FAILED);
    loader.startLoader(0x20000400);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], SDPLoader::_createJumpPacket(0x20000400));
    EXPECT_TRUE(second.empty());
}

// The ROM simulator on a pseudo-terminal, spoken to over the UART transport.
class SdpOverUart : public ::testing::Test {
  protected:
    void start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--pty", "--record", dir_.file("rom.rec"), "--memory-out", dir_.file("ram.bin")});
        rom_ = std::make_unique<SimProcess>(SIM_IMX_SDP_EXE, args);
        port_ = rom_->endpoint();
        ASSERT_TRUE(loader_->setLoader(new Serial_SDPLoader(port_.c_str())));
        ASSERT_EQ(loader_->init(), SDPLoader::SDP_OK);
    }
    Bytes ram(uint32_t address, size_t n) {
        rom_->stop(); // the memory is written as the simulator ends
        const Bytes all = _readFile(dir_.file("ram.bin"));
        const size_t at = address - 0x20000000;
        return all.size() >= at + n
                   ? Bytes(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + n))
                   : Bytes{};
    }

    TempDir dir_;
    std::unique_ptr<SimProcess> rom_;
    std::string port_;
    std::unique_ptr<SDPLoader> loader_ = std::make_unique<SDPLoader>();
};

TEST_F(SdpOverUart, WritesTheImageIntoRamAndJumps) {
    start();
    const Bytes image = _liveLoader(2500);
    ASSERT_EQ(loader_->writeLoader(image, 0x20000000), SDPLoader::SDP_OK);
    loader_->startLoader(0x20000400);
    EXPECT_EQ(ram(0x20000000, image.size()), image);
    EXPECT_TRUE(_recordHas(dir_.file("rom.rec"), "WRITE_FILE 20000000 2500"));
    EXPECT_TRUE(_recordHas(dir_.file("rom.rec"), "JUMP 20000400 entry 20001001"));
}

// Faults of the ROM and of the line, late answers among them (as a loaded host or a USB serial
// adapter delivers them): each answer is matched to what it answers and none is taken for
// another; the image lands, or the transfer ends with its status within its bound.
namespace {
struct UartFault {
    const char *name;
    std::vector<std::string> args;
    int status;
    size_t imageSize = 3000;
    std::chrono::milliseconds bound = 30s;
};
void PrintTo(const UartFault &c, std::ostream *os) { *os << c.name; }
} // namespace
class SdpUartFaults : public SdpOverUart, public ::testing::WithParamInterface<UartFault> {};

TEST_P(SdpUartFaults, EndsWithTheStatusOfWhatWentWrong) {
    start(GetParam().args);
    const Bytes image = _image(GetParam().imageSize);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(loader_->writeLoader(image, 0x20000000), GetParam().status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, GetParam().bound);
    if (GetParam().status == SDPLoader::SDP_OK) {
        EXPECT_EQ(ram(0x20000000, image.size()), image);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SdpUartFaults,
    ::testing::Values(
        UartFault{"SilentRom", {"--silent"}, SDPLoader::SDP_NO_ANSWER},
        UartFault{"NoCompletionWord", {"--no-complete"}, SDPLoader::SDP_NOT_COMPLETE},
        // Paced, and longer than the line holds, so the host is still
        // sending when the word arrives.
        UartFault{"RomTalksDuringTheFile",
                  {"--talk-during", "1", "--baud", "115200"},
                  SDPLoader::SDP_DATA_IN_TRANSFER,
                  40000},
        UartFault{"FourProbesUnanswered", {"--ignore-probes", "4"}, SDPLoader::SDP_OK},
        // The first three answers (to probes) come 250 ms late: the first probe's
        // is seen in the third probe's window, and the two after it arrive while
        // the file (3.5 s on the paced line) is still going out.
        UartFault{"ProbeAnswersLate", {"--late-answers", "3:250", "--baud", "115200"}, SDPLoader::SDP_OK, 40000, 15s},
        UartFault{"CompletionWordLate", {"--late-answer", "2:500"}, SDPLoader::SDP_OK, 3000, 5s},
        UartFault{"ProbeAnswersLaterThanEveryProbe", {"--late-answers", "5:800"}, SDPLoader::SDP_NO_ANSWER, 3000, 3s},
        UartFault{
            "CompletionWordLaterThanItsWait", {"--late-answer", "2:1500"}, SDPLoader::SDP_NOT_COMPLETE, 3000, 5s}),
    [](const auto &p) { return std::string(p.param.name); });

// The jump is the last thing written before the port closes: it must reach a ROM that is slow
// to read it, not be thrown away with the port's unsent output.
TEST_F(SdpOverUart, TheJumpReachesTheRomWhenThePortClosesRightAfterIt) {
    start({"--pause-after-write", "1:500"});
    const Bytes image = _liveLoader(2500);
    ASSERT_EQ(loader_->writeLoader(image, 0x20000000), SDPLoader::SDP_OK);
    loader_->startLoader(0x20000400);
    loader_.reset(); // closes the port at once
    bool jumped = false;
    for (int i = 0; i < 200 && !jumped; ++i) { // the ROM reads the line again after 500 ms
        jumped = _recordHas(dir_.file("rom.rec"), "JUMP 20000400 entry 20001001");
        if (!jumped)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(jumped) << "the jump never reached the ROM";
}

// A ROM that stops taking bytes: the line fills and the write gives up after 2 s without
// progress, instead of spinning for ever, and the transfer ends there.
TEST_F(SdpOverUart, AStalledPortFailsTheWriteAfterTwoSeconds) {
    start({"--hang-after-bytes", "4000"});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(loader_->writeLoader(_image(256 * 1024), 0x20000000), SDPLoader::SDP_NOT_COMPLETE);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 30s);
}

TEST_F(SdpOverUart, APortHeldByAnotherProgramIsRefused) {
    start();
    Serial_SDPLoader second(port_.c_str());
    LogCapture log(DEBUG_iMXSerial);
    EXPECT_FALSE(second.init());
    EXPECT_NE(log.text().find(port_ + ": in use by another program"), std::string::npos) << log.text();
    SerialPortHold hold;
    EXPECT_EQ(hold.lock(port_.c_str()), aErrBusy);
}

// The ROM as a HID device on the virtual HID bus; after the jump the live loader it started
// is on the virtual USB bus and answers the chip's identifier words.
class SdpOverHid : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("AXOLON_SIM_HID_BUS", dir_.path().c_str(), 1);
        usb_.useInThisProcess();
        Axolon_libusb_exit();
    }
    void TearDown() override {
        Axolon_libusb_exit();
        unsetenv("AXOLON_SIM_HID_BUS");
    }
    void start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--hid", dir_.file("rom.sock"), "--record", dir_.file("rom.rec"), "--memory-out",
                                   dir_.file("ram.bin"), "--sim-device", SIM_DEVICE_EXE, "--usb-bus", usb_.dir()});
        rom_ = std::make_unique<SimProcess>(SIM_IMX_SDP_EXE, args);
    }

    TempDir dir_;
    VirtualUsbBus usb_{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
    std::unique_ptr<SimProcess> rom_;
};

TEST_F(SdpOverHid, LoaderGoesInAsReportsAndComesUpOnUsb) {
    start({"--loader-serial", "40F5849A"});
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    const Bytes image = _liveLoader(5000);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::SDP_OK);
    loader.startLoader(0x20000400);

    Tervane::Axolon::Module module(2, true, 0);
    Tervane::Axolon::LumenConfig off;
    off.enabled = false;
    off.fallback = false;
    module.setConfig(off);
    bool connected = false;
    for (int i = 0; i < 50 && !connected; ++i) { // the loader takes a moment to come up
        connected = module.connect(USB, 0x40F5849A) == aErrNone;
        if (!connected)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(connected);
    Tervane::Axolon::SystemClass system;
    system.init(&module, 0);
    for (uint8_t k = 0; k < 4; ++k) {
        uint32_t word = 0;
        ASSERT_EQ(system.getUEI32(39, k, &word), aErrNone);
        EXPECT_EQ(word, (0x40F5849Au ^ 0xC0DE0000u) + k);
    }
    module.disconnect();
    rom_->stop();
    const Bytes ram = _readFile(dir_.file("ram.bin"));
    ASSERT_GE(ram.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), ram.begin()));
}

TEST_F(SdpOverHid, OnlyTheRomsVendorAndProductOpen) {
    start();
    HID_SDPLoader wrong(0x1FC9, 0x0135);
    EXPECT_FALSE(wrong.init());
    HID_SDPLoader right(0x1FC9, 0x0130);
    EXPECT_TRUE(right.init());
}
