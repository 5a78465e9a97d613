// CPU cost of idle links: holds one idle TCP link and one idle serial link (to
// the virtual device) for 10 s and compares the process's CPU time with the
// wall time; then times the stop of each idle link.
#include "BenchFigure.h"
#include "SimDeviceProcess.h"
#include "aLink.h"

#include <arpa/inet.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The process's own CPU time, to the nanosecond: an idle link costs too little for tick counts.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double stopMs(uint32_t *id) {
    const auto t0 = Clock::now();
    aLink_Destroy(id);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

} // namespace

int main() {
    SimDeviceProcess tcp(SIM_DEVICE_EXE, {"--serial", "0A0A0A0A"});
    SimDeviceProcess serial(SIM_DEVICE_EXE, {"--pty", "--serial", "0B0B0B0B"});
    if (!tcp.ready() || !serial.ready()) {
        std::fprintf(stderr, "virtual device did not start\n");
        return 1;
    }
    uint32_t tcpLink = aLink_CreateTCPIP(0x0A0A0A0A, htonl(INADDR_LOOPBACK), tcp.port());
    uint32_t serialLink = aLink_CreateSerial(0x0B0B0B0B, serial.endpoint().c_str(), 115200);
    if (!tcpLink || !serialLink) {
        std::fprintf(stderr, "links not created\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // past the start-up traffic
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double tcpStop = stopMs(&tcpLink);
    const double serialStop = stopMs(&serialLink);
    std::printf("idle links (1 TCP + 1 serial): cpu %.6f s over wall %.3f s = %.4f%%; stop of the idle TCP link "
                "%.2f ms, of the idle serial link %.2f ms\n",
                cpu, wall, 100.0 * cpu / wall, tcpStop, serialStop);
    bench_figure("link_idle.cpu", 100.0 * cpu / wall, "%", "< 0.05");
    bench_figure("link_idle.stop_tcp", tcpStop, "ms", "<= 5");
    bench_figure("link_idle.stop_serial", serialStop, "ms", "<= 5");
    return 0;
}
