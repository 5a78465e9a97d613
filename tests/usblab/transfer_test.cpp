// Bulk transfers through the double to the virtual device: OUT bytes reach
// the device model, its answers come back IN, time-outs (the device's and the
// double's own), faults and their clearing, and two threads on one handle.
#include "UsbLab.h"
#include "VirtualUsbWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace usblab;

namespace {

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(UsbLab, ProbeReachesTheDeviceModelAndItsAnswerComesIn) {
    auto sim = device("a", {"--address", "6"});
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    int sent = -1;
    ASSERT_EQ(sendProbe(h.get(), &sent), LIBUSB_SUCCESS);
    EXPECT_EQ(sent, 2);
    EXPECT_TRUE(sim->waitForLine("REC PROBE", kWait));
    int status = 0;
    EXPECT_EQ(readIn(h.get(), 64, 1000, &status), (std::vector<uint8_t>{0x06, 0x00}));
    EXPECT_EQ(status, LIBUSB_SUCCESS);
    EXPECT_EQ(recordFrom("OUT"), (std::vector<std::string>{"OUT a.sock 02 2 0 2", "IN a.sock 81 64 0 2"}));
}

// --usb-frame-ms (benchmarks): a transfer completes at the next frame boundary, so transfers
// one after another are a frame apart at least, and the answer to an OUT comes in the same frame.
TEST_F(UsbLab, FramedTransfersCompleteAFrameApart) {
    auto sim = device("a", {"--address", "6", "--usb-frame-ms", "100"});
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS); // to a boundary
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
    EXPECT_GE(msSince(start), 2 * 100); // three frames, less a late first completion
    int status = 0;
    EXPECT_EQ(readIn(h.get(), 64, 1000, &status), (std::vector<uint8_t>{6, 0, 6, 0, 6, 0, 6, 0}));
    EXPECT_EQ(status, LIBUSB_SUCCESS);
}

TEST_F(UsbLab, InAnswersAtMostTheLengthAskedAndKeepsTheRest) {
    auto sim = device("a", {"--address", "6"});
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
    ASSERT_TRUE(sim->waitForLine("REC PROBE", kWait, 3));
    int status = 0;
    EXPECT_EQ(readIn(h.get(), 3, 1000, &status), (std::vector<uint8_t>{0x06, 0x00, 0x06}));
    EXPECT_EQ(status, LIBUSB_SUCCESS);
    EXPECT_EQ(readIn(h.get(), 64, 1000, &status), (std::vector<uint8_t>{0x00, 0x06, 0x00}));
    EXPECT_EQ(status, LIBUSB_SUCCESS);
}

TEST_F(UsbLab, InWithNothingToSayTimesOutHavingTransferredNothing) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    EXPECT_TRUE(readIn(h.get(), 64, 150, &status).empty());
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(msSince(start), 100) << "the transfer waits for its time-out";
    EXPECT_EQ(recordOf("IN "), (std::vector<std::string>{"IN a.sock 81 64 -7 0"}));
}

TEST_F(UsbLab, PartialTimeoutHandsOverTheBytesThatCame) {
    auto sim = device("a", {"--address", "6", "--usb-fault", "in-partial-timeout:1"});
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
    ASSERT_TRUE(sim->waitForLine("REC PROBE", kWait));
    int status = 0;
    EXPECT_EQ(readIn(h.get(), 64, 300, &status), (std::vector<uint8_t>{0x06, 0x00}));
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(recordOf("IN "), (std::vector<std::string>{"IN a.sock 81 64 -7 2"}));
}

TEST_F(UsbLab, TransfersToEndpointsTheDeviceLacksFailAsInputOutputErrors) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    unsigned char data[4] = {};
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x01, data, 2, &done, 100), LIBUSB_ERROR_IO);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x82, data, 4, &done, 100), LIBUSB_ERROR_IO);
    EXPECT_EQ(sim->count("REC PROBE"), 0u);
}

