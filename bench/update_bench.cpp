// -U of the real updater against the virtual device: how fast a firmware block goes in over TCP
// and over the virtual USB bus with each bulk transfer completing at the next 1 ms frame, as on a
// full-speed bus. TCP runs inside the device namespace of a NetnsPair, where discovery's
// multicast finds the device on the pair's own network and the connection to its address goes
// over the loopback interface. DATA mode acknowledges every packet of 26 payload bytes, so its
// bound is 26 bytes per round trip of a raw ping-pong of packets of the same sizes with a device
// of its own, measured before and after every DATA run. With -m 1 the device takes UEI bytes in
// pooled writes, which must be 10 times as fast. The updater's CPU time is taken over the
// transfer, over the wait while the device is away after LOAD (2 s) and after REBOOT.
//
//   update_bench [rounds] [--tcp-kib N] [--usb-kib N] [--only tcp|usb]   (root: network namespaces)
//
// UPDATE_BENCH_UPDATER=PATH runs another build's updater against the same lab (before/after).
// Times come from the device's own lines (first firmware PREPARE to the WRITE that completes the
// block), read as they appear; CPU time from /proc while the updater runs and wait4 at its end.
#include "BenchFigure.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "BirdBuilder.h"
#include "NetnsPair.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "VirtualUsb.h"
#include "VirtualUsbWire.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = BirdBuilder::Bytes;

constexpr uint32_t kSerial = 0x40F5849A;
const char *const kSerialText = "40F5849A";
constexpr uint32_t kFirmwareAt = 0x00008000;
constexpr uint8_t kModuleAddress = 4; // the virtual device's default
constexpr size_t kDataBytes = 26;     // payload of one DATA packet
constexpr int kAwayAfterLoadMs = 2000;
constexpr int kRunTimeoutMs = 180000;
constexpr int kSampleMs = 20;

double _seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double _median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Random-looking, like real firmware: an image whose stream compresses far better than that
// is refused as a decompression bomb.
Bytes _payload(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// --- CPU time of a running process ---

int64_t _ticks_ns(pid_t pid) {
    // utime and stime of the whole thread group, dead threads included, in clock ticks.
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return -1;
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    const char *p = std::strrchr(line, ')');
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<int64_t>(utime + stime) * (1000000000 / sysconf(_SC_CLK_TCK));
}

// Nanoseconds on a CPU of each live thread: exact, but blind to threads that ended.
struct ThreadTimes {
    std::set<int> tids;
    int64_t ns = 0;
};

ThreadTimes _thread_times(pid_t pid) {
    ThreadTimes t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return t;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        long long ns = 0;
        if (f && std::fscanf(f, "%lld", &ns) == 1) {
            t.tids.insert(std::atoi(e->d_name));
            t.ns += ns;
        }
        if (f)
            std::fclose(f);
    }
    closedir(d);
    return t;
}

struct Mark {
    bool seen = false;
    Clock::time_point at;
    int64_t ticksNs = 0;
    ThreadTimes threads;
};

// CPU between two marks: per thread where the same threads ran throughout, else from ticks.
int64_t _cpu_between(const Mark &a, const Mark &b) {
    if (!a.threads.tids.empty() && a.threads.tids == b.threads.tids)
        return b.threads.ns - a.threads.ns;
    return b.ticksNs - a.ticksNs;
}

// --- the virtual device, its lines read as they come ---

class Device {
  public:
    using Handler = std::function<void(const std::string &)>;

    Device(const std::string &exe, const std::vector<std::string> &args)
        : process_(std::make_unique<SimProcess>(exe, args)) {
        pending_ = process_->takeUnread();
        reader_ = std::thread([this] { read(); });
    }
    ~Device() {
        stop_ = true;
        reader_.join();
        process_->stop();
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &endpoint() const { return process_->endpoint(); }
    uint16_t port() const {
        const size_t colon = endpoint().rfind(':');
        return static_cast<uint16_t>(std::atoi(endpoint().c_str() + colon + 1));
    }
    void onLine(Handler handler) {
        std::lock_guard lock(lock_);
        handler_ = std::move(handler);
    }

  private:
    void read() {
        const int fd = process_->stdoutFd();
        char buffer[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending_.append(buffer, static_cast<size_t>(n));
            for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                std::lock_guard lock(lock_);
                if (handler_)
                    handler_(line);
            }
        }
    }

