// Serial port transport over termios.
#include "unix_streamserial.h"
#include "aStream_CobsEncoding.h"
#include "aTime.h"

#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr uint16_t kSerialMagic = 0xBEEF;
constexpr int kGetWaitMs = 10;
constexpr size_t kPortNameSize = 4096;
// A port that takes no byte for this long fails the write: its peer is not reading (or its
// flow control never lets go), and the link must hear about it rather than hang.
constexpr int kWriteStallMs = 2000;
// Once a write has stalled, later ones wait only this long for the port to take bytes again,
// so a link stopping with packets still queued does not wait the whole stall for each.
constexpr int kStalledWaitMs = 20;
// Beyond the bytes' own time on the line, how long transmission may lag before the drain
// gives up.
constexpr int kDrainSlackMs = 500;

struct SerialStream {
    int baudIndex = 0;
    char portName[kPortNameSize] = {};
    int fd = 0;
    termios savedSettings{};
    termios settings{};
    uint16_t magic = kSerialMagic;
    bool exclusive = false; // the terminal's exclusive mode is ours to clear
    bool stalled = false;   // the last write gave up on the port; writing side only
    // Bytes read but not handed out yet; reading side only.
    uint8_t rx[256];
    size_t rxCount = 0;
    size_t rxNext = 0;
};

speed_t sSpeed(int index) {
    switch (index) {
    case 0:
        return B2400;
    case 1:
        return B4800;
    case 2:
        return B9600;
    case 3:
        return B19200;
    case 4:
        return B38400;
    case 5:
        return B57600;
    case 6:
        return B115200;
    case 7:
        return B230400;
    default:
        return B0;
    }
}

bool sIsValid(const void *ref) {
    return ref != nullptr && static_cast<const SerialStream *>(ref)->magic == kSerialMagic;
}

int sBaud(int index) {
    static constexpr int kBauds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    return index >= 0 && index < 8 ? kBauds[index] : 0;
}

// Refuses a port another program holds: its exclusive mode turns us away at open (EBUSY)
// unless we are root, who is let in regardless and so asks the terminal; the advisory lock
// binds root too and is what a second run of this program meets.
aErr sHoldPort(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? aErrBusy : aErrIO;
#ifdef TIOCGEXCL
    int held = 0;
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0)
        return aErrBusy;
#endif
    return aErrNone;
}

aErr sStreamOpenSerial(SerialStream *s, int parity, int dataBits, int stopBits) {
    if (dataBits > 1 || stopBits > 1 || dataBits < 0 || stopBits < 0)
        return aErrParam;
    const int fd = ::open(s->portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
            return aErrPermission;
        case EBUSY:
            return aErrBusy;
        default:
            return aErrIO;
        }
    }
    auto fail = [fd](aErr err = aErrIO) {
        ::close(fd);
        return err;
    };
    if (const aErr held = sHoldPort(fd); held != aErrNone)
        return fail(held);
    // Non-blocking stays on: reads wait in poll anyway, and a write must be able to give
    // up on a peer that never reads.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        return fail();
    if (tcgetattr(fd, &s->savedSettings) != 0)
        return fail();
    s->settings = s->savedSettings;
    s->settings.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    s->settings.c_oflag = 0;
    s->settings.c_cflag =
        CLOCAL | CREAD | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) | (stopBits == 1 ? CSTOPB : 0);
    s->settings.c_lflag = 0;
    s->settings.c_cc[VMIN] = 0;
    s->settings.c_cc[VTIME] = 0;
    const speed_t speed = sSpeed(s->baudIndex);
    if (cfsetispeed(&s->settings, speed) != 0 || cfsetospeed(&s->settings, speed) != 0)
        return fail();
    if (tcsetattr(fd, TCSANOW, &s->settings) != 0)
        return fail();
    if (tcflush(fd, TCIOFLUSH) != 0)
        return fail();
    s->exclusive = ::ioctl(fd, TIOCEXCL) == 0;
    s->fd = fd;
    return aErrNone;
}

aErr sSerialStreamGet(uint8_t *byte, void *ref) {
    if (!sIsValid(ref) || !byte)
        return aErrParam;
    auto *s = static_cast<SerialStream *>(ref);
    if (s->rxNext < s->rxCount) {
        *byte = s->rx[s->rxNext++];
        return aErrNone;
    }
    pollfd p{s->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kGetWaitMs);
    if (ready < 0)
        return errno == EINTR ? aErrNotReady : aErrIO;
    if (ready == 0)
        return aErrNotReady;
    const ssize_t n = ::read(s->fd, s->rx, sizeof s->rx);
    if (n <= 0) {
        // A hung-up or failing line is "ready" at once, every time. The framing
        // above turns the failure into "not ready" and the link asks again at
        // once, so take the wait here, or a dead port would cost a whole core.
        const int e = errno;
        aTime_MSSleep(kGetWaitMs);
        if (n == 0)
            return (p.revents & POLLHUP) ? aErrIO : aErrNotReady;
        return (e == EAGAIN || e == EINTR) ? aErrNotReady : aErrIO;
    }
    s->rxCount = static_cast<size_t>(n);
    s->rxNext = 1;
    *byte = s->rx[0];
    return aErrNone;
}

