#include "Serial_SDPLoader_unix.h"
#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

aErr SerialPortHold::lock(const char *path) {
    release();
    if (path == nullptr)
        return aErrParam;
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
            return aErrPermission;
        case EBUSY: // in exclusive mode for another program
            return aErrBusy;
        default:
            return aErrIO;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? aErrBusy : aErrIO;
    }
#ifdef TIOCGEXCL
    // Root opens a port in exclusive mode all the same; ask the terminal instead.
    int held = 0;
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
        ::close(fd);
        return aErrBusy;
    }
#endif
    fd_ = fd;
    return aErrNone;
}

void SerialPortHold::exclusive() {
    if (fd_ >= 0 && ::ioctl(fd_, TIOCEXCL) == 0)
        exclusive_ = true;
}

void SerialPortHold::release() {
    if (fd_ < 0)
        return;
    // A pseudo-terminal keeps the mode past our close while its other side stays open.
    if (exclusive_)
        ::ioctl(fd_, TIOCNXCL);
    exclusive_ = false;
    ::close(fd_);
    fd_ = -1;
}

struct PrivateSerial_SDPLoader {
    int fd = 0;
    const char *portName = nullptr;
    termios settings{};
    SerialPortHold hold;
    // When the bytes written so far have crossed the line at BAUD: the ROM cannot answer
    // sooner, however quickly the driver took them.
    std::chrono::steady_clock::time_point lineFree{};
};

namespace {

using Clock = std::chrono::steady_clock;

// 10 bits a character: start, 8 data, stop.
Clock::duration _lineTime(size_t bytes) {
    return std::chrono::microseconds(bytes * 10ull * 1000000ull / Serial_SDPLoader::BAUD);
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const char *portName) : d(std::make_unique<PrivateSerial_SDPLoader>()) {
    d->portName = portName;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (d->fd != 0) {
        // The last command (the jump) may still be on its way: let it leave, within a bound,
        // since tcdrain has none and a ROM that stopped reading would hold us for ever.
        const auto until = std::max(d->lineFree, Clock::now()) + std::chrono::milliseconds(DRAIN_MS);
        int queued = 0;
        while (::ioctl(d->fd, TIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (queued > 0) {
            // Otherwise the close itself waits for them, for up to half a minute on a UART.
            Log::log(DEBUG_iMXSerial, "%d bytes not taken by the port; dropped at close\n", queued);
            tcflush(d->fd, TCOFLUSH);
        }
        ::close(d->fd);
    }
    d->hold.release();
}

bool Serial_SDPLoader::init() {
    const aErr held = d->hold.lock(d->portName);
    if (held != aErrNone) {
        Log::log(DEBUG_iMXSerial, "Cannot hold serial port %s: %s\n", d->portName ? d->portName : "(null)",
                 held == aErrBusy ? "in use by another program" : aError_GetErrorText(held));
        return false;
    }
    const int fd = ::open(d->portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Cannot open serial port %s: %s\n", d->portName, std::strerror(errno));
        d->hold.release();
        return false;
    }
    if (!isatty(fd)) {
        Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", d->portName);
        ::close(fd);
        d->hold.release();
        return false;
    }
    tcgetattr(fd, &d->settings);
    cfmakeraw(&d->settings);
    d->settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    d->settings.c_cflag |= CS8 | CREAD | CLOCAL;
    d->settings.c_cc[VMIN] = 0;
    d->settings.c_cc[VTIME] = 0;
    cfsetispeed(&d->settings, B115200);
    cfsetospeed(&d->settings, B115200);
    tcsetattr(fd, TCSAFLUSH, &d->settings);
    d->fd = fd;
    d->hold.exclusive();
    // The ROM's UART settles after the line changes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tcflush(fd, TCIOFLUSH);
    d->lineFree = Clock::now();
    return true;
}

ssize_t Serial_SDPLoader::writeData(const SDPBytes &packet) {
    if (d->fd == 0 || packet.empty())
        return -1;
    const uint8_t *bytes = packet.data() + 1; // a UART has no report ids
    const size_t length = packet.size() - 1;
    size_t done = 0;
    auto lastProgress = Clock::now();
    while (done < length) {
        const ssize_t n = ::write(d->fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Serial write failed: %s\n", std::strerror(errno));
            return -1;
        }
        const auto waited = Clock::now() - lastProgress;
        if (waited >= std::chrono::milliseconds(WRITE_STALL_MS)) {
            Log::log(DEBUG_iMXSerial, "Serial port took no byte for %u ms; %zu of %zu written\n", WRITE_STALL_MS, done,
                     length);
            return -1;
        }
        const auto left =
            std::chrono::milliseconds(WRITE_STALL_MS) - std::chrono::duration_cast<std::chrono::milliseconds>(waited);
        pollfd p{d->fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
    const auto now = Clock::now();
    d->lineFree = std::max(d->lineFree, now) + _lineTime(length);
    return static_cast<ssize_t>(length);
}

ssize_t Serial_SDPLoader::readData(SDPBytes &out, unsigned timeoutMs) {
    if (d->fd == 0)
        return -1;
    const auto start = Clock::now();
    // A zero wait takes what is there now; a real wait starts when the line is free.
    const auto deadline = timeoutMs == 0 ? start : std::max(d->lineFree, start) + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    for (;;) {
        uint8_t buffer[256];
        const ssize_t n = ::read(d->fd, buffer, sizeof buffer);
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            got += static_cast<size_t>(n);
            continue;
        }
        const auto now = Clock::now();
        // A response is a HAB word and a status word; once they are in, the wait is over.
        if (now >= deadline || (got >= 8 && got % 4 == 0))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd p{d->fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
    }
    return static_cast<ssize_t>(got);
}

bool Serial_SDPLoader::getDataFromBuffer(const SDPBytes &in, unsigned offset, uint32_t &value) {
    if (offset > 15 || in.size() < (offset + 2) * 4)
        return false;
    value |= sdpResponseWord(in.data() + offset + 4);
    return true;
}

std::vector<uint32_t> Serial_SDPLoader::takeResponses(SDPBytes &in, size_t &stray) {
    // Whether the bytes from `at` on can still grow into a HAB mode word.
    auto habStart = [&in](size_t at) {
        for (uint32_t hab : {SDPLoader::HAB_OPEN, SDPLoader::HAB_CLOSED}) {
            bool match = true;
            for (size_t i = 0; at + i < in.size() && i < 4 && match; ++i)
                match = in[at + i] == static_cast<uint8_t>(hab >> (8 * i));
            if (match)
                return true;
        }
        return false;
    };
    std::vector<uint32_t> words;
    size_t at = 0;
    while (at < in.size()) {
        if (!habStart(at)) {
            ++stray;
            ++at;
            continue;
        }
        if (in.size() - at < 8)
            break; // the rest of this response is still on its way
        words.push_back(sdpResponseWord(in.data() + at + 4));
        at += 8;
    }
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    return words;
}