    std::unique_ptr<SimProcess> process_;
    std::string pending_;
    std::mutex lock_;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The phases of one -U as the device sees them.
struct Phases {
    std::atomic<pid_t> pid{-1};
    size_t firmwareBytes = 0;
    size_t written = 0;
    Mark load, start, end, reboot;
    Mark rebootFirst, rebootLast; // sampled while the updater waits after REBOOT
    std::mutex lock;              // the marks above `rebootFirst`: the device's reading thread sets them

    bool rebootSeen() {
        std::lock_guard hold(lock);
        return reboot.seen;
    }

    void line(const std::string &text) {
        std::lock_guard hold(lock);
        const pid_t p = pid;
        auto mark = [&](Mark &m, bool threads) {
            m.at = Clock::now();
            m.ticksNs = p > 0 ? _ticks_ns(p) : -1;
            if (threads && p > 0)
                m.threads = _thread_times(p);
            m.seen = true;
        };
        if (text == "REC LOADER LOAD") {
            mark(load, false);
        } else if (load.seen && !start.seen && text.rfind("REC LOADER PREPARE ", 0) == 0) {
            mark(start, true);
        } else if (start.seen && !end.seen && text.rfind("REC LOADER WRITE ", 0) == 0) {
            written += std::strtoul(text.c_str() + 17, nullptr, 10);
            if (written >= firmwareBytes)
                mark(end, true);
        } else if (text.rfind("REC LOADER REBOOT", 0) == 0) {
            mark(reboot, false);
        }
    }
};

// --- the updater ---

struct RunOutcome {
    int status = -1;
    double wallS = 0;
    double cpuS = 0; // wait4: user + system of the whole run
    Clock::time_point ended;
    std::string output;
};

std::string _read_file(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// Runs the updater with stdout and stderr to a file; `isolate` gives it a network namespace
// of its own (USB runs). The caller's network namespace otherwise (TCP runs: the host side).
RunOutcome _run_updater(const std::vector<std::string> &words, const std::vector<std::string> &env, bool isolate,
                        Phases &phases, const std::string &outputPath) {
    const char *other = std::getenv("UPDATE_BENCH_UPDATER");
    std::vector<std::string> args{other && *other ? other : UPDATER_EXE};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto started = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || (isolate && unshare(CLONE_NEWNET) != 0))
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(argv[0], argv.data());
        _exit(127);
    }
    phases.pid = pid;
    RunOutcome outcome;
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // After REBOOT the threads' own times every 20 ms: the wait's CPU, exact to the last sample.
    bool exited = false, sampledToEnd = false;
    for (int waited = 0; pidFd >= 0 && !exited && waited < kRunTimeoutMs; waited += kSampleMs) {
        pollfd p{pidFd, POLLIN, 0};
        exited = poll(&p, 1, kSampleMs) > 0;
        if (!exited && phases.rebootSeen()) {
            Mark m;
            m.at = Clock::now();
            m.threads = _thread_times(pid);
            m.seen = true;
            if (!phases.rebootFirst.seen)
                phases.rebootFirst = phases.rebootLast = m;
            else if (m.threads.tids == phases.rebootFirst.threads.tids && !sampledToEnd)
                phases.rebootLast = m;
            else
                sampledToEnd = true; // the link's threads ended: the wait is over
        }
    }
    if (!exited && pidFd >= 0) { // without a pidfd, wait4 below waits without a bound
        kill(pid, SIGKILL);
        std::fprintf(stderr, "update_bench: the updater did not finish in time; killed\n");
    }
    if (pidFd >= 0)
        close(pidFd);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    outcome.ended = Clock::now();
    phases.pid = -1;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.wallS = _seconds(outcome.ended - started);
    outcome.cpuS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    outcome.output = _read_file(outputPath);
    return outcome;
}

// --- raw round trips: one DATA packet out, its 5-byte answer back ---

struct RawResult {
    std::vector<double> us; // each round trip
    double cpuShare = 0;    // the ping-pong thread's CPU time over its wall time
};

double _thread_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times `pingPong` and the CPU it takes on this thread.
RawResult _timed(const std::function<std::vector<double>()> &pingPong) {
    const double cpu0 = _thread_cpu_s();
    const auto t0 = Clock::now();
    RawResult r;
    r.us = pingPong();
    const double wall = _seconds(Clock::now() - t0);
    r.cpuShare = wall > 0 ? (_thread_cpu_s() - cpu0) / wall : 0;
    return r;
}

