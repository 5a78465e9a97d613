#include "PacedLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <ctime>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace simline {

namespace {

uint64_t _nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

bool LatePlan::parse(const char *text, int &n, uint32_t &ms) {
    char *end = nullptr;
    const long count = std::strtol(text, &end, 10);
    if (end == text || *end != ':' || count <= 0)
        return false;
    const char *rest = end + 1;
    const unsigned long delay = std::strtoul(rest, &end, 10);
    if (end == rest || *end != '\0' || delay == 0 || delay > 600000)
        return false;
    n = static_cast<int>(count);
    ms = static_cast<uint32_t>(delay);
    return true;
}

void PacedLine::pauseReading(uint32_t ms) { pausedUntilNs_ = _nowNs() + uint64_t{ms} * 1000000ull; }

bool PacedLine::open(uint32_t baud) {
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        return false;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
    charNs_ = baud == 0 ? 0 : 10ull * 1000000000ull / baud;
    return true;
}

void PacedLine::serve(const std::function<std::string(const uint8_t *, size_t)> &model,
                      const std::function<bool()> &stop, const std::function<void()> &idle) {
    // Answers not on the line yet, each with the time it may go out; in order, as on a line.
    struct Answer {
        uint64_t dueNs;
        std::string bytes;
    };
    std::deque<Answer> tx;
    uint64_t txFree = 0; // when the line to the host is free again
    uint64_t rxFree = 0; // when the last byte taken from the host has fully arrived
    std::string rxChunk; // taken from the host, arriving until rxDue
    uint64_t rxDue = 0;
    // Small chunks keep the arrival times close to a byte-by-byte line.
    const size_t chunk = charNs_ == 0 ? 4096 : 16;
    while (!stop()) {
        if (restart_) {
            restart_ = false;
            tx.clear();
            rxChunk.clear();
            tcflush(master_, TCIFLUSH); // the host's bytes not yet taken
            tcflush(slave_, TCIFLUSH);  // the answers the host has not read
            ioctl(slave_, TIOCNXCL);
        }
        uint64_t now = _nowNs();
        if (!tx.empty() && txFree <= now && tx.front().dueNs <= now) {
            std::string &bytes = tx.front().bytes;
            size_t n = bytes.size();
            if (charNs_ != 0) {
                if (txFree + charNs_ < now)
                    txFree = now; // the line was idle: no credit for it
                n = std::min<size_t>(n, 1 + (now - txFree) / charNs_);
            }
            const ssize_t w = ::write(master_, bytes.data(), n);
            if (w > 0) {
                bytes.erase(0, static_cast<size_t>(w));
                txFree += static_cast<uint64_t>(w) * charNs_;
                if (bytes.empty())
                    tx.pop_front();
            }
        }
        if (!rxChunk.empty() && rxDue <= now) {
            std::string answer = model(reinterpret_cast<const uint8_t *>(rxChunk.data()), rxChunk.size());
            if (!answer.empty())
                tx.push_back({holdMs_ == 0 ? 0 : _nowNs() + uint64_t{holdMs_} * 1000000ull, std::move(answer)});
            holdMs_ = 0;
            rxChunk.clear();
            idle();
        }
        now = _nowNs();
        uint64_t wakeNs = 50000000; // 50 ms
        if (!tx.empty()) {
            const uint64_t due = std::max(txFree, tx.front().dueNs);
            wakeNs = std::min(wakeNs, due > now ? due - now : 0);
        }
        if (!rxChunk.empty())
            wakeNs = std::min(wakeNs, rxDue > now ? rxDue - now : 0);
        if (wakeNs == 0)
            continue;
        const bool paused = pausedUntilNs_ > now;
        if (paused)
            wakeNs = std::min(wakeNs, pausedUntilNs_ - now);
        pollfd p{master_, static_cast<short>(rxChunk.empty() && !stopReading_ && !paused ? POLLIN : 0), 0};
        // Bytes already waiting kept the line busy; bytes that come while we wait found it idle.
        bool waiting = false;
        if (p.events != 0) {
            pollfd now0{master_, POLLIN, 0};
            waiting = ::poll(&now0, 1, 0) > 0 && (now0.revents & POLLIN) != 0;
            if (waiting)
                wakeNs = 0;
        }
        const timespec wait{static_cast<time_t>(wakeNs / 1000000000ull), static_cast<long>(wakeNs % 1000000000ull)};
        const int ready = ::ppoll(&p, 1, &wait, nullptr);
        if (ready <= 0 || p.events == 0) {
            if (rxChunk.empty())
                idle();
            continue;
        }
        if ((p.revents & POLLIN) == 0) {
            // The host's end is closed: nothing to read until it opens again.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char buffer[4096];
        const ssize_t r = ::read(master_, buffer, chunk);
        if (r <= 0)
            continue;
        rxChunk.assign(buffer, static_cast<size_t>(r));
        now = _nowNs();
        if (!waiting)
            rxFree = std::max(rxFree, now);
        rxFree += static_cast<uint64_t>(r) * charNs_;
        rxDue = rxFree;
    }
}

} // namespace simline
