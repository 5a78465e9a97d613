// -D of the real binary. For TCP/IP it runs in the host namespace of a NetnsPair with the
// virtual devices in its device namespace, so discovery finds exactly the devices a test starts;
// for USB it sees only a virtual bus through the libusb double, in a namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "NetnsTest.h"
#include "Runner.h"
#include "SimDeviceProcess.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "VirtualUsb.h"

namespace {

const char *const kLoopbackUrl = "http://127.0.0.1:1/cgi/u";
const char *const kUsbHeading = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char *const kIpHeading = "    Device    Module   Router  Model          Firmware Version (Build)   "
                               "[IP address]       Device Name";

// A router's record once routing is off again. The updater's last packet turns it off; the
// router may record that a moment after the updater has exited, so wait (bounded) for it.
std::vector<std::string> _recordAfterRouteOff(const std::string &path) {
    std::vector<std::string> lines;
    eventually([&] {
        lines = std::filesystem::exists(path) ? outputLines(readFile(path)) : std::vector<std::string>{};
        return std::find(lines.begin(), lines.end(), "ROUTE 0") != lines.end();
    });
    return lines;
}

// A UDP socket in another namespace, bound to the discovery query port and joined to the group
// there, so a test sees every query that reaches that namespace. Made on a thread of its own,
// as entering a namespace is per thread; the socket stays in it.
class QueryWatch {
  public:
    QueryWatch(const std::string &netns, const char *interfaceAddress) {
        std::thread maker([&] {
            const std::string path = "/run/netns/" + netns;
            const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                if (ns >= 0)
                    close(ns);
                return;
            }
            close(ns);
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(9888);
            ip_mreq group{};
            inet_pton(AF_INET, "232.2.2.2", &group.imr_multiaddr);
            inet_pton(AF_INET, interfaceAddress, &group.imr_interface);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0)
                fd_ = fd;
            else if (fd >= 0)
                close(fd);
        });
        maker.join();
    }
    ~QueryWatch() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Datagrams that arrived since the last call.
    int take() {
        int n = 0;
        char buf[64];
        for (int i = 0; i < 1000 && recv(fd_, buf, sizeof buf, 0) >= 0; ++i)
            ++n;
        return n;
    }

  private:
    int fd_ = -1;
};

class Discover : public NetnsTest {
  protected:
    TempDir tmp;
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE}; // never a real USB device

    // A virtual device on the device side that answers discovery with its TCP port.
    SimDeviceProcess &device(std::vector<std::string> args) {
        args.insert(args.end(), {"--listen", NetnsPair::kDeviceAddress, "--discovery"});
        devices_.push_back(
            std::make_unique<SimDeviceProcess>(net_->wrapperExe(), net_->inDevice(SIM_DEVICE_EXE, args)));
        EXPECT_TRUE(devices_.back()->ready());
        return *devices_.back();
    }

    // Only a discovery answer: nothing listens on the port it names.
    void answerOnly(const std::vector<std::string> &args) {
        responders_.push_back(
            std::make_unique<SimProcess>(net_->wrapperExe(), net_->inDevice(SIM_DISCOVERY_EXE, args)));
    }

    RunResult run(const std::vector<std::string> &words) {
        std::vector<std::string> all{"-u", kLoopbackUrl, "-i", tmp.path()};
        all.insert(all.end(), words.begin(), words.end());
        RunOptions options;
        options.env = usb.environment();
        RunResult r = runUpdater(all, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.termSignal, 0) << r.stderrText;
        return r;
    }

    // The output after the version line.
    static std::vector<std::string> report(const RunResult &r) {
        std::vector<std::string> l = outputLines(r.stdoutText);
        if (!l.empty())
            l.erase(l.begin());
        return l;
    }

    std::vector<std::unique_ptr<SimDeviceProcess>> devices_; // stopped before the namespaces go
    std::vector<std::unique_ptr<SimProcess>> responders_;
    std::vector<std::unique_ptr<SimDeviceProcess>> usbDevices_;
};