Bytes _data_packet() {
    Bytes p{kModuleAddress, 2 + kDataBytes, 95, 1};
    const Bytes payload = _payload(kDataBytes, 9);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Collects packets from a byte stream; true once a DATA answer [95, 1, count] is complete.
struct AnswerScanner {
    Bytes pending;
    bool add(const uint8_t *bytes, size_t n) {
        pending.insert(pending.end(), bytes, bytes + n);
        bool found = false;
        while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
            const size_t length = pending[1];
            found = found || (length == 3 && pending[2] == 95 && pending[3] == 1);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(2 + length));
        }
        return found;
    }
};

std::vector<double> _raw_tcp(const char *address, uint16_t port, int rounds) {
    std::vector<double> times;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return times;
    }
    const Bytes packet = _data_packet();
    AnswerScanner scanner;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
            break;
        bool answered = false;
        uint8_t buffer[256];
        for (int reads = 0; !answered && reads < 100; ++reads) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answered = scanner.add(buffer, static_cast<size_t>(n));
        }
        if (!answered)
            break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(fd);
    return times;
}

// The virtual USB wire, spoken directly: an IN transfer waits at the device while the OUT goes,
// as the link's reading thread keeps one waiting, so both complete at the same frame.
class RawUsb {
  public:
    explicit RawUsb(const std::string &socketPath) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
        timeval wait{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              call(vusb::kOpen, 0, 0) == vusb::kOk && call(vusb::kClaim, 0, 0) == vusb::kOk;
    }
    ~RawUsb() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawUsb(const RawUsb &) = delete;
    RawUsb &operator=(const RawUsb &) = delete;

    std::vector<double> roundTrips(int rounds) {
        std::vector<double> times;
        const Bytes packet = _data_packet();
        AnswerScanner scanner;
        bool inWaiting = false;
        for (int i = 0; ok_ && i < rounds; ++i) {
            if (!inWaiting)
                inWaiting = sendRequest(vusb::kBulkIn, 0x81, 1024, nullptr);
            const auto t0 = Clock::now();
            if (!inWaiting || !sendRequest(vusb::kBulkOut, 0x02, static_cast<uint32_t>(packet.size()), packet.data()))
                break;
            bool answered = false, outDone = false;
            for (int replies = 0; (!answered || !outDone) && replies < 50; ++replies) {
                uint8_t buffer[sizeof(vusb::Reply) + 1024];
                const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n < static_cast<ssize_t>(sizeof(vusb::Reply)))
                    break;
                vusb::Reply r;
                std::memcpy(&r, buffer, sizeof r);
                if (r.sequence == outSequence_) {
                    outDone = true;
                } else if (r.sequence == inSequence_) {
                    answered = scanner.add(buffer + sizeof r, static_cast<size_t>(n) - sizeof r) || answered;
                    inWaiting = false;
                    if (!answered)
                        inWaiting = sendRequest(vusb::kBulkIn, 0x81, 1024, nullptr);
                }
            }
            if (!answered || !outDone)
                break;
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return times;
    }

  private:
    bool sendRequest(uint8_t op, uint8_t endpoint, uint32_t length, const uint8_t *data) {
        vusb::Request r{++sequence_, op, endpoint, 0, length, 1000, 0};
        Bytes datagram(sizeof r + (data ? length : 0));
        std::memcpy(datagram.data(), &r, sizeof r);
        if (data)
            std::memcpy(datagram.data() + sizeof r, data, length);
        (op == vusb::kBulkIn ? inSequence_ : outSequence_) = r.sequence;
        return send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size());
    }
    int32_t call(uint8_t op, uint8_t endpoint, uint16_t value) {
        vusb::Request r{++sequence_, op, endpoint, value, 0, 1000, 0};
        if (send(fd_, &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r))
            return vusb::kErrIo;
        uint8_t buffer[sizeof(vusb::Reply) + sizeof(vusb::Description)];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        vusb::Reply reply{};
        if (n < static_cast<ssize_t>(sizeof reply))
            return vusb::kErrIo;
        std::memcpy(&reply, buffer, sizeof reply);
        return reply.sequence == r.sequence ? reply.status : vusb::kErrIo;
    }

    int fd_ = -1;
    bool ok_ = false;
    uint32_t sequence_ = 0, inSequence_ = 0, outSequence_ = 0;
};

