// -D of the real updater against virtual devices that answer at once: the wall time of a whole
// run with 0, 1, 3 and 10 devices on the virtual USB bus and with 0, 1 and 3 TCP/IP devices on
// a private two-namespace network, median of some rounds. Beside each time it prints what the
// devices add to an empty search, in all and per device. The search window (2 s after the last
// answer) is the only wait a TCP/IP search must take, and a USB link's synchronisation pauses
// 100 ms; beyond those a device's share should be its connection and a few round trips.
//
//   discover_bench [rounds]        (root, for the network namespaces)
#include "BenchFigure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetnsPair.h"
#include "Runner.h"
#include "SimDeviceProcess.h"
#include "TempDir.h"
#include "VirtualUsb.h"

namespace {

using Clock = std::chrono::steady_clock;

double _median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t _count_lines(const std::string &text, const std::string &prefix) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// One -D run; its time in ms, or a negative value when it did not list `devices` rows.
double _time_run(const std::vector<std::string> &words, size_t devices, const std::string &rowPrefix,
                 const RunOptions &options) {
    TempDir store;
    std::vector<std::string> all{"-u", "http://127.0.0.1:1/cgi/u", "-i", store.path()};
    all.insert(all.end(), words.begin(), words.end());
    const auto start = Clock::now();
    RunResult r = runUpdater(all, options);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const size_t rows = _count_lines(r.stdoutText, rowPrefix);
    if (r.exitStatus != 0 || rows != devices) {
        std::fprintf(stderr, "discover_bench: %zu of %zu devices listed (status %d)\n%s%s", rows, devices, r.exitStatus,
                     r.stdoutText.c_str(), r.stderrText.c_str());
        return -1;
    }
    return ms;
}

struct Figure {
    size_t devices;
    double ms;
};

void _print(const char *what, const std::vector<Figure> &figures, double windowMs) {
    const double empty = figures.front().ms;
    for (const Figure &f : figures) {
        std::printf("%-6s %2zu device%s  %7.0f ms", what, f.devices, f.devices == 1 ? " " : "s", f.ms);
        if (windowMs > 0)
            std::printf("   search window %4.0f ms", windowMs);
        if (f.devices > 0)
            std::printf("   devices add %6.0f ms, %5.1f ms each", f.ms - empty, (f.ms - empty) / f.devices);
        else
            std::printf("   (empty search: process, enumeration%s)", windowMs > 0 ? " and window" : "");
        std::printf("\n");
        const std::string name =
            std::string("-D ") + what + ", " + std::to_string(f.devices) + " device" + (f.devices == 1 ? "" : "s");
        bench_figure(name.c_str(), f.ms, "ms");
    }
}

std::string _serial(size_t n) {
    char serial[24];
    std::snprintf(serial, sizeof serial, "%08zX", 0x40F58490 + n);
    return serial;
}

int _usb(int rounds) {
    VirtualUsbBus bus(SIM_USB_DOUBLE, SIM_DEVICE_EXE);
    RunOptions options;
    options.isolateNetwork = true;
    options.env = bus.environment();
    std::vector<std::unique_ptr<SimDeviceProcess>> devices;
    std::vector<Figure> figures;
    for (size_t wanted : {0u, 1u, 3u, 10u}) {
        while (devices.size() < wanted) {
            // Names in bus order: d00, d01, ...
            const std::string name = (devices.size() < 10 ? "d0" : "d") + std::to_string(devices.size());
            devices.push_back(bus.startDevice(name, {"--serial", _serial(devices.size()), "--version", "2F020A05"}));
            if (!devices.back()->ready()) {
                std::fprintf(stderr, "discover_bench: a virtual USB device did not start\n");
                return 1;
            }
        }
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const double ms = _time_run({"-D"}, wanted, "    40F5849", options);
            if (ms < 0)
                return 1;
            times.push_back(ms);
        }
        figures.push_back({wanted, _median(times)});
    }
    _print("USB", figures, 0);
    return 0;
}

int _tcpip(int rounds) {
    NetnsPair net;
    if (!net.ok() || !net.enterHost()) {
        std::fprintf(stderr, "discover_bench: no network namespaces: %s\n", net.error().c_str());
        return 1;
    }
    std::vector<std::unique_ptr<SimDeviceProcess>> devices;
    std::vector<Figure> figures;
    for (size_t wanted : {0u, 1u, 3u}) {
        while (devices.size() < wanted) {
            devices.push_back(std::make_unique<SimDeviceProcess>(
                net.wrapperExe(),
                net.inDevice(SIM_DEVICE_EXE, {"--serial", _serial(devices.size()), "--version", "2F020A05", "--listen",
                                              NetnsPair::kDeviceAddress, "--discovery"})));
            if (!devices.back()->ready()) {
                std::fprintf(stderr, "discover_bench: a virtual device did not start\n");
                return 1;
            }
        }
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const double ms = _time_run({"-D", "-t", "TCPIP"}, wanted, "    40F5849", RunOptions{});
            if (ms < 0)
                return 1;
            times.push_back(ms);
        }
        figures.push_back({wanted, _median(times)});
    }
    _print("TCP/IP", figures, 2000);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    try {
        std::printf("-D, median of %d runs each; devices answer at once\n", rounds);
        const int usb = _usb(rounds);
        const int tcpip = _tcpip(rounds);
        return usb != 0 ? usb : tcpip;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "discover_bench: %s\n", e.what());
        return 1;
    }
}