// A transfer longer than one datagram of the wire goes through whole and in order.
TEST_F(UsbLab, LongTransfersKeepEveryByteInOrder) {
    auto sim = device("a", {"--address", "4"});
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    // Debug echoes (address 4, command 23): each comes back as sent, and none is logged.
    std::vector<uint8_t> out;
    for (int packet = 0; packet < 700; ++packet) {
        out.insert(out.end(), {0x04, 28, 23});
        for (int k = 0; k < 27; ++k)
            out.push_back(static_cast<uint8_t>(packet * 7 + k));
    }
    ASSERT_GT(out.size(), vusb::kMaxDatagram);
    int done = -1;
    ASSERT_EQ(libusb_bulk_transfer(h.get(), 0x02, out.data(), static_cast<int>(out.size()), &done, 5000),
              LIBUSB_SUCCESS);
    EXPECT_EQ(done, static_cast<int>(out.size()));
    std::vector<uint8_t> in;
    for (int reads = 0; reads < 100 && in.size() < out.size(); ++reads) {
        int status = 0;
        const std::vector<uint8_t> more = readIn(h.get(), 4096, 1000, &status);
        ASSERT_TRUE(status == LIBUSB_SUCCESS || status == LIBUSB_ERROR_TIMEOUT) << libusb_error_name(status);
        in.insert(in.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(in == out) << "got " << in.size() << " of " << out.size() << " bytes back";
    EXPECT_EQ(recordOf("OUT "), std::vector<std::string>(1, "OUT a.sock 02 21000 0 21000")) << "one call, one line";
}

namespace {

enum class Step { In, Out, ClearIn, ClearOut };
struct Expect {
    Step step;
    int status;
};
struct FaultCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<Expect> steps;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

constexpr int kOk = LIBUSB_SUCCESS, kTimeout = LIBUSB_ERROR_TIMEOUT, kPipe = LIBUSB_ERROR_PIPE, kIo = LIBUSB_ERROR_IO;

// IN steps find nothing queued (OUT steps come after them or not at all), so
// an IN that the fault leaves alone times out.
const FaultCase kFaultCases[] = {
    {"InPipeUntilClearHalt",
     {"--usb-fault", "in-pipe:2"},
     {{Step::In, kTimeout}, {Step::In, kPipe}, {Step::In, kPipe}, {Step::ClearIn, kOk}, {Step::In, kTimeout}}},
    {"OutPipeUntilClearHalt",
     {"--usb-fault", "out-pipe:1"},
     {{Step::Out, kPipe}, {Step::Out, kPipe}, {Step::ClearOut, kOk}, {Step::Out, kOk}}},
    {"ClearingTheOtherEndpointLeavesTheStall",
     {"--usb-fault", "in-pipe:1"},
     {{Step::In, kPipe}, {Step::ClearOut, kOk}, {Step::In, kPipe}, {Step::ClearIn, kOk}, {Step::In, kTimeout}}},
    {"InIoForItsCount",
     {"--usb-fault", "in-io:2:2"},
     {{Step::In, kTimeout}, {Step::In, kIo}, {Step::In, kIo}, {Step::In, kTimeout}}},
    {"OutIoTakesNothing", {"--usb-fault", "out-io:1"}, {{Step::Out, kIo}, {Step::Out, kOk}}},
    {"OutTimeoutTakesNothing",
     {"--usb-fault", "out-timeout:2"},
     {{Step::Out, kOk}, {Step::Out, kTimeout}, {Step::Out, kOk}}},
    {"ClearHaltCanFail",
     {"--usb-fault", "in-pipe:1", "--usb-fault", "clear-halt-fail:1"},
     {{Step::In, kPipe}, {Step::ClearIn, kIo}, {Step::In, kPipe}, {Step::ClearIn, kOk}, {Step::In, kTimeout}}},
};

class UsbFaults : public UsbLab, public ::testing::WithParamInterface<FaultCase> {};

} // namespace

TEST_P(UsbFaults, AnswerAsConfiguredAndOnlyTakenBytesReachTheDevice) {
    auto sim = device("a", GetParam().args);
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    size_t probesTaken = 0;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Expect &e = GetParam().steps[i];
        int status = 0;
        int done = -1;
        switch (e.step) {
        case Step::In:
            EXPECT_TRUE(readIn(h.get(), 64, 100, &status).empty());
            break;
        case Step::Out: {
            unsigned char probe[2] = {0xAD, 0x00};
            status = libusb_bulk_transfer(h.get(), 0x02, probe, 2, &done, 300);
            EXPECT_EQ(done, status == kOk ? 2 : 0) << "step " << i;
            probesTaken += status == kOk ? 1 : 0;
            break;
        }
        case Step::ClearIn:
            status = libusb_clear_halt(h.get(), 0x81);
            break;
        case Step::ClearOut:
            status = libusb_clear_halt(h.get(), 0x02);
            break;
        }
        EXPECT_EQ(status, e.status) << "step " << i << ": " << libusb_error_name(status);
        if (e.step == Step::Out && status == kOk) {
            // Drain the answer so later IN steps find nothing queued.
            int ignored = 0;
            readIn(h.get(), 64, 1000, &ignored);
        }
    }
    if (probesTaken > 0) {
        EXPECT_TRUE(sim->waitForLine("REC PROBE", kWait, probesTaken));
    }
    EXPECT_EQ(sim->count("REC PROBE"), probesTaken) << "an OUT that failed must not reach the device";
}

INSTANTIATE_TEST_SUITE_P(, UsbFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A device process that is not scheduled before the host's deadline must not take the
// bytes later: the host has counted them as not sent and sends them again.
TEST_F(UsbLab, AnOutTheDeviceMeetsAfterTheDeadlineTakesNothing) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    ASSERT_EQ(kill(sim->pid(), SIGSTOP), 0);
    unsigned char probe[2] = {0xAD, 0x00};
    int done = -1;
    const auto start = std::chrono::steady_clock::now();
    const int status = libusb_bulk_transfer(h.get(), 0x02, probe, 2, &done, 50);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(kill(sim->pid(), SIGCONT), 0);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(done, 0);
    EXPECT_LT(took, std::chrono::milliseconds(1000));

    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, probe, 2, &done, 1000), LIBUSB_SUCCESS);
    EXPECT_TRUE(sim->waitForLine("REC PROBE", kWait, 1));
    int ignored = 0;
    readIn(h.get(), 64, 300, &ignored); // time for a wrongly taken first probe to show
    EXPECT_EQ(sim->count("REC PROBE"), 1u) << "the late OUT reached the device";
}