// --- one round of one transport ---

struct Sample {
    double bytesPerS = 0;
    double transferCpu = 0; // share of the transfer's wall time
    double awayWallS = 0, awayCpu = 0;
    double rebootWallS = 0, rebootCpu = 0;
    double runWallS = 0, runCpu = 0; // the whole run: wait4's CPU over its wall time
};

struct Figures {
    std::vector<double> rawUs, rawCpu, data, uei, ratio, speedup;
    std::vector<double> cpuData, cpuUei, awayCpu, rebootCpu, runCpu;
    std::vector<double> awayS, rebootS;
};

class Bench {
  public:
    Bench(std::string transport, size_t firmwareBytes) : name_(std::move(transport)), firmwareBytes_(firmwareBytes) {
        firmware_ = _payload(firmwareBytes, 2);
        BirdBuilder image;
        image.addInfo(120, "2.11.6", kSerial, "AxoHub 4")
            .addLoader(0x10000000, _payload(300, 1))
            .addFirmware(kFirmwareAt, firmware_);
        imagePath_ = tmp_.file("image.bird");
        if (!image.writeTo(imagePath_))
            throw std::runtime_error("cannot write the image");
        fs_ = tmp_.file("home");
    }
    virtual ~Bench() = default;

    const std::string &name() const { return name_; }
    size_t firmwareBytes() const { return firmwareBytes_; }

    // The updater's device for one run; started fresh each run so its loader starts clean.
    virtual std::unique_ptr<Device> startDevice(const std::vector<std::string> &args) = 0;
    virtual RawResult rawRoundTrips() = 0;
    virtual std::vector<std::string> environment() const = 0;
    virtual bool isolate() const = 0;

    std::vector<std::string> deviceArgs(bool uei) const {
        std::vector<std::string> args{"--serial",
                                      kSerialText,
                                      "--model",
                                      "13",
                                      "--version",
                                      "2F020A03",
                                      "--quiet",
                                      "--loader-image",
                                      imagePath_,
                                      "--loader-flash-out",
                                      tmp_.file("flash.bin"),
                                      "--loader-leave",
                                      "silent",
                                      "--loader-away-ms",
                                      std::to_string(kAwayAfterLoadMs)};
        if (uei)
            args.push_back("--loader-uei");
        return args;
    }

    // One -U; nothing when it failed or the flash does not hold the firmware.
    std::optional<Sample> update(bool uei) {
        std::remove(tmp_.file("flash.bin").c_str());
        std::unique_ptr<Device> device = startDevice(deviceArgs(uei));
        Phases phases;
        phases.firmwareBytes = firmwareBytes_;
        device->onLine([&](const std::string &line) { phases.line(line); });
        std::vector<std::string> words{"-u",      "http://127.0.0.1:1/cgi/u", "-i", fs_, "-U", "-d", kSerialText, "-f",
                                       imagePath_};
        if (uei)
            words.insert(words.end(), {"-m", "1"});
        const RunOutcome run = _run_updater(words, environment(), isolate(), phases, tmp_.file("updater.out"));
        device->onLine(nullptr);
        device.reset(); // it wrote its flash at REBOOT
        if (run.status != 0 || !phases.end.seen || !phases.reboot.seen) {
            std::fprintf(stderr, "update_bench: %s -U%s failed (status %d)\n%s\n", name_.c_str(), uei ? " -m 1" : "",
                         run.status, run.output.c_str());
            return std::nullopt;
        }
        if (!flashHoldsFirmware()) {
            std::fprintf(stderr, "update_bench: %s: the flash does not hold the firmware\n", name_.c_str());
            return std::nullopt;
        }
        Sample s;
        const double transferS = _seconds(phases.end.at - phases.start.at);
        s.bytesPerS = static_cast<double>(firmwareBytes_) / transferS;
        s.transferCpu = static_cast<double>(_cpu_between(phases.start, phases.end)) / 1e9 / transferS;
        s.awayWallS = _seconds(phases.start.at - phases.load.at);
        s.awayCpu = static_cast<double>(phases.start.ticksNs - phases.load.ticksNs) / 1e9 / s.awayWallS;
        s.rebootWallS = _seconds(run.ended - phases.reboot.at);
        const double sampledS = _seconds(phases.rebootLast.at - phases.rebootFirst.at);
        s.rebootCpu = sampledS > 0
                          ? static_cast<double>(_cpu_between(phases.rebootFirst, phases.rebootLast)) / 1e9 / sampledS
                          : 0;
        s.runWallS = run.wallS;
        s.runCpu = run.cpuS / run.wallS;
        return s;
    }

