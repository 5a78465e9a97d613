// The ROM simulators on their pseudo-terminals: the LPC host over a real serial stream, the
// exclusive hold on a port, and the archive's own ROM tools driving each simulator, which
// shows the simulators speak the protocols as those tools know them rather than as this
// project's hosts read them. The tool tests skip where the tools are not installed.
#include "NXPSerial.h"

#include "BirdBuilder.h"
#include "Runner.h"
#include "SimProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

Bytes _readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void _writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool _installed(const char *tool) { return access(tool, X_OK) == 0; }

// Firmware whose first eight words add up to zero, as the LPC ROM wants for user code.
Bytes _lpcFirmware(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return BirdBuilder::lpcVectors(std::move(b));
}

std::string _recordText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

namespace {
struct SpeedCase {
    const char *name;
    uint32_t asked, chosen;
};
void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.name; }
} // namespace
class LpcConnect : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(LpcConnect, OpensAtTheListedSpeedAndSynchronises) {
    SimProcess rom(SIM_LPC_ISP_EXE, {});
    NXPSerialClass host;
    ASSERT_EQ(host.Connect(rom.endpoint().c_str(), GetParam().asked), aErrNone);
    EXPECT_EQ(host.Baud(), GetParam().chosen);
    EXPECT_STREQ(host.PortName(), rom.endpoint().c_str());
    ASSERT_EQ(host.Sync(), aErrNone);
    EXPECT_EQ(host.GetDeviceID(), aErrNone);
    EXPECT_EQ(host.DeviceId()[0], 0x1A2B3C4Du);
}

