// Idle links sleep until input, a packet to send or a stop comes, and each of
// these still gets through at once: over TCP (the test is the device's socket)
// and over a pseudo-terminal with the packetized framing.
#include "aLink.h"
#include "cobs.h"
#include "crc8.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct PacketDeleter {
    void operator()(aPacket *p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// Long enough for a reader or writer that polls to have gone to sleep, or to
// show a periodic wake-up; short enough to keep the suite quick.
constexpr auto kIdle = 300ms;
// "At once" with room for a loaded machine and the sanitizers; a link that
// only noticed input on a periodic wake-up of its own would not be reliably
// this fast, and one that never woke would not get here at all.
constexpr auto kPrompt = 100ms;

// The device's end of a link: a socket the link connected to, or the master
// side of a pseudo-terminal whose slave the link opened.
class DeviceEnd {
  public:
    virtual ~DeviceEnd() {
        if (fd_ >= 0)
            close(fd_);
    }
    virtual uint32_t open(uint32_t serial) = 0;
    // How a packet travels on this line.
    virtual std::vector<uint8_t> form(uint8_t address, const std::vector<uint8_t> &data) const = 0;
    // Writes the bytes to the host in one call.
    void send(const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Waits up to `timeout` until the bytes the host wrote contain `wanted`.
    bool received(const std::vector<uint8_t> &wanted, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (std::search(seen_.begin(), seen_.end(), wanted.begin(), wanted.end()) != seen_.end())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            uint8_t buf[256];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen_.insert(seen_.end(), buf, buf + n);
        }
    }

  protected:
    int fd_ = -1;
    std::vector<uint8_t> seen_;
};

class SocketEnd : public DeviceEnd {
  public:
    uint32_t open(uint32_t serial) override {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return 0;
        const uint32_t id = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), ntohs(a.sin_port));
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); // queued by the link's connect
        return id;
    }
    std::vector<uint8_t> form(uint8_t address, const std::vector<uint8_t> &data) const override {
        std::vector<uint8_t> bytes{address, static_cast<uint8_t>(data.size())};
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    }
    ~SocketEnd() override {
        if (listener_ >= 0)
            close(listener_);
    }

  private:
    int listener_ = -1;
};

class PtyEnd : public DeviceEnd {
  public:
    uint32_t open(uint32_t serial) override {
        char name[256];
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&fd_, &slave_, name, &raw, nullptr) != 0)
            return 0;
        return aLink_CreateSerial(serial, name, 115200);
    }
    std::vector<uint8_t> form(uint8_t address, const std::vector<uint8_t> &data) const override {
        uint8_t frame[32] = {address, static_cast<uint8_t>(data.size())};
        std::copy(data.begin(), data.end(), frame + 2);
        size_t n = data.size() + 2;
        frame[n] = crc8_create(frame, n);
        n = cobs_encode_inplace(frame, n + 1);
        frame[n++] = 0;
        return {frame, frame + n};
    }
    ~PtyEnd() override {
        if (slave_ >= 0)
            close(slave_);
    }

  private:
    int slave_ = -1;
};

struct Transport {
    const char *name;
    std::unique_ptr<DeviceEnd> (*make)();
};

void PrintTo(const Transport &t, std::ostream *os) { *os << t.name; }

class IdleLink : public testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        device = GetParam().make();
        id = device->open(0x1D1E0000);
        ASSERT_NE(id, 0u);
    }
    void TearDown() override {
        if (id)
            aLink_Destroy(&id);
    }
    std::unique_ptr<DeviceEnd> device;
    uint32_t id = 0;
};

std::chrono::milliseconds since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

} // namespace

TEST_P(IdleLink, InputAfterAQuietSpellIsReadAtOnce) {
    for (uint8_t round = 1; round <= 2; ++round) {
        std::this_thread::sleep_for(kIdle);
        // Two packets in one write: the second is already read from the line when the
        // first is complete, and must not wait for more input to be handed on.
        auto bytes = device->form(6, {23, round, 0x5A});
        const auto second = device->form(6, {23, static_cast<uint8_t>(round + 10), 0x5A});
        bytes.insert(bytes.end(), second.begin(), second.end());
        const auto t0 = Clock::now();
        device->send(bytes);
        // Taken from the inbound FIFO, so the reading thread itself has to wake for them.
        for (const uint8_t tag : {round, static_cast<uint8_t>(round + 10)}) {
            Packet p(aLink_AwaitPacket(id, 5000));
            ASSERT_TRUE(p);
            EXPECT_EQ(p->address, 6);
            EXPECT_EQ(p->data[1], tag);
        }
        EXPECT_LT(since(t0), kPrompt) << "round " << int(round);
    }
}

TEST_P(IdleLink, PacketQueuedAfterAQuietSpellGoesOutAtOnce) {
    // Pooled packets always go through the writing thread.
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    std::this_thread::sleep_for(kIdle);
    const uint8_t data[3] = {23, 9, 0x5A};
    Packet p(aPacket_CreateWithData(6, 3, data));
    const auto t0 = Clock::now();
    ASSERT_EQ(aLink_PutPacket(id, p.get()), aErrNone);
    EXPECT_TRUE(device->received(device->form(6, {23, 9, 0x5A}), 5000ms));
    EXPECT_LT(since(t0), kPrompt);
}

TEST_P(IdleLink, StopOfAnIdleLinkIsQuickAndSendsTheLastForceRoute) {
    std::this_thread::sleep_for(kIdle);
    const auto t0 = Clock::now();
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_LT(since(t0), kPrompt);
    // cmdFORCEROUTE [0], written before the writing thread ended.
    EXPECT_TRUE(device->received(device->form(0xAF, {0}), 1000ms));
}

INSTANTIATE_TEST_SUITE_P(Transports, IdleLink,
                         testing::Values(Transport{"Tcp", [] { return std::unique_ptr<DeviceEnd>(new SocketEnd); }},
                                         Transport{"Pty", [] { return std::unique_ptr<DeviceEnd>(new PtyEnd); }}),
                         [](const testing::TestParamInfo<Transport> &p) { return std::string(p.param.name); });
