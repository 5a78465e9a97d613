// The real binary after a device or port refused it: the failing command's own message stays,
// and exactly one more line, the last, says what grants access. A USB device held by another
// program is no matter of access rights and gets no such line; a serial port held by one is
// named with what usually holds ports. USB devices sit on the virtual bus, serial ports are the
// ROM simulator's pseudo-terminals; each run has a network namespace of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "Runner.h"
#include "SimDeviceProcess.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "VirtualUsb.h"

namespace {

const char *const kLoopbackUrl = "http://127.0.0.1:1/cgi/u";

bool _is_hint(const std::string &line) {
    return line.rfind("Access to ", 0) == 0 && line.find(" was refused") != std::string::npos &&
           line.find("/70-axolon.rules") != std::string::npos;
}

struct Cause {
    const char *name;
    std::vector<std::string> deviceFlags;
    bool heldByAnotherProgram;      // a claim the test holds, as another program would
    std::vector<std::string> words; // after -u and -i
    int exitStatus;
    std::vector<std::string> ownLines; // the command's own error lines, in order, before any hint
    const char *hintNames;             // how the hint names the device; nullptr: no hint
};

void PrintTo(const Cause &c, std::ostream *os) { *os << c.name; }

const Cause kCauses[] = {
    {"DiscoverRefusedAtOpen",
     {"--usb-open-error", "access"},
     false,
     {"-D"},
     0,
     {},
     "Access to a USB device (/dev/bus/usb/"},
    {"DiscoverRefusedAtClaim",
     {"--usb-claim-error", "access"},
     false,
     {"-D"},
     0,
     {},
     "Access to USB device 0BAD0BAD (/dev/bus/usb/"},
    {"UpdateRefusedAtOpen",
     {"--usb-open-error", "access"},
     false,
     {"-U", "-d", "0BAD0BAD"},
     1,
     {"Failed to connect to module [0BAD0BAD]"},
     "Access to a USB device (/dev/bus/usb/"},
    {"UpdateRefusedAtClaim",
     {"--usb-claim-error", "access"},
     false,
     {"-U", "-d", "0BAD0BAD"},
     1,
     {"Failed to connect to module [0BAD0BAD]"},
     "Access to USB device 0BAD0BAD (/dev/bus/usb/"},
    {"UpdateOfADeviceAnotherProgramHolds",
     {},
     true,
     {"-U", "-d", "0BAD0BAD"},
     1,
     {"Failed to connect to module [0BAD0BAD]"},
     nullptr},
};

class AccessHint : public ::testing::TestWithParam<Cause> {
  protected:
    TempDir tmp;
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};

    void SetUp() override {
        if (!networkIsolationAvailable())
            GTEST_SKIP() << "cannot create a network namespace here";
    }
};

TEST_P(AccessHint, OneLineAfterTheCommandsOwnNamesTheFix) {
    const Cause &c = GetParam();
    std::vector<std::string> flags{"--serial", "0BAD0BAD", "--address", "4"};
    flags.insert(flags.end(), c.deviceFlags.begin(), c.deviceFlags.end());
    std::unique_ptr<SimDeviceProcess> device = usb.startDevice("d", flags);
    ASSERT_TRUE(device->ready());
    std::unique_ptr<UsbClaimHolder> holder;
    if (c.heldByAnotherProgram) {
        holder = std::make_unique<UsbClaimHolder>(usb.socketPath("d"));
        ASSERT_EQ(holder->status(), 0);
    }

    // An image the device would take, so an update fails only at the connection.
    const std::string image = tmp.file("image.bird");
    ASSERT_TRUE(BirdBuilder()
                    .addInfo(120, "2.11.6", 0, "AxoHub 4")
                    .addLoader(0x10000000, BirdBuilder::Bytes(64, 0x11))
                    .addFirmware(0x8000, BirdBuilder::Bytes(256, 0x22))
                    .writeTo(image));
    std::vector<std::string> words{"-u", kLoopbackUrl, "-i", tmp.path()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    if (words[4] == "-U")
        words.insert(words.end(), {"-f", image});
    RunOptions options;
    options.isolateNetwork = true;
    options.env = usb.environment();
    options.timeoutMs = 90000;
    const RunResult r = runUpdater(words, options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.stderrText;

    std::vector<std::string> errors = outputLines(r.stderrText);
    std::vector<std::string> hints;
    for (const std::string &line : errors)
        if (_is_hint(line))
            hints.push_back(line);
    if (!c.hintNames) {
        EXPECT_TRUE(hints.empty()) << r.stderrText;
    } else {
        ASSERT_EQ(hints.size(), 1u) << r.stderrText;
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), hints[0]) << "the hint comes last";
        EXPECT_EQ(hints[0].rfind(c.hintNames, 0), 0u) << hints[0];
        EXPECT_NE(hints[0].find("plug the device in again"), std::string::npos) << hints[0];
        errors.pop_back();
    }
    // What the command said on its own, unchanged and in order.
    size_t at = 0;
    for (const std::string &own : c.ownLines) {
        while (at < errors.size() && errors[at] != own)
            ++at;
        EXPECT_LT(at, errors.size()) << "missing: " << own << "\n" << r.stderrText;
    }
}