    // One round: raw round trips, DATA mode, raw again, -m 1.
    bool round(Figures &f) {
        const RawResult before = rawRoundTrips();
        const std::optional<Sample> data = update(false);
        const RawResult after = rawRoundTrips();
        std::vector<double> raw = before.us;
        raw.insert(raw.end(), after.us.begin(), after.us.end());
        const std::optional<Sample> uei = update(true);
        if (raw.empty() || !data || !uei) {
            if (raw.empty())
                std::fprintf(stderr, "update_bench: %s: the raw round trips failed\n", name_.c_str());
            return false;
        }
        const double rawUs = _median(raw);
        const double bound = kDataBytes / (rawUs / 1e6);
        f.rawUs.push_back(rawUs);
        f.rawCpu.push_back((before.cpuShare + after.cpuShare) / 2);
        f.data.push_back(data->bytesPerS);
        f.uei.push_back(uei->bytesPerS);
        f.ratio.push_back(data->bytesPerS / bound);
        f.speedup.push_back(uei->bytesPerS / data->bytesPerS);
        f.cpuData.push_back(data->transferCpu);
        f.cpuUei.push_back(uei->transferCpu);
        for (const Sample &s : {*data, *uei}) {
            f.awayCpu.push_back(s.awayCpu);
            f.awayS.push_back(s.awayWallS);
            f.rebootCpu.push_back(s.rebootCpu);
            f.rebootS.push_back(s.rebootWallS);
            f.runCpu.push_back(s.runCpu);
        }
        std::fprintf(stderr, "  %s: raw %.1f us, DATA %.1f KiB/s (%.0f%% of bound), -m 1 %.1f KiB/s (x%.1f)\n",
                     name_.c_str(), rawUs, data->bytesPerS / 1024, 100 * data->bytesPerS / bound, uei->bytesPerS / 1024,
                     uei->bytesPerS / data->bytesPerS);
        return true;
    }

  protected:
    TempDir tmp_;

  private:
    bool flashHoldsFirmware() const {
        const std::string flash = _read_file(tmp_.file("flash.bin"));
        // One block: address, length, bytes.
        return flash.size() == 8 + firmware_.size() &&
               std::equal(firmware_.begin(), firmware_.end(), reinterpret_cast<const uint8_t *>(flash.data() + 8));
    }

    std::string name_;
    size_t firmwareBytes_;
    Bytes firmware_;
    std::string imagePath_;
    std::string fs_;
};

// TCP: devices in the device namespace, the updater and the raw ping-pong in the host one.
class TcpBench : public Bench {
  public:
    TcpBench(NetnsPair &net, VirtualUsbBus &emptyBus, size_t bytes) : Bench("TCP", bytes), net_(net), bus_(emptyBus) {
        raw_ = std::make_unique<Device>(
            net_.wrapperExe(),
            net_.inDevice(SIM_DEVICE_EXE, {"--serial", "0C0C0C0C", "--quiet", "--listen", NetnsPair::kDeviceAddress}));
    }
    std::unique_ptr<Device> startDevice(const std::vector<std::string> &args) override {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--listen", NetnsPair::kDeviceAddress, "--discovery"});
        return std::make_unique<Device>(net_.wrapperExe(), net_.inDevice(SIM_DEVICE_EXE, all));
    }
    RawResult rawRoundTrips() override {
        return _timed([this] { return _raw_tcp(NetnsPair::kDeviceAddress, raw_->port(), 4000); });
    }
    // USB is searched first: an empty virtual bus, so no real device is touched.
    std::vector<std::string> environment() const override {
        return {"LD_PRELOAD=" + std::string(SIM_USB_DOUBLE), std::string(vusb::kBusEnv) + "=" + bus_.dir()};
    }
    bool isolate() const override { return false; }

  private:
    NetnsPair &net_;
    VirtualUsbBus &bus_;
    std::unique_ptr<Device> raw_;
};