TEST_F(Discover, TcpipRowsWithTheirAddresses) {
    device({"--serial", "40F5849A", "--address", "4", "--model", "13", "--version", "2F020A04", "--build", "1234",
            "--name", "bench A"});
    // Firmware before 2.10.4 has no name, and is not asked for one.
    device({"--serial", "11112222", "--address", "6", "--model", "19", "--version", "2F020A03", "--build", "77",
            "--name", "hidden"});
    answerOnly({"--serial", "0BAD0BAD", "--module", "8", "--port", "1", "--model", "5"});

    RunResult r = run({"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
    EXPECT_EQ(r.stderrText, "");
    std::vector<std::string> lines = report(r);
    ASSERT_EQ(lines.size(), 6u) << r.stdoutText;
    EXPECT_EQ(lines[0], "Searching for Axolon devices");
    EXPECT_EQ(lines[1], "Discovered Devices: (TCPIP)");
    EXPECT_EQ(lines[2], kIpHeading);
    // In the order the answers came, which the devices decide.
    std::vector<std::string> rows(lines.begin() + 3, lines.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{
                        // Unreadable (nothing listens on its port): a whole row, zeros for what was not read.
                        "    0BAD0BAD  08       08      AxoCore 2      0.0.0 (         0)        [10.77.0.1]        ",
                        "    11112222  06       00      AxoServo 8     2.10.3 (        77)        [10.77.0.1]        ",
                        "    40F5849A  04       00      AxoHub 4       2.10.4 (      1234)        [10.77.0.1]        "
                        "bench A",
                    }));
}

TEST_F(Discover, NoTcpipDevices) {
    RunResult r = run({"-D", "-t", "TCP"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(report(r), (std::vector<std::string>{"Searching for Axolon devices", "Discovered Devices: (TCPIP)",
                                                   "    No devices found."}));
    EXPECT_EQ(r.stderrText, "");
}

// Without -t (or with -t RECOVER, which names no link type) only USB is searched: no query
// reaches the network at all, though a TCP/IP device is there. The same watch sees the query
// of -t TCPIP.
TEST_F(Discover, WithoutTransportOnlyUsbAndNoQueryIsSent) {
    device({"--serial", "40F5849A", "--address", "4", "--name", "on tcp"});
    usbDevices_.push_back(usb.startDevice("a", {"--serial", "11112222", "--address", "6", "--name", "on usb"}));
    ASSERT_TRUE(usbDevices_.back()->ready());
    QueryWatch watch(net_->deviceNamespace(), NetnsPair::kDeviceAddress);
    ASSERT_TRUE(watch.ok());
    for (const std::vector<std::string> &words : {std::vector<std::string>{"-D"}, {"-D", "-t", "RECOVER"}}) {
        RunResult r = run(words);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(report(r), (std::vector<std::string>{
                                 "Searching for Axolon devices", "Discovered Devices: (USB)", kUsbHeading,
                                 "    11112222  06       00      AxoHub 4       2.10.5 (      1000)         on usb"}))
            << words.back();
        EXPECT_EQ(watch.take(), 0) << words.back();
    }
    RunResult tcp = run({"-D", "-t", "TCPIP"});
    EXPECT_EQ(tcp.exitStatus, 0);
    EXPECT_EQ(
        report(tcp),
        (std::vector<std::string>{
            "Searching for Axolon devices", "Discovered Devices: (TCPIP)", kIpHeading,
            "    40F5849A  04       00      AxoHub 4       2.10.5 (      1000)        [10.77.0.1]        on tcp"}));
    EXPECT_GE(watch.take(), 1);
}

// A router with three devices on its bus, none at its own address 4.
class DiscoverBehindRouter : public Discover {
  protected:
    std::string record = tmp.file("router.txt");

    void SetUp() override {
        Discover::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        device({"--serial", "D272031D", "--address", "4", "--record", record, "--routed", "11110001:8", "--routed",
                "11110002:2", "--routed", "11110003:6"});
    }

    std::vector<std::string> recorded() { return _recordAfterRouteOff(record); }

    // The router's address, each device's own module and router addresses, and no name: a
    // search behind a router does not read names.
    static std::vector<std::string> rows() {
        return {"    11110002  02       00      AxoHub 4       2.10.5 (      1000)        [10.77.0.1]        ",
                "    11110003  06       00      AxoHub 4       2.10.5 (      1000)        [10.77.0.1]        ",
                "    11110001  08       00      AxoHub 4       2.10.5 (      1000)        [10.77.0.1]        "};
    }
};

TEST_F(DiscoverBehindRouter, DevicesInBusOrderWhileTheRouterRoutes) {
    RunResult r = run({"-D", "-r", "D272031D", "-t", "TCPIP"});
    EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
    EXPECT_EQ(r.stderrText, "");
    std::vector<std::string> expected{"Searching for Axolon Network devices connected to D272031D",
                                      "Discovered Devices: (TCPIP)", kIpHeading};
    for (const std::string &row : rows())
        expected.push_back(row);
    EXPECT_EQ(report(r), expected);

    // Every even address from 2 to 252 but the router's own is probed, once, while routing is on.
    std::vector<std::string> events = recorded();
    auto first = [&](const std::string &prefix) {
        return std::find_if(events.begin(), events.end(),
                            [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
    };
    const auto routeOn = std::find(events.begin(), events.end(), "ROUTE 1");
    const auto routeOff = std::find(events.begin(), events.end(), "ROUTE 0");
    ASSERT_NE(routeOn, events.end());
    ASSERT_NE(routeOff, events.end());
    std::vector<std::string> probes;
    for (auto e = events.begin(); e != events.end(); ++e) {
        if (e->rfind("I2C-WRITE ", 0) != 0 && e->rfind("ROUTED ", 0) != 0)
            continue;
        EXPECT_TRUE(e > routeOn && e < routeOff) << *e;
        if (e->rfind("I2C-WRITE ", 0) == 0)
            probes.push_back(e->substr(10, 2));
    }
    std::vector<std::string> wanted;
    for (unsigned a = 2; a <= 252; a += 2) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", a);
        if (a != 4)
            wanted.push_back(hex);
    }
    EXPECT_EQ(probes, wanted);
    EXPECT_NE(first("I2C-WRITE 02 ok"), events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(), "ROUTE 1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "ROUTE 0"), 1);
}

TEST_F(DiscoverBehindRouter, WithoutTransportTheRoutersLinkTypeIsFound) {
    RunResult r = run({"-X", "0x100", "-D", "-r", "0xD272031D"});
    EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
    std::vector<std::string> expected{"Searching for Axolon Network devices connected to D272031D",
                                      "Discovered Devices: (Unknown)", kIpHeading};
    for (const std::string &row : rows())
        expected.push_back(row);
    EXPECT_EQ(report(r), expected);
    EXPECT_NE(r.stderrText.find("NETWORK: Found device [D272031D] via link type [2]\n"), std::string::npos)
        << r.stderrText;
}

TEST_F(DiscoverBehindRouter, RouterThatIsNowhereGivesAnEmptyListQuietly) {
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"-D", "-r", "0BADF00D"}, {"-D", "-r", "0BADF00D", "-t", "TCPIP"}}) {
        RunResult r = run(words);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(report(r), (std::vector<std::string>{"Searching for Axolon Network devices connected to 0BADF00D",
                                                       words.size() == 3 ? "Discovered Devices: (Unknown)"
                                                                         : "Discovered Devices: (TCPIP)",
                                                       "    No devices found."}));
        EXPECT_EQ(r.stderrText, "");
    }
    const std::vector<std::string> events = recorded();
    EXPECT_EQ(std::count(events.begin(), events.end(), "ROUTE 1"), 0);
}

// USB devices on a virtual bus; the binary runs in a network namespace of its own.
class DiscoverUsb : public ::testing::Test {
  protected:
    TempDir tmp;
    VirtualUsbBus usb{SIM_USB_DOUBLE, SIM_DEVICE_EXE};

    void SetUp() override {
        if (!networkIsolationAvailable())
            GTEST_SKIP() << "cannot create a network namespace here";
    }

    // Devices are listed in the order of their names on the bus.
    void plug(const std::string &name, const std::vector<std::string> &args) {
        devices_.push_back(usb.startDevice(name, args));
        ASSERT_TRUE(devices_.back()->ready()) << name;
    }

    RunResult run(const std::vector<std::string> &words) {
        std::vector<std::string> all{"-u", kLoopbackUrl, "-i", tmp.path()};
        all.insert(all.end(), words.begin(), words.end());
        RunOptions options;
        options.isolateNetwork = true;
        options.env = usb.environment();
        RunResult r = runUpdater(all, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.termSignal, 0) << r.stderrText;
        return r;
    }

    std::vector<std::unique_ptr<SimDeviceProcess>> devices_;
};

std::vector<std::string> _report(const RunResult &r) {
    std::vector<std::string> l = outputLines(r.stdoutText);
    if (!l.empty())
        l.erase(l.begin());
    return l;
}

TEST_F(DiscoverUsb, RowsInBusOrderNamesFrom2_10_4AndTheBusyDevice) {
    plug("a", {"--serial", "40F5849A", "--address", "4", "--model", "13", "--version", "2F020A03", "--build", "1234",
               "--name", "old"});
    plug("b", {"--serial", "11112222", "--address", "6", "--model", "19", "--version", "2F020A04", "--build", "77",
               "--name", "bench B"});
    plug("c", {"--serial", "0BAD0BAD", "--address", "8"});
    UsbClaimHolder otherProgram(usb.socketPath("c"));
    ASSERT_EQ(otherProgram.status(), 0);
    for (const std::vector<std::string> &words : {std::vector<std::string>{"-D"}, {"-D", "-t", "USB"}}) {
        RunResult r = run(words);
        EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
        EXPECT_EQ(_report(r), (std::vector<std::string>{
                                  "Searching for Axolon devices", "Discovered Devices: (USB)", kUsbHeading,
                                  "    40F5849A  04       00      AxoHub 4       2.10.3 (      1234)         ",
                                  "    11112222  06       00      AxoServo 8     2.10.4 (        77)         bench B",
                                  // The claim fails the link's creation, which the connection reports as code 25.
                                  "    0BAD0BAD  [Error (25): Is someone else connected to this device?]"}))
            << words.back();
        EXPECT_EQ(r.stderrText, "") << words.back(); // busy is no reason to talk about access rights
    }
}

TEST_F(DiscoverUsb, NoDevices) {
    RunResult r = run({"-D"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(_report(r), (std::vector<std::string>{"Searching for Axolon devices", "Discovered Devices: (USB)",
                                                    "    No devices found."}));
    EXPECT_EQ(r.stderrText, "");
}

// A device the user may not use: refused at the claim it is listed as busy, refused at the open
// (before its serial number can be read) it cannot be listed at all. Either way one more line
// says how to grant access.
struct Refusal {
    const char *name;
    const char *flag;
    const char *row;  // nullptr: not listed
    const char *what; // how the hint names the device
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"AtTheClaim", "--usb-claim-error", "    0BAD0BAD  [Error (25): Is someone else connected to this device?]",
     "Access to USB device 0BAD0BAD (/dev/bus/usb/"},
    {"AtTheOpen", "--usb-open-error", nullptr, "Access to a USB device (/dev/bus/usb/"},
};

class DiscoverUsbRefused : public DiscoverUsb, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DiscoverUsbRefused, RowAndHowToGrantAccess) {
    plug("a", {"--serial", "40F5849A", "--address", "4", "--name", "mine"});
    plug("b", {"--serial", "0BAD0BAD", "--address", "8", GetParam().flag, "access"});
    RunResult r = run({"-D"});
    EXPECT_EQ(r.exitStatus, 0);
    std::vector<std::string> expected{"Searching for Axolon devices", "Discovered Devices: (USB)", kUsbHeading,
                                      "    40F5849A  04       00      AxoHub 4       2.10.5 (      1000)         mine"};
    if (GetParam().row)
        expected.push_back(GetParam().row);
    EXPECT_EQ(_report(r), expected);
    // The hint's middle depends on where this machine has the rule (AccessHints tests cover it).
    const std::string tail = ", then plug the device in again\n";
    EXPECT_EQ(r.stderrText.rfind(GetParam().what, 0), 0u) << r.stderrText;
    EXPECT_NE(r.stderrText.find(" was refused"), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("/70-axolon.rules"), std::string::npos) << r.stderrText;
    ASSERT_GE(r.stderrText.size(), tail.size());
    EXPECT_EQ(r.stderrText.substr(r.stderrText.size() - tail.size()), tail);
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(, DiscoverUsbRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto &p) { return std::string(p.param.name); });

// A router on USB, found without -t: the heading has the IP column (the type is unknown), the
// rows of its devices, which share its USB link, do not.
TEST_F(DiscoverUsb, BehindARouterOnUsb) {
    const std::string record = tmp.file("router.txt");
    plug("r", {"--serial", "D272031D", "--address", "4", "--record", record, "--routed", "11110001:8", "--routed",
               "11110002:2"});
    RunResult r = run({"-X", "0x100", "-D", "-r", "D272031D"});
    EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
    EXPECT_EQ(_report(r),
              (std::vector<std::string>{"Searching for Axolon Network devices connected to D272031D",
                                        "Discovered Devices: (Unknown)", kIpHeading,
                                        "    11110002  02       00      AxoHub 4       2.10.5 (      1000)         ",
                                        "    11110001  08       00      AxoHub 4       2.10.5 (      1000)         "}));
    EXPECT_EQ(r.stderrText, "NETWORK: Found device [D272031D] via link type [1]\n");
    const std::vector<std::string> events = _recordAfterRouteOff(record);
    const auto on = std::find(events.begin(), events.end(), "ROUTE 1");
    const auto off = std::find(events.begin(), events.end(), "ROUTE 0");
    const auto probe = std::find(events.begin(), events.end(), "I2C-WRITE 02 ok");
    EXPECT_TRUE(on < probe && probe < off && off != events.end());
}

} // namespace