INSTANTIATE_TEST_SUITE_P(, AccessHint, ::testing::ValuesIn(kCauses),
                         [](const auto &p) { return std::string(p.param.name); });

// -N on a serial port that the binary, running as nobody, cannot have. @ stands for the port.
struct PortCause {
    const char *name;
    std::function<bool(const std::string &port, int &holder)> arrange; // holder: a descriptor to close
    std::vector<std::string> ownLines;
    const char *hint;
};

void PrintTo(const PortCause &c, std::ostream *os) { *os << c.name; }

bool _give(const std::string &port, const char *groupName, mode_t mode) {
    const group *g = getgrnam(groupName);
    return g && chown(port.c_str(), 0, g->gr_gid) == 0 && chmod(port.c_str(), mode) == 0;
}

const PortCause kPortCauses[] = {
    {"NotInTheGroupOfThePort",
     [](const std::string &port, int &) { return _give(port, "dialout", 0660); },
     {"Got no response from chip"},
     "No permission to open @: join its group dialout (sudo usermod -aG dialout \"$USER\"), then log in again"},
    {"PermissionsRemoved",
     [](const std::string &port, int &) { return chmod(port.c_str(), 0) == 0; },
     {"Got no response from chip"},
     "No permission to open @: only its owner root may use it (mode 0000); run as root, or give the port to the "
     "group dialout (mode 0660) with a udev rule"},
    {"OpenedExclusivelyByAnotherProgram",
     [](const std::string &port, int &holder) {
         holder = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
         return holder >= 0 && chmod(port.c_str(), 0666) == 0 && ioctl(holder, TIOCEXCL) == 0;
     },
     {"Serial port @ is in use by another program", "Got no response from chip"},
     "@ is held by another program: close it and try again; a modem manager, a braille display daemon or another "
     "terminal program usually holds a serial port"},
};

std::string _port_text(std::string text, const std::string &port) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, port);
    return text;
}

class SerialAccessHint : public ::testing::TestWithParam<PortCause> {
  protected:
    TempDir tmp;
    void SetUp() override {
        if (!networkIsolationAvailable())
            GTEST_SKIP() << "cannot create a network namespace here";
        if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs root and setpriv to run the binary as another user";
    }
};

TEST_P(SerialAccessHint, TheLastLineSaysWhatKeepsThePort) {
    const PortCause &c = GetParam();
    SimProcess rom(SIM_LPC_ISP_EXE, {"--id", "1A2B3C4D,00C0FFEE,5EED0001,0BADF00D"});
    const std::string port = rom.endpoint();
    int holder = -1;
    const bool arranged = c.arrange(port, holder);
    if (!arranged) {
        if (holder >= 0)
            close(holder);
        GTEST_SKIP() << "cannot arrange " << c.name << " here";
    }
    // A store the unprivileged run may write.
    const std::string store = tmp.file("store");
    ASSERT_EQ(mkdir(store.c_str(), 0777), 0);
    ASSERT_EQ(chmod(store.c_str(), 0777), 0);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    RunOptions options;
    options.isolateNetwork = true;
    options.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const RunResult r = runUpdater({"-u", kLoopbackUrl, "-i", store, "-N", "-s", port}, options);
    if (holder >= 0)
        close(holder);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << r.stderrText;
    std::vector<std::string> expected;
    for (const std::string &own : c.ownLines)
        expected.push_back(_port_text(own, port));
    expected.push_back(_port_text(c.hint, port));
    EXPECT_EQ(outputLines(r.stderrText), expected);
}

INSTANTIATE_TEST_SUITE_P(, SerialAccessHint, ::testing::ValuesIn(kPortCauses),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
