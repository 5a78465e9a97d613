// The -D report and the reads that identify one connected device, against the virtual device
// and a scripted device on loopback ports. Discovery itself (multicast, USB) is in the
// end-to-end tests.
#include "Updater.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "SimDeviceProcess.h"

using Tervane::Axolon::Module;

namespace {

class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    std::vector<std::string> lines; // "I text" or "E text"
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *text) override { lines.push_back(std::string("I ") + text); }
    void error_message(const char *text) override { lines.push_back(std::string("E ") + text); }
};

// The helpers are the Updater's own; this opens them to the tests.
struct UpdaterHelpers : Updater {
    using Updater::_disableEther;
    using Updater::_get_build_number;
    using Updater::_get_device_name;
    using Updater::_get_version;
};

uint32_t _loopback() {
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a.s_addr;
}

linkSpec _tcp_spec(uint32_t serial, uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.ipAddress = _loopback();
    spec.ipPort = port;
    return spec;
}

// --- the report ---

DeviceInfo _device(linkType type, uint32_t serial, uint8_t module, uint8_t router, uint8_t model) {
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.module = module;
    d.spec.router = router;
    d.spec.model = model;
    return d;
}

DeviceInfo _read(DeviceInfo d, uint8_t major, uint8_t minor, uint32_t patch, uint32_t build, const std::string &name) {
    d.major = major;
    d.minor = minor;
    d.patch = patch;
    d.build = build;
    d.name = name;
    return d;
}

DeviceInfo _at(DeviceInfo d, const char *ip) {
    inet_pton(AF_INET, ip, &d.spec.ipAddress);
    return d;
}

DeviceInfo _failed(DeviceInfo d, aErr error) {
    d.error = error;
    return d;
}

const char *const kUsbHeading =
    "I     Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char *const kIpHeading = "I     Device    Module   Router  Model          Firmware Version (Build)   "
                               "[IP address]       Device Name";

struct Report {
    const char *name;
    linkType type;
    std::vector<DeviceInfo> devices;
    std::vector<std::string> lines;
};

void PrintTo(const Report &r, std::ostream *os) { *os << r.name; }

const Report kReports[] = {
    {"UsbRowsAndTheBusyRow",
     USB,
     {_read(_device(USB, 0x40F5849A, 4, 0, 13), 2, 10, 4, 1234, "bench A"),
      _failed(_read(_device(USB, 0x0000BEEF, 6, 0, 13), 2, 10, 5, 99, "half read"), aErrConnection)},
     {"I Discovered Devices: (USB)", kUsbHeading,
      "I     40F5849A  04       00      AxoHub 4       2.10.4 (      1234)         bench A",
      "I     0000BEEF  [Error (25): Is someone else connected to this device?]"}},
    // A TCP/IP device that could not be read still shows its whole row, with what discovery
    // delivered and zeros for what was never read.
    {"TcpipRowsEvenUnread",
     TCPIP,
     {_at(_read(_device(TCPIP, 0xC0A80114, 4, 4, 13), 2, 10, 5, 4294967295u, "x"), "192.168.1.20"),
      _failed(_at(_device(TCPIP, 0x0BAD0BAD, 8, 8, 5), "10.77.0.1"), aErrConnection)},
     {"I Discovered Devices: (TCPIP)", kIpHeading,
      "I     C0A80114  04       04      AxoHub 4       2.10.5 (4294967295)        [192.168.1.20]     x",
      "I     0BAD0BAD  08       08      AxoCore 2      0.0.0 (         0)        [10.77.0.1]        "}},
    // Behind a router without -t: the type is unknown, the heading has the IP column, and each
    // row takes the form of its own device's link type.
    {"RouterSearchWithoutType",
     INVALID,
     {_read(_device(USB, 0x11110002, 2, 0, 19), 2, 10, 5, 1000, "on usb"),
      _at(_read(_device(TCPIP, 0x11110003, 6, 0, 19), 2, 10, 5, 1000, "on tcp"), "10.77.0.1")},
     {"I Discovered Devices: (Unknown)", kIpHeading,
      "I     11110002  02       00      AxoServo 8     2.10.5 (      1000)         on usb",
      "I     11110003  06       00      AxoServo 8     2.10.5 (      1000)        [10.77.0.1]        on tcp"}},
    // Numbers without a product are "Unknown"; the name is looked up from the model number,
    // not taken from the record.
    {"ModelNameFromTheNumber",
     USB,
     {[] {
         DeviceInfo d = _read(_device(USB, 0x00000001, 2, 0, 7), 1, 2, 3, 4, "");
         d.model_name = "stale";
         return d;
     }()},
     {"I Discovered Devices: (USB)", kUsbHeading,
      "I     00000001  02       00      Unknown        1.2.3 (         4)         "}},
    // A terminal would act on control characters in a name the device chose.
    {"NameWithControlCharacters",
     USB,
     {_read(_device(USB, 0x00000002, 2, 0, 13), 2, 10, 4, 1, std::string("a\x1b[2Jb\tc\0pad\0", 13))},
     {"I Discovered Devices: (USB)", kUsbHeading,
      "I     00000002  02       00      AxoHub 4       2.10.4 (         1)         a?[2Jb?c"}},
    {"NoUsbDevices", USB, {}, {"I Discovered Devices: (USB)", "I     No devices found."}},
    {"NoTcpipDevices", TCPIP, {}, {"I Discovered Devices: (TCPIP)", "I     No devices found."}},
    {"NoneBehindTheRouter", INVALID, {}, {"I Discovered Devices: (Unknown)", "I     No devices found."}},
};

