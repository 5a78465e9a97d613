// sim_imx_sdp: the i.MX RT ROM's serial download side on a pseudo-terminal (--pty, prints
// "READY <pty path>") or as a HID device on the virtual HID bus (--hid SOCKET, vendor 0x1FC9,
// product 0x0130, prints "READY <socket>"). After a jump to the loaded image the ROM falls
// silent (and leaves the HID bus) and, with --sim-device, the live loader appears on the
// virtual USB bus: a sim_device --usb child under --loader-serial (0xDEADDEAD by default),
// started in its loader, stopped with this process. Events go to --record.
#include "HidWire.h"
#include "ImxSdpModel.h"
#include "PacedLine.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Set by the SIGTERM and SIGINT handlers; both serve loops check it so that main returns and the
// Rig destructor runs.
volatile std::sig_atomic_t gStop = 0;

void usage() {
    std::fprintf(stderr,
                 "usage: sim_imx_sdp (--pty [--baud N] | --hid SOCKET) [--record FILE] [--memory-out FILE]\n"
                 "                   [--sim-device EXE] [--usb-bus DIR] [--loader-serial HEX] [--loader-arg ARG]...\n"
                 "                   [--loader-log FILE] [--ignore-probes N] [--silent] [--no-complete]\n"
                 "                   [--talk-during N] [--hang-after-bytes N]\n"
                 "                   [--late-answers K:MS] [--late-answer N:MS] [--pause-after-write N:MS]\n"
                 "  --late-answers: the first K answers (UART or HID) reach the host MS late;\n"
                 "  --late-answer: the Nth answer does; --pause-after-write: once the Nth file is\n"
                 "  complete the ROM leaves the host's bytes unread for MS\n");
}

// Paths and loader settings the rig needs after parsing; an empty string turns that feature off.
struct Setup {
    std::string record, memoryOut, simDevice, usbBus, loaderLog;
    uint32_t loaderSerial = 0xDEADDEAD;
    std::vector<std::string> loaderArgs;
};

// Starts the loader child only when both the sim_device executable and the bus directory are
// known, and returns -1 otherwise; the parent gets the child pid. The socket name uses the serial
// as eight hex digits, e.g. 0xDEADDEAD gives <bus>/live-DEADDEAD.sock.
pid_t startLoader(const Setup &s) {
    if (s.simDevice.empty() || s.usbBus.empty())
        return -1;
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", s.loaderSerial);
    std::vector<std::string> args{s.simDevice, "--usb", s.usbBus + "/live-" + serial + ".sock",
                                  "--serial",  serial,  "--loader-live"};
    args.insert(args.end(), s.loaderArgs.begin(), s.loaderArgs.end());
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // In the child, PR_SET_PDEATHSIG makes the kernel send it SIGTERM if this simulator dies
    // without reaching the Rig destructor.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The child's stdout is appended to the loader log, or goes to /dev/null; stderr stays
    // inherited.
    const int out =
        ::open(s.loaderLog.empty() ? "/dev/null" : s.loaderLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0)
        dup2(out, STDOUT_FILENO);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv returns only on failure; _exit(127) then ends the child without running exit handlers
    // or flushing stdio buffers copied from the parent.
    execv(argv[0], argv.data());
    _exit(127);
}

// Ties the model to its side effects: the event record, the RAM dump file and the loader child.
// settle() must run after feeding the model so that events are written and a jump is acted on.
class Rig {
  public:
    Rig(Setup setup, simimx::ImxFaults faults) : setup_(std::move(setup)), model_(faults) {
        if (!setup_.record.empty())
            record_ = std::fopen(setup_.record.c_str(), "a");
    }
    // The RAM is dumped once more on the way out, and a running loader is terminated and reaped
    // before the record closes.
    ~Rig() {
        writeMemory();
        if (loader_ > 0) {
            kill(loader_, SIGTERM);
            waitpid(loader_, nullptr, 0);
        }
        if (record_)
            std::fclose(record_);
    }
    simimx::ImxSdpModel &model() { return model_; }
    // A line of the rig's own in the record, beside the model's events.
    void note(const std::string &line) {
        if (record_)
            std::fprintf(record_, "%s\n", line.c_str());
    }
    // How late answer number n goes out under the plan, noted in the record when it is.
    uint32_t lateness(int n, const simline::LatePlan &late) {
        // Callers number answers from 1, and the plan gives the delay for that number; 0 means
        // send at once.
        const uint32_t ms = late.delayFor(n);
        if (ms != 0)
            note("LATE answer " + std::to_string(n) + " by " + std::to_string(ms) + " ms");
        return ms;
    }

    // Events to the record; the live loader once the ROM jumped.
    void settle() {
        // Events are drained even with no record open, so the model's list does not keep growing.
        for (const auto &e : model_.takeEvents())
            if (record_)
                std::fprintf(record_, "%s\n", e.c_str());
        // takeJump yields the jump once, so the dump and loader start happen only on the first
        // settle after it.
        if (model_.takeJump()) {
            writeMemory();
            loader_ = startLoader(setup_);
            if (record_ && loader_ > 0)
                std::fprintf(record_, "LOADER %08X started\n", setup_.loaderSerial);
        }
        if (record_)
            std::fflush(record_);
    }