// Waits until the line has sent what is queued, within the bytes' time on the line and a
// slack; false when the port is still sending by then.
bool sDrain(const SerialStream *s, size_t length) {
    using Clock = std::chrono::steady_clock;
    const int baud = sBaud(s->baudIndex);
    const long lineMs = baud > 0 ? static_cast<long>(length * 10000 / static_cast<size_t>(baud)) : 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(lineMs + kDrainSlackMs);
    for (;;) {
        int queued = 0;
        if (::ioctl(s->fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return true;
        if (Clock::now() >= deadline)
            return false;
        aTime_MSSleep(1);
    }
}

// Sleeps until the line has input (or hangs up, which `get` reports).
aErr sSerialStreamWait(int wakeFd, int timeoutMs, void *ref) {
    if (!sIsValid(ref))
        return aErrParam;
    auto *s = static_cast<SerialStream *>(ref);
    if (s->rxNext < s->rxCount)
        return aErrNone;
    pollfd p[2] = {{s->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? aErrNotReady : aErrIO;
    return p[0].revents != 0 ? aErrNone : aErrNotReady;
}

aErr sSerialStreamWrite(const uint8_t *bytes, size_t length, void *ref) {
    using Clock = std::chrono::steady_clock;
    if (!sIsValid(ref) || (!bytes && length > 0))
        return aErrParam;
    auto *s = static_cast<SerialStream *>(ref);
    const int stallMs = s->stalled ? kStalledWaitMs : kWriteStallMs;
    size_t done = 0;
    auto lastProgress = Clock::now();
    while (done < length) {
        const ssize_t n = ::write(s->fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return aErrIO;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count();
        if (waited >= stallMs) {
            s->stalled = true;
            return aErrIO;
        }
        pollfd p{s->fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(stallMs - waited));
    }
    s->stalled = !sDrain(s, length);
    return s->stalled ? aErrIO : aErrNone;
}

aErr sSerialStreamPut(uint8_t byte, void *ref) { return sSerialStreamWrite(&byte, 1, ref); }

aErr sSerialStreamDelete(void *ref) {
    if (!sIsValid(ref))
        return aErrParam;
    auto *s = static_cast<SerialStream *>(ref);
    if (s->fd > 0) {
        tcsetattr(s->fd, TCSANOW, &s->savedSettings);
        // A pseudo-terminal keeps the mode past our close while its other side stays open.
        if (s->exclusive)
            ::ioctl(s->fd, TIOCNXCL);
        ::close(s->fd);
    }
    s->fd = 0;
    std::memset(&s->settings, 0, sizeof s->settings);
    s->magic = 0;
    delete s;
    return aErrNone;
}

aErr sMakeSerial(const char *portName, int baudIndex, int parity, int dataBits, int stopBits, SerialStream **out) {
    if (!portName || dataBits < 0 || dataBits > 1 || stopBits < 0 || stopBits > 1)
        return aErrParam;
    auto *s = new (std::nothrow) SerialStream;
    if (!s)
        return aErrMemory;
    s->baudIndex = baudIndex;
    std::strncpy(s->portName, portName, kPortNameSize - 1);
    const aErr err = sStreamOpenSerial(s, parity, dataBits, stopBits);
    if (err != aErrNone) {
        delete s;
        return err;
    }
    *out = s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSerial(const char *portName, int baudIndex, int parity, int dataBits, int stopBits,
                          aStream **stream) {
    if (!stream)
        return aErrParam;
    *stream = nullptr;
    SerialStream *s = nullptr;
    const aErr err = sMakeSerial(portName, baudIndex, parity, dataBits, stopBits, &s);
    if (err != aErrNone)
        return err;
    *stream = aStream_Create(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite, sSerialStreamDelete, s);
    if (!*stream) {
        sSerialStreamDelete(s);
        return aErrResource;
    }
    aStream_SetWait(*stream, sSerialStreamWait);
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char *portName, int baudIndex, int parity, int dataBits, int stopBits,
                                     aStream **stream) {
    if (!stream)
        return aErrParam;
    *stream = nullptr;
    SerialStream *s = nullptr;
    const aErr err = sMakeSerial(portName, baudIndex, parity, dataBits, stopBits, &s);
    if (err != aErrNone)
        return err;
    const aErr cobsErr = aStream_CreateCobsEncoding(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite,
                                                    sSerialStreamDelete, s, stream);
    if (cobsErr != aErrNone) {
        sSerialStreamDelete(s);
        return cobsErr;
    }
    aStream_CobsSetInnerWait(*stream, sSerialStreamWait);
    return aErrNone;
}