class DeviceReport : public ::testing::TestWithParam<Report> {};

TEST_P(DeviceReport, Lines) {
    RecordingDisplay display;
    cli::_display_device_list(display, GetParam().devices, GetParam().type);
    EXPECT_EQ(display.lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(, DeviceReport, ::testing::ValuesIn(kReports),
                         [](const auto &p) { return std::string(p.param.name); });

// --- reading one device ---

// The virtual device on a loopback port, connected the way discovery's callers connect.
class DeviceReads : public ::testing::Test {
  protected:
    std::unique_ptr<SimDeviceProcess> sim;
    RecordingDisplay display;
    Module module{2, 0};

    void connect(std::vector<std::string> args) {
        sim = std::make_unique<SimDeviceProcess>(SIM_DEVICE_EXE, args);
        ASSERT_TRUE(sim->ready());
        ASSERT_EQ(UpdaterHelpers::_disableEther(module, display), aErrNone);
        ASSERT_EQ(module.connectFromSpec(_tcp_spec(0x40F5849A, sim->port())), aErrNone);
    }
};

TEST_F(DeviceReads, VersionAddressesAndBuild) {
    connect({"--serial", "40F5849A", "--address", "6", "--version", "2F020A05", "--build", "4000000001"});
    DeviceInfo info;
    info.spec.module = 99;
    info.spec.router = 99;
    EXPECT_EQ(UpdaterHelpers::_get_version(module, info), aErrNone);
    EXPECT_EQ(info.major, 2);
    EXPECT_EQ(info.minor, 10);
    EXPECT_EQ(info.patch, 5u);
    EXPECT_EQ(info.spec.module, 6u); // what the device says replaces what discovery said
    EXPECT_EQ(info.spec.router, 0u);
    EXPECT_EQ(UpdaterHelpers::_get_build_number(module), 4000000001u);
    EXPECT_TRUE(display.lines.empty());
}

TEST_F(DeviceReads, NetworkingOffRefusedOnceConnected) {
    connect({"--serial", "40F5849A"});
    EXPECT_EQ(UpdaterHelpers::_disableEther(module, display), aErrMode);
    EXPECT_EQ(display.lines, std::vector<std::string>{"E Failed to SET network configuration"});
}

struct NameCase {
    const char *name;
    const char *version; // packed, hexadecimal
    bool named;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

// Names came with 2.10.4; each part on its own does not decide.
const NameCase kNameCases[] = {
    {"Before_2_10_4", "2F020A03", false}, {"At_2_10_4", "2F020A04", true},     {"Minor_2_11_0", "2F020B00", true},
    {"Major_3_0_0", "2F030000", true},    {"Legacy_2_9_5", "29000005", false}, {"Major_1_20_9", "2F011409", false},
};

class DeviceName : public DeviceReads, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceName, ReadOnlyFromTheVersionOn) {
    connect({"--serial", "40F5849A", "--address", "4", "--version", GetParam().version, "--name", "bench A"});
    DeviceInfo info;
    ASSERT_EQ(UpdaterHelpers::_get_version(module, info), aErrNone);
    EXPECT_EQ(UpdaterHelpers::_get_device_name(module, info), aErrNone);
    EXPECT_EQ(info.name, GetParam().named ? "bench A" : "");
    // Older firmware is not even asked: a later request's line shows that the device has
    // recorded everything before it.
    uint32_t build = UpdaterHelpers::_get_build_number(module);
    EXPECT_EQ(build, 1000u);
    ASSERT_TRUE(sim->waitForLine("REC PACKET 04 02 49 FF", std::chrono::seconds(5)));
    EXPECT_EQ(sim->count("REC PACKET 04 03 03 60 20"), GetParam().named ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(, DeviceName, ::testing::ValuesIn(kNameCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A device on a loopback port that answers who-are-you from address 4 and the build request
// with the data it is given, which the virtual device would never send.
class ScriptedDevice {
  public:
    explicit ScriptedDevice(std::vector<uint8_t> buildReply) : buildReply_(std::move(buildReply)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = _loopback();
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error("scripted device: no loopback port");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDevice() {
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
        thread_.join();
        close(listener_);
        close(wake_[0]);
        close(wake_[1]);
    }
    uint16_t port() const { return port_; }

  private:
    // One connection, packets as their plain bytes; ends when woken, or after 30 s at most.
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int client = -1;
        std::vector<uint8_t> in;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {client >= 0 ? client : listener_, POLLIN, 0}};
            if (poll(fds, 2, 100) < 0 || (fds[0].revents & POLLIN))
                break;
            if (!(fds[1].revents & (POLLIN | POLLHUP)))
                continue;
            if (client < 0) {
                client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            uint8_t buf[512];
            const ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0)
                break;
            in.insert(in.end(), buf, buf + n);
            while (in.size() >= 2 && in.size() >= in[1] + 2u) {
                const std::vector<uint8_t> packet(in.begin(), in.begin() + in[1] + 2);
                in.erase(in.begin(), in.begin() + in[1] + 2);
                std::vector<uint8_t> out;
                if (packet[0] == 0xAD && packet[1] == 0)
                    out = {4, 0};
                else if (packet[0] == 4 && packet.size() == 4 && packet[2] == 73 && packet[3] == 0xFF) {
                    out = {4, static_cast<uint8_t>(buildReply_.size())};
                    out.insert(out.end(), buildReply_.begin(), buildReply_.end());
                }
                if (!out.empty() && write(client, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                    break;
            }
        }
        if (client >= 0)
            close(client);
    }

    std::vector<uint8_t> buildReply_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

struct BuildReply {
    const char *name;
    std::vector<uint8_t> data;
    uint32_t build;
};

void PrintTo(const BuildReply &r, std::ostream *os) { *os << r.name; }

const BuildReply kBuildReplies[] = {
    {"SixBytesBigEndian", {73, 0xFF, 0x12, 0x34, 0x56, 0x78}, 0x12345678},
    {"FiveBytes", {73, 0xFF, 0x12, 0x34, 0x56}, 0},
    {"SevenBytes", {73, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A}, 0},
    {"OtherCommand", {74, 0xFF, 0x12, 0x34, 0x56, 0x78}, 0}, // never matches: the wait runs out
};

class BuildNumber : public ::testing::TestWithParam<BuildReply> {};

TEST_P(BuildNumber, OnlyFromAReplyOfExactlySixBytes) {
    ScriptedDevice device(GetParam().data);
    RecordingDisplay display;
    Module module(2, 0);
    ASSERT_EQ(UpdaterHelpers::_disableEther(module, display), aErrNone);
    ASSERT_EQ(module.connectFromSpec(_tcp_spec(0x0000ABCD, device.port())), aErrNone);
    ASSERT_EQ(module.getModuleAddress(), 4);
    EXPECT_EQ(UpdaterHelpers::_get_build_number(module), GetParam().build);
    module.disconnect();
}

INSTANTIATE_TEST_SUITE_P(, BuildNumber, ::testing::ValuesIn(kBuildReplies),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
