#include "UsbServing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace simdevice {

namespace {

uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

int msUntil(uint64_t dueMs) {
    if (dueMs == UINT64_MAX)
        return 1000;
    const uint64_t now = nowMs();
    return dueMs <= now ? 0 : static_cast<int>(std::min<uint64_t>(dueMs - now, 1000));
}

// The wait until `dueMs` to the nanosecond: a bus whose transfers complete at 1 ms frame
// boundaries (--usb-frame-ms) would drift by up to a frame with poll's whole milliseconds.
timespec waitUntil(uint64_t dueMs) {
    const int capMs = msUntil(dueMs);
    if (dueMs == UINT64_MAX)
        return timespec{capMs / 1000, (capMs % 1000) * 1000000L};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t left =
        static_cast<int64_t>(dueMs) * 1000000 - std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const int64_t ns = std::clamp<int64_t>(left, 0, static_cast<int64_t>(capMs) * 1000000);
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void event(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Signals arrive as readable data, so they are handled between two steps of
// the loop rather than inside one.
int blockedSignals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// A socket file left by a killed device is replaced; anything else at the path is not.
int listenOn(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

struct Connection {
    int id;
    int fd;
    bool closed = false;
};

} // namespace

int serveUsb(DeviceModel &model, const UsbServeOptions &options, EmitRecords emit) {
    const int signals = blockedSignals({SIGTERM, SIGINT, SIGUSR1, SIGUSR2});
    UsbFunction usb(options.config, model);
    if (options.heldForNewHost)
        usb.setClaimBytes(options.heldForNewHost);
    const std::string &path = options.socketPath;
    int listener = listenOn(path);
    if (signals < 0 || listener < 0) {
        std::perror("sim_device: usb listen");
        return 1;
    }
    std::printf("READY %s\n", path.c_str());
    std::fflush(stdout);

    std::vector<Connection> connections;
    int nextId = 1;
    uint64_t replugAtMs = UINT64_MAX;
    auto printEvents = [&] {
        for (const std::string &e : usb.takeEvents())
            event(e.c_str());
    };
    std::string backAs = options.replugSerial;
    // The socket goes first, so a host that sees its connection end lists the bus without it.
    // awayMs < 0: back only on SIGUSR2.
    auto unplug = [&](int awayMs) {
        unlink(path.c_str());
        close(listener);
        listener = -1;
        for (Connection &c : connections)
            close(c.fd);
        connections.clear();
        usb.unplugged();
        printEvents();
        event("UNPLUGGED");
        if (awayMs >= 0)
            replugAtMs = nowMs() + static_cast<uint64_t>(awayMs);
    };
    auto plug = [&] {
        listener = listenOn(path);
        if (listener < 0) {
            replugAtMs = nowMs() + 50; // the path is briefly taken: try again
            return;
        }
        replugAtMs = UINT64_MAX;
        if (!backAs.empty())
            usb.setSerialString(backAs);
        event("PLUGGED");
    };

    std::vector<uint8_t> buffer(vusb::kMaxDatagram + 1);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({signals, POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        for (const Connection &c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        const timespec timeout = waitUntil(std::min(usb.nextDueMs(), replugAtMs));
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR)
            return 1;

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int s = static_cast<int>(info.ssi_signo);
                if (s == SIGTERM || s == SIGINT) {
                    if (listener >= 0)
                        unlink(path.c_str());
                    return 0;
                }
                if (s == SIGUSR1 && listener >= 0) {
                    backAs = options.replugSerial;
                    unplug(options.replugMs);
                } else if (s == SIGUSR2 && listener < 0)
                    plug();
            }
        }
        if (listener < 0 && nowMs() >= replugAtMs)
            plug();

        // Connections that came or went in the signal step are not in fds.
        const size_t polled = std::min(connections.size(), fds.size() - 2);
        for (size_t i = 0; i < polled; ++i) {
            Connection &c = connections[i];
            if (fds[2 + i].fd != c.fd || fds[2 + i].revents == 0)
                continue;
            const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0)
                usb.request(c.id, buffer.data(), static_cast<size_t>(n),
                            nowMs()); // the time it is taken up decides whether it is late
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                c.closed = true;
        }
        if (listener >= 0 && fds[1].fd == listener && (fds[1].revents & POLLIN)) {
            int fd;
            while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
                connections.push_back(Connection{nextId++, fd});
        }

        usb.tick(nowMs());
        for (const UsbFunction::Datagram &d : usb.takeReplies()) {
            auto c = std::find_if(connections.begin(), connections.end(),
                                  [&](const Connection &k) { return k.id == d.connection; });
            if (c == connections.end() || c->closed)
                continue;
            // A host that stopped reading has given up on the reply: drop it, never stall.
            if (send(c->fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                c->closed = true;
        }
        for (auto c = connections.begin(); c != connections.end();) {
            if (c->closed) {
                close(c->fd);
                usb.closed(c->id);
                c = connections.erase(c);
            } else {
                ++c;
            }
        }
        printEvents();
        emit(model);
        if (usb.takeUnplugRequest() && listener >= 0) {
            backAs = options.replugSerial;
            unplug(options.replugMs);
        }
        if (options.leave && listener >= 0) {
            if (const std::optional<UsbLeave> leave = options.leave(nowMs())) {
                backAs = leave->serialString;
                unplug(leave->forever ? -1 : static_cast<int>(leave->awayMs));
            }
        }
    }
}

int serveKernelNode(DeviceModel &model, const std::string &path, EmitRecords emit) {
    const int signals = blockedSignals({SIGTERM, SIGINT});
    int master = -1, slave = -1;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    // A read on the node returns within 100 ms, with or without a byte, so the
    // host's reading thread is never stuck in it.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    if (signals < 0 || openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::perror("sim_device: openpty");
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "sim_device: %s exists and is not a link\n", path.c_str());
            return 1;
        }
        unlink(path.c_str());
    }
    if (symlink(name, path.c_str()) != 0) {
        std::perror("sim_device: kernel node link");
        return 1;
    }
    // Our own slave descriptor stays open, so hosts come and go without a hang-up.
    std::printf("READY %s\n", path.c_str());
    std::fflush(stdout);
    model.connected(nowMs());
    std::vector<uint8_t> out;
    constexpr size_t kMaxUnread = 1 << 20; // nobody reads: keep the newest bytes only
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {master, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}};
        if (poll(fds, 2, msUntil(model.nextDueMs())) < 0 && errno != EINTR) {
            unlink(path.c_str());
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            unlink(path.c_str());
            return 0;
        }
        if (fds[1].revents & POLLIN) {
            uint8_t buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                model.receive(buf, static_cast<size_t>(n), nowMs());
        }
        model.tick(nowMs());
        const std::vector<uint8_t> more = model.takeOutput();
        out.insert(out.end(), more.begin(), more.end());
        if (out.size() > kMaxUnread)
            out.erase(out.begin(), out.end() - static_cast<long>(kMaxUnread));
        while (!out.empty()) {
            const ssize_t n = write(master, out.data(), out.size());
            if (n <= 0)
                break; // full (or interrupted): POLLOUT brings us back
            out.erase(out.begin(), out.begin() + n);
        }
        emit(model);
    }
}

} // namespace simdevice