TEST_F(UsbLab, ClearHaltOfAnEndpointTheDeviceLacksIsNotFound) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    EXPECT_EQ(libusb_clear_halt(h.get(), 0x83), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_clear_halt(h.get(), 0x81), LIBUSB_SUCCESS);
    EXPECT_EQ(recordFrom("CLEAR_HALT"),
              (std::vector<std::string>{"CLEAR_HALT a.sock 83 -5", "CLEAR_HALT a.sock 81 0"}));
}

// The link's reading thread waits in an IN transfer while its writing thread
// sends: the OUT must not wait for the IN, or the answer to it could never come.
TEST_F(UsbLab, OutGoesThroughWhileAnInWaitsOnAnotherThread) {
    auto sim = device("a", {"--address", "6"});
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    std::atomic<bool> reading{false};
    int inStatus = 0;
    std::vector<uint8_t> inBytes;
    std::thread reader([&] {
        reading = true;
        inBytes = readIn(h.get(), 64, 1000, &inStatus);
    });
    while (!reading)
        std::this_thread::yield();
    // Give the reader time to be inside its transfer; the IN waits up to 1000 ms.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
    reader.join();
    // Had the OUT waited for the IN, the IN would have timed out before the probe was sent.
    EXPECT_EQ(inStatus, LIBUSB_SUCCESS) << libusb_error_name(inStatus);
    EXPECT_EQ(inBytes, (std::vector<uint8_t>{0x06, 0x00}));
}

namespace {

// A device written here on the wire directly, for what sim_device never does:
// it keeps the first IN unanswered past the host's time-out, then answers it
// late (with bytes that must not reach the host) just before answering the second.
class LateDevice {
  public:
    explicit LateDevice(const std::string &path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              listen(listener_, 8) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~LateDevice() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    bool ok() const { return ok_; }

  private:
    static void reply(int fd, uint32_t sequence, int32_t status, const void *data, size_t length) {
        std::vector<uint8_t> bytes(sizeof(vusb::Reply) + length);
        const vusb::Reply r{sequence, status, static_cast<uint32_t>(length)};
        std::memcpy(bytes.data(), &r, sizeof r);
        if (length > 0)
            std::memcpy(bytes.data() + sizeof r, data, length);
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void run() {
        std::vector<int> connections;
        uint32_t heldSequence = 0;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int c : connections)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                connections.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                vusb::Request r{};
                if (recv(fds[i].fd, &r, sizeof r, 0) < static_cast<ssize_t>(sizeof r))
                    continue;
                if (r.op == vusb::kDescribe) {
                    vusb::Description d{};
                    d.vendorId = 0x24FF;
                    d.productId = 0x000D;
                    d.interfacePresent = 1;
                    d.interfaceClass = 0xFF;
                    d.inEndpoint = 0x81;
                    d.inAttributes = 2;
                    d.inMaxPacket = 64;
                    std::strcpy(d.serialString, "0000BEEF");
                    reply(fds[i].fd, r.sequence, vusb::kOk, &d, sizeof d);
                } else if (r.op == vusb::kBulkIn && heldSequence == 0) {
                    heldSequence = r.sequence; // never answered in time
                } else if (r.op == vusb::kBulkIn) {
                    reply(fds[i].fd, heldSequence, vusb::kOk, "LATE", 4);
                    reply(fds[i].fd, r.sequence, vusb::kOk, "NEW", 3);
                } else {
                    reply(fds[i].fd, r.sequence, vusb::kOk, nullptr, 0);
                }
            }
        }
        for (int c : connections)
            close(c);
    }

    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST_F(UsbLab, DoubleEnforcesTheTimeOutAndDropsTheLateReply) {
    LateDevice late(bus_.socketPath("late"));
    ASSERT_TRUE(late.ok());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    EXPECT_TRUE(readIn(h.get(), 64, 100, &status).empty());
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_LT(msSince(start), 5000) << "a device that never answers must not hold the transfer";
    const std::vector<uint8_t> next = readIn(h.get(), 64, 2000, &status);
    EXPECT_EQ(status, LIBUSB_SUCCESS);
    EXPECT_EQ(std::string(next.begin(), next.end()), "NEW");
}