INSTANTIATE_TEST_SUITE_P(, LpcConnect,
                         ::testing::Values(SpeedCase{"Exact", 115200, 115200}, SpeedCase{"RoundsUp", 100000, 115200},
                                           SpeedCase{"TooFastFallsBackTo9600", 1000000, 9600},
                                           SpeedCase{"ZeroIsTheSlowest", 0, 2400}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(LpcPort, ASecondHolderIsTurnedAwayUntilTheFirstLetsGo) {
    SimProcess rom(SIM_LPC_ISP_EXE, {});
    NXPSerialClass first, second;
    ASSERT_EQ(first.Connect(rom.endpoint().c_str(), 115200), aErrNone);
    EXPECT_EQ(second.Connect(rom.endpoint().c_str(), 115200), aErrBusy);
    Serial_SDPLoader other(rom.endpoint().c_str());
    EXPECT_FALSE(other.init());
    ASSERT_EQ(first.Sync(), aErrNone) << "the refused openers sent nothing into the line";
    first.Disconnect();
    EXPECT_EQ(second.Connect(rom.endpoint().c_str(), 115200), aErrNone);
}

// A status line that comes after its command's wait belongs to that command: the next
// command, here refused by the ROM, must meet its own status and not the late one. Echo is
// off, as while a recovery writes, so no echo reader skips over the late line.
TEST(LpcLateAnswer, TheNextCommandDoesNotTakeALateStatus) {
    TempDir dir;
    // The second command's status comes 2 s late, past its line's wait of about a second.
    SimProcess rom(SIM_LPC_ISP_EXE, {"--late-answer", "2:2000", "--refuse", "P", "--record", dir.file("rom.rec")});
    NXPSerialClass host;
    ASSERT_EQ(host.Connect(rom.endpoint().c_str(), 115200), aErrNone);
    ASSERT_EQ(host.Sync(), aErrNone);
    ASSERT_EQ(host.SetEcho(false), aErrNone);
    EXPECT_EQ(host.Unlock(), aErrNotReady) << "the status came after the wait";
    EXPECT_NE(_recordText(dir.file("rom.rec")).find("LATE command 2 by 2000 ms"), std::string::npos);
    usleep(1500 * 1000); // the late status has crossed by now
    EXPECT_EQ(host.Prepare(0, 29), aErrParam);
}

TEST(LpcPort, AMissingPortIsNotFound) {
    NXPSerialClass host;
    EXPECT_EQ(host.Connect("/dev/no-such-port-here", 115200), aErrNotFound);
}

// The archive's LPC programming tool writes and verifies a file through the simulator at
// 115200 baud on a 14746 kHz crystal, on a line paced like the real one.
TEST(RomTools, LpcToolProgramsAndVerifiesThroughTheSimulator) {
    if (!_installed("/usr/bin/lpc21isp"))
        GTEST_SKIP() << "lpc21isp is not installed";
    TempDir dir;
    const Bytes firmware = _lpcFirmware(10000);
    _writeFile(dir.file("fw.bin"), firmware);
    SimProcess rom(SIM_LPC_ISP_EXE,
                   {"--baud", "115200", "--flash-out", dir.file("flash.bin"), "--record", dir.file("rom.rec")});
    RunOptions options;
    options.timeoutMs = 60000;
    const RunResult r = runProgram("/usr/bin/lpc21isp",
                                   {"-bin", "-verify", dir.file("fw.bin"), rom.endpoint(), "115200", "14746"}, options);
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    rom.stop();
    const Bytes flash = _readFile(dir.file("flash.bin"));
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin()));
    const std::string record = _recordText(dir.file("rom.rec"));
    EXPECT_NE(record.find("SYNC 14746\n"), std::string::npos);
    EXPECT_NE(record.find("GO 0 T valid\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("= 1\n"), std::string::npos) << "no command the simulator did not know: " << record;
}

// The archive's serial download tool writes an image over the UART and jumps to its vector
// table, after the association bytes that it sends first.
TEST(RomTools, ImxUartToolWritesAndJumpsThroughTheSimulator) {
    if (!_installed("/usr/bin/imx_uart"))
        GTEST_SKIP() << "imx_uart is not installed";
    TempDir dir;
    Bytes image(8192);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13 + 5);
    // Vector table at 0x400: entry 0x20001001, boot data at 0x420 (start 0x20000000, 8192 bytes).
    const uint8_t ivt[44] = {0xD1, 0x00, 0x20, 0x40, 0x01, 0x10, 0x00, 0x20, 0,    0,    0, 0, 0, 0, 0,
                             0,    0x20, 0x04, 0x00, 0x20, 0x00, 0x04, 0x00, 0x20, 0,    0, 0, 0, 0, 0,
                             0,    0,    0x00, 0x00, 0x00, 0x20, 0x00, 0x20, 0x00, 0x00, 0, 0, 0, 0};
    std::copy(std::begin(ivt), std::end(ivt), image.begin() + 0x400);
    _writeFile(dir.file("loader.imx"), image);
    {
        std::ofstream conf(dir.file("rom.conf"));
        conf << "imxrt-simulator\nhid,1024,0x20000000,0x20000000,0x80000\n";
    }
    SimProcess rom(SIM_IMX_SDP_EXE,
                   {"--pty", "--baud", "115200", "--record", dir.file("rom.rec"), "--memory-out", dir.file("ram.bin")});
    RunOptions options;
    options.timeoutMs = 60000;
    const RunResult r =
        runProgram("/usr/bin/imx_uart", {"-n", rom.endpoint(), dir.file("rom.conf"), dir.file("loader.imx")}, options);
    ASSERT_EQ(r.exitStatus, 0) << r.stdoutText << r.stderrText;
    EXPECT_NE(r.stdoutText.find("succeeded (security 0x56787856, status 0x88888888)"), std::string::npos)
        << r.stdoutText;
    EXPECT_NE(r.stdoutText.find("jumping to 0x20000400"), std::string::npos) << r.stdoutText;
    rom.stop();
    const std::string record = _recordText(dir.file("rom.rec"));
    EXPECT_NE(record.find("ASSOCIATION\n"), std::string::npos);
    EXPECT_NE(record.find("WRITE_FILE 20000000 8192\n"), std::string::npos) << record;
    EXPECT_NE(record.find("JUMP 20000400 entry 20001001\n"), std::string::npos) << record;
    const Bytes ram = _readFile(dir.file("ram.bin"));
    ASSERT_GE(ram.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), ram.begin()));
}