  private:
    // Dumps only the DTCM window (512 KiB at 0x20000000). It is written to a .part file whose
    // stream closes before the rename, so the target name only ever points at a complete dump.
    void writeMemory() {
        if (setup_.memoryOut.empty())
            return;
        const std::vector<uint8_t> ram = model_.memory(0x20000000, 0x80000);
        const std::string temp = setup_.memoryOut + ".part";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(ram.data()), static_cast<std::streamsize>(ram.size()));
        }
        std::rename(temp.c_str(), setup_.memoryOut.c_str());
    }

    Setup setup_;
    simimx::ImxSdpModel model_;
    FILE *record_ = nullptr;
    pid_t loader_ = -1;
};

// Serves the model as a HID device on a Unix stream socket speaking hidwire messages; every client
// shares one model. Returns 2 if the path does not fit sun_path, 1 if socket setup fails, and 0
// after a stop signal.
int serveHid(Rig &rig, const std::string &path, const simline::LatePlan &late) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return 2;
    address.sun_family = AF_UNIX;
    // Copies the terminator too; the length check above leaves room for it.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        std::perror("hid socket");
        return 1;
    }
    std::printf("READY %s\n", path.c_str());
    std::fflush(stdout);
    std::vector<int> clients;
    bool onBus = true;
    // Answers held back (--late-answer); they leave in order, as reports on one pipe do.
    struct Held {
        std::chrono::steady_clock::time_point due;
        int fd;
        std::vector<std::vector<uint8_t>> reports;
    };
    // answers numbers the HID replies that carry reports, for the lateness plan.
    std::deque<Held> held;
    int answers = 0;
    // Sends held replies whose time has come, oldest first; a reply for a client that has since
    // gone is discarded. Send results are not checked here.
    auto sendDue = [&]() {
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && held.front().due <= now) {
            if (std::find(clients.begin(), clients.end(), held.front().fd) != clients.end())
                for (const auto &report : held.front().reports)
                    hidwire::sendMessage(held.front().fd, hidwire::kInput, report.data(), report.size());
            held.pop_front();
        }
    };
    while (!gStop) {
        sendDue();
        std::vector<pollfd> fds;
        if (onBus)
            fds.push_back({listener, POLLIN, 0});
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        // The poll waits 50 ms, cut to just past the next held reply's due time: e.g. due in 12 ms
        // waits 13, and an overdue reply waits 0.
        int wait = 50;
        if (!held.empty())
            wait = static_cast<int>(std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              held.front().due - std::chrono::steady_clock::now())
                                                                  .count() +
                                                              1,
                                                          0, 50));
        // On a timeout or poll error only settle() runs, so events still reach the record while
        // idle.
        if (::poll(fds.data(), fds.size(), wait) <= 0) {
            rig.settle();
            continue;
        }
        for (const pollfd &p : fds) {
            // Hang-ups and errors are passed on to readMessage; when it fails, the client is
            // closed below.
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            if (p.fd == listener) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    clients.push_back(c);
                continue;
            }
            hidwire::Type type{};
            std::vector<uint8_t> payload;
            bool keep = hidwire::readMessage(p.fd, type, payload);
            if (keep && type == hidwire::kInfoRequest) {
                // Reply to an info request: vendor 0x1FC9 and product 0x0130, little-endian.
                const uint8_t info[4] = {0xC9, 0x1F, 0x30, 0x01};
                keep = hidwire::sendMessage(p.fd, hidwire::kInfo, info, sizeof info);
            } else if (keep && type == hidwire::kOutput) {
                auto reports = rig.model().hid(payload.data(), payload.size());
                // Only replies that carry reports count as answers, so commands that get no answer
                // don't shift the numbering.
                const uint32_t ms = reports.empty() ? 0 : rig.lateness(++answers, late);
                // Once anything is held, later replies queue behind it even without delay, so
                // reports reach a client in order.
                if (ms != 0 || !held.empty()) {
                    held.push_back(
                        {std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), p.fd, std::move(reports)});
                } else {
                    for (const auto &report : reports)
                        keep = keep && hidwire::sendMessage(p.fd, hidwire::kInput, report.data(), report.size());
                }
            }
            // The client is closed and forgotten; fds is this round's snapshot, so erasing from
            // clients does not disturb the loop.
            if (!keep) {
                ::close(p.fd);
                std::erase(clients, p.fd);
            }
        }
        rig.settle();
        // After a jump, the listener and all clients are closed and the socket file is removed, so
        // later rounds only poll until timeout and settle.
        if (onBus && rig.model().jumped()) {
            // The chip runs the loader now: the ROM's HID device is gone from the bus.
            onBus = false;
            ::close(listener);
            ::unlink(path.c_str());
            for (int c : clients)
                ::close(c);
            clients.clear();
        }
    }
    // The listener is closed here only if the jump has not closed it already.
    if (onBus) {
        ::close(listener);
        ::unlink(path.c_str());
    }
    for (int c : clients)
        ::close(c);
    return 0;
}

} // namespace

