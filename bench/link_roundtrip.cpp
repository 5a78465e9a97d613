// Latency of a request and its reply through the link engine over TCP
// loopback, against a raw socket ping-pong of the same bytes with the same
// virtual device, measured side by side: with the threads placed freely, all
// pinned to one CPU, and this process and the devices on two CPUs.
#include "BenchFigure.h"
#include "SimDeviceProcess.h"
#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3000;

bool isEcho(const aPacket *p, void *ref) {
    return p->length == 3 && p->data[0] == 23 && p->data[1] == *static_cast<uint8_t *>(ref);
}

double medianUs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<double> rawPingPong(uint16_t port) {
    std::vector<double> times;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return times;
    }
    for (int i = 0; i < kRounds; ++i) {
        const uint8_t req[5] = {4, 3, 23, static_cast<uint8_t>(i), 0x5A};
        uint8_t rep[5];
        const auto t0 = Clock::now();
        if (send(fd, req, 5, 0) != 5 || recv(fd, rep, 5, MSG_WAITALL) != 5)
            break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(fd);
    return times;
}

std::vector<double> engineRoundTrips(uint16_t port, uint32_t serial) {
    std::vector<double> times;
    uint32_t id = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), port);
    if (!id)
        return times;
    for (int i = 0; i < kRounds; ++i) {
        uint8_t tag = static_cast<uint8_t>(i);
        const uint8_t data[3] = {23, tag, 0x5A};
        aPacket *req = aPacket_CreateWithData(4, 3, data);
        const auto t0 = Clock::now();
        aLink_PutPacket(id, req);
        aPacket *rep = aLink_AwaitFirst(id, isEcho, &tag, 1000);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        aPacket_Destroy(&req);
        if (!rep)
            break;
        aPacket_Destroy(&rep);
    }
    aLink_Destroy(&id);
    return times;
}

bool pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

struct Result {
    double rawUs = 0;
    double engineUs = 0;
    bool ok = false;
};

// Interleaved in halves so drifts of the machine hit both alike. The link's
// threads are made inside, so they inherit this thread's CPU placement.
Result measure(const SimDeviceProcess &raw, const SimDeviceProcess &engine, uint32_t serial) {
    std::vector<double> rawTimes, engineTimes;
    for (int half = 0; half < 2; ++half) {
        auto r = rawPingPong(raw.port());
        auto e = engineRoundTrips(engine.port(), serial);
        rawTimes.insert(rawTimes.end(), r.begin(), r.end());
        engineTimes.insert(engineTimes.end(), e.begin(), e.end());
    }
    Result result;
    if (rawTimes.size() != 2u * kRounds || engineTimes.size() != 2u * kRounds) {
        std::fprintf(stderr, "round trips failed (raw %zu, engine %zu)\n", rawTimes.size(), engineTimes.size());
        return result;
    }
    result.rawUs = medianUs(rawTimes);
    result.engineUs = medianUs(engineTimes);
    result.ok = true;
    return result;
}

} // namespace

int main() {
    SimDeviceProcess raw(SIM_DEVICE_EXE, {"--serial", "0C0C0C0C"});
    SimDeviceProcess engine(SIM_DEVICE_EXE, {"--serial", "0D0D0D0D"});
    if (!raw.ready() || !engine.ready()) {
        std::fprintf(stderr, "virtual device did not start\n");
        return 1;
    }
    const Result free = measure(raw, engine, 0x0D0D0D0D);
    if (!free.ok)
        return 1;
    std::printf("request/reply over TCP loopback, median of %d: raw socket %.1f us, link engine %.1f us, "
                "ratio %.2f\n",
                2 * kRounds, free.rawUs, free.engineUs, free.engineUs / free.rawUs);
    bench_figure("link_roundtrip.ratio", free.engineUs / free.rawUs, "x", "<= 1.3");

    // Pinned to one CPU, this process (the caller and the link's threads, which inherit
    // the placement) and the devices alike, so no wake-up waits for another CPU to wake.
    if (!pin(0, 0) || !pin(raw.pid(), 0) || !pin(engine.pid(), 0)) {
        std::fprintf(stderr, "cannot pin: %s\n", std::strerror(errno));
        return 1;
    }
    const Result one = measure(raw, engine, 0x0D0D0D0D);
    if (!one.ok)
        return 1;
    std::printf("the same all on CPU 0: raw socket %.1f us, link engine %.1f us, ratio %.2f\n", one.rawUs, one.engineUs,
                one.engineUs / one.rawUs);
    bench_figure("link_roundtrip.ratio_pinned", one.engineUs / one.rawUs, "x", "<= 1.3");

    // This process on CPU 0 and the devices on CPU 1: every wake-up crosses CPUs, for host
    // and device alike.
    if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
        if (!pin(raw.pid(), 1) || !pin(engine.pid(), 1)) {
            std::fprintf(stderr, "cannot pin: %s\n", std::strerror(errno));
            return 1;
        }
        const Result split = measure(raw, engine, 0x0D0D0D0D);
        if (!split.ok)
            return 1;
        std::printf("the same with this process on CPU 0, the devices on CPU 1: raw socket %.1f us, link engine "
                    "%.1f us, ratio %.2f\n",
                    split.rawUs, split.engineUs, split.engineUs / split.rawUs);
        bench_figure("link_roundtrip.ratio_split", split.engineUs / split.rawUs, "x");
    }
    return 0;
}