// The virtual USB bus with 1 ms frames; no record file, whose line per call would slow the run.
// The raw ping-pong's device is on a bus of its own, so the updater never lists it.
class UsbBench : public Bench {
  public:
    UsbBench(VirtualUsbBus &bus, VirtualUsbBus &rawBus, size_t bytes)
        : Bench("USB", bytes), bus_(bus), rawBus_(rawBus) {
        std::vector<std::string> args{"--usb",   rawBus_.socketPath("raw"), "--serial", "0C0C0C0C",
                                      "--quiet", "--usb-frame-ms",          "1"};
        raw_ = std::make_unique<Device>(SIM_DEVICE_EXE, args);
    }
    std::unique_ptr<Device> startDevice(const std::vector<std::string> &args) override {
        std::vector<std::string> all{"--usb", bus_.socketPath("device"), "--usb-frame-ms", "1"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<Device>(SIM_DEVICE_EXE, all);
    }
    RawResult rawRoundTrips() override {
        RawUsb raw(rawBus_.socketPath("raw"));
        return _timed([&] { return raw.roundTrips(300); });
    }
    std::vector<std::string> environment() const override {
        return {"LD_PRELOAD=" + std::string(SIM_USB_DOUBLE), std::string(vusb::kBusEnv) + "=" + bus_.dir()};
    }
    bool isolate() const override { return true; }

  private:
    VirtualUsbBus &bus_;
    VirtualUsbBus &rawBus_;
    std::unique_ptr<Device> raw_;
};

// Moves this thread, and the processes it starts from now on, into namespace `name`: the
// updater then reaches the device's address over the loopback interface, while discovery's
// multicast stays on the pair's own network.
bool _enter_namespace(const std::string &name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return entered;
}

// --- the table ---

struct Row {
    std::string figure;
    std::vector<double> values;
    std::string unit;
    double scale;
    std::string target;
    std::function<bool(double)> holds; // of the median
    std::string figureTarget;          // the target in bench/run.sh's form
};

void _print(const std::vector<Row> &rows) {
    std::printf("%-44s %12s %23s  %-26s %s\n", "figure", "median", "range", "bound/target", "holds");
    for (const Row &r : rows) {
        const auto [lo, hi] = std::minmax_element(r.values.begin(), r.values.end());
        const double m = _median(r.values);
        char median[32], range[48];
        std::snprintf(median, sizeof median, "%.2f %s", m * r.scale, r.unit.c_str());
        std::snprintf(range, sizeof range, "%.2f .. %.2f", *lo * r.scale, *hi * r.scale);
        std::printf("%-44s %12s %23s  %-26s %s\n", r.figure.c_str(), median, range, r.target.c_str(),
                    !r.holds     ? "-"
                    : r.holds(m) ? "yes"
                                 : "NO");
    }
    for (const Row &r : rows)
        bench_figure(r.figure.c_str(), _median(r.values) * r.scale, r.unit.c_str(), r.figureTarget.c_str());
}

void _add_rows(std::vector<Row> &rows, const std::string &name, const Figures &f, size_t bytes) {
    const std::string size = std::to_string(bytes / 1024) + " KiB";
    const double bound = kDataBytes / (_median(f.rawUs) / 1e6) / 1024;
    // Over USB the round trip is one 1 ms frame, so DATA mode is held to within 10% of it.
    const double share = name == "USB" ? 0.9 : 0.8;
    char boundText[64], shareTarget[16];
    std::snprintf(boundText, sizeof boundText, ">= %.0f%% (bound %.1f KiB/s)", share * 100, bound);
    std::snprintf(shareTarget, sizeof shareTarget, ">= %.0f", share * 100);
    auto atMost = [](double limit) { return [limit](double v) { return v <= limit; }; };
    rows.push_back({name + ": raw round trip (30 B out, 5 B back)", f.rawUs, "us", 1, "", nullptr, "-"});
    rows.push_back({name + ": CPU of the raw ping-pong (reference)", f.rawCpu, "%", 100, "", nullptr, "-"});
    rows.push_back({name + ": DATA mode, " + size, f.data, "KiB/s", 1.0 / 1024, "", nullptr, "-"});
    rows.push_back({name + ": DATA mode, share of 26 B per round trip", f.ratio, "%", 100, boundText,
                    [share](double v) { return v >= share; }, shareTarget});
    rows.push_back({name + ": -m 1 (UEI bytes, pooled), " + size, f.uei, "KiB/s", 1.0 / 1024, "", nullptr, "-"});
    rows.push_back({name + ": -m 1 speed-up over DATA mode", f.speedup, "x", 1, ">= 10 x",
                    [](double v) { return v >= 10; }, ">= 10"});
    rows.push_back({name + ": updater CPU during DATA transfer", f.cpuData, "%", 100, "<= 2% of its wall time",
                    atMost(0.02), "<= 2"});
    rows.push_back({name + ": updater CPU during -m 1 transfer", f.cpuUei, "%", 100, "<= 2% of its wall time",
                    atMost(0.02), "<= 2"});
    rows.push_back({name + ": wait while away after LOAD", f.awayS, "s", 1, "", nullptr, "-"});
    rows.push_back({name + ": updater CPU in the wait after LOAD", f.awayCpu, "%", 100, "< 2% (no busy core)",
                    [](double v) { return v < 0.02; }, "< 2"});
    rows.push_back({name + ": wait after REBOOT until exit", f.rebootS, "s", 1, "", nullptr, "-"});
    rows.push_back({name + ": updater CPU in the wait after REBOOT", f.rebootCpu, "%", 100, "< 2% (no busy core)",
                    [](double v) { return v < 0.02; }, "< 2"});
    rows.push_back({name + ": updater CPU over the whole run (wait4)", f.runCpu, "%", 100, "", nullptr, "-"});
}

size_t _kib_option(int argc, char **argv, const char *name, size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return static_cast<size_t>(std::max(1, std::atoi(argv[i + 1]))) * 1024;
    return fallback;
}

// The machine's load: these figures mean something only on an otherwise idle machine.
std::string _load_average() {
    std::string text = _read_file("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

std::string _text_option(int argc, char **argv, const char *name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return "";
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 && argv[1][0] != '-' ? std::max(1, std::atoi(argv[1])) : 5;
    const size_t tcpBytes = _kib_option(argc, argv, "--tcp-kib", 1024 * 1024);
    const size_t usbBytes = _kib_option(argc, argv, "--usb-kib", 256 * 1024);
    const std::string only = _text_option(argc, argv, "--only");
    const bool runTcp = only != "usb", runUsb = only != "tcp";
    try {
        VirtualUsbBus usb(SIM_USB_DOUBLE, SIM_DEVICE_EXE);
        VirtualUsbBus empty(SIM_USB_DOUBLE, SIM_DEVICE_EXE);
        VirtualUsbBus rawBus(SIM_USB_DOUBLE, SIM_DEVICE_EXE);
        NetnsPair net;
        if (!net.ok() || !_enter_namespace(net.deviceNamespace())) {
            std::fprintf(stderr, "update_bench: no network namespaces (run as root): %s\n", net.error().c_str());
            return 1;
        }
        const std::string startLoad = _load_average();
        TcpBench tcp(net, empty, tcpBytes);
        UsbBench usbBench(usb, rawBus, usbBytes);
        Figures tcpFigures, usbFigures;
        std::fprintf(stderr, "update_bench: %d rounds; TCP %zu KiB, USB %zu KiB with 1 ms frames\n", rounds,
                     tcpBytes / 1024, usbBytes / 1024);
        for (int i = 0; i < rounds; ++i) {
            std::fprintf(stderr, "round %d of %d\n", i + 1, rounds);
            if ((runTcp && !tcp.round(tcpFigures)) || (runUsb && !usbBench.round(usbFigures)))
                return 1;
        }
        std::vector<Row> rows;
        if (runTcp)
            _add_rows(rows, "TCP", tcpFigures, tcpBytes);
        if (runUsb)
            _add_rows(rows, "USB", usbFigures, usbBytes);
        std::printf("-U of a %zu KiB (TCP) and %zu KiB (USB, 1 ms frames) firmware block, %d runs each; load "
                    "average %s at the start, %s at the end\n",
                    tcpBytes / 1024, usbBytes / 1024, rounds, startLoad.c_str(), _load_average().c_str());
        _print(rows);
        bool all = true;
        for (const Row &r : rows)
            all = all && (!r.holds || r.holds(_median(r.values)));
        return all ? 0 : 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "update_bench: %s\n", e.what());
        return 1;
    }
}