// Parses options, then runs either the HID server or the paced PTY line until a stop signal.
// Exactly one of --pty and --hid is required; an unknown option, a missing value or a bad timing
// spec prints usage and returns 2.
int main(int argc, char **argv) {
    Setup setup;
    simimx::ImxFaults faults;
    bool pty = false;
    std::string hid;
    uint32_t baud = 0;
    long hangAfterBytes = 0;
    simline::LatePlan late;
    int pauseAfterWrite = 0;
    uint32_t pauseMs = 0;
    // An environment variable gives the default bus directory; --usb-bus, parsed afterwards,
    // overrides it.
    if (const char *bus = std::getenv("AXOLON_SIM_USB_BUS"))
        setup.usbBus = bus;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // value() takes the next argument only if there is one; a flag at the end gets nullptr and
        // falls through to usage.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--pty") {
            pty = true;
        } else if (a == "--hid" && (v = value())) {
            hid = v;
        } else if (a == "--baud" && (v = value())) {
            baud = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (a == "--record" && (v = value())) {
            setup.record = v;
        } else if (a == "--memory-out" && (v = value())) {
            setup.memoryOut = v;
        } else if (a == "--sim-device" && (v = value())) {
            setup.simDevice = v;
        } else if (a == "--usb-bus" && (v = value())) {
            setup.usbBus = v;
        } else if (a == "--loader-serial" && (v = value())) {
            setup.loaderSerial = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        } else if (a == "--loader-arg" && (v = value())) {
            setup.loaderArgs.push_back(v);
        } else if (a == "--loader-log" && (v = value())) {
            setup.loaderLog = v;
        } else if (a == "--ignore-probes" && (v = value())) {
            faults.ignoreProbes = std::atoi(v);
        } else if (a == "--silent") {
            faults.silent = true;
        } else if (a == "--no-complete") {
            faults.noComplete = true;
        } else if (a == "--talk-during" && (v = value())) {
            faults.talkDuringWrite = std::atoi(v);
        } else if (a == "--hang-after-bytes" && (v = value())) {
            hangAfterBytes = std::atol(v);
        } else if (a == "--late-answers" && (v = value()) && simline::LatePlan::parse(v, late.first, late.ms)) {
        } else if (a == "--late-answer" && (v = value()) && simline::LatePlan::parse(v, late.nth, late.ms)) {
        } else if (a == "--pause-after-write" && (v = value()) &&
                   simline::LatePlan::parse(v, pauseAfterWrite, pauseMs)) {
        } else {
            usage();
            return 2;
        }
    }
    // pty == !hid.empty() is true when both transports or neither were chosen.
    if (pty == !hid.empty()) {
        usage();
        return 2;
    }
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
    // With SIGPIPE ignored, a write to a peer that has gone returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Built after the signal setup; its destructor runs when main returns, dumping memory and
    // stopping the loader.
    Rig rig(setup, faults);
    if (!hid.empty())
        return serveHid(rig, hid, late);

    simline::PacedLine line;
    if (!line.open(baud)) {
        std::perror("openpty");
        return 1;
    }
    std::printf("READY %s\n", line.path().c_str());
    std::fflush(stdout);
    long received = 0;
    int answers = 0;
    int completed = 0;
    line.serve(
        [&](const uint8_t *bytes, size_t n) {
            // Bytes are counted over the whole session; once the total reaches hangAfterBytes, the
            // line's stopReading(true) is called before this chunk is answered.
            received += static_cast<long>(n);
            if (hangAfterBytes > 0 && received >= hangAfterBytes)
                line.stopReading(true);
            // The model only compares times between its calls, so the steady clock's arbitrary
            // epoch works as milliseconds.
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            const std::vector<uint8_t> out = rig.model().uart(
                bytes, n, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
            // Only chunks that produce output count as answers for the lateness plan.
            if (!out.empty())
                line.holdAnswer(rig.lateness(++answers, late));
            // A completed write file shows up as kComplete's four 0x88 bytes at the end of the
            // output, and the Nth completion pauses reading for pauseMs. With pauseAfterWrite 0
            // the counter, which starts at 1, never matches.
            static const uint8_t kDone[4] = {0x88, 0x88, 0x88, 0x88};
            if (out.size() >= 4 && std::equal(out.end() - 4, out.end(), kDone) && ++completed == pauseAfterWrite) {
                line.pauseReading(pauseMs);
                rig.note("PAUSE reading for " + std::to_string(pauseMs) + " ms");
            }
            // The reply goes back to PacedLine as a byte string.
            return std::string(out.begin(), out.end());
        },
        [&]() { return gStop != 0; }, [&]() { rig.settle(); });
    return 0;
}
