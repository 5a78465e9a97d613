// The virtual device's loader as a model, in-process: its side of each command-95 exchange in
// golden bytes, what it keeps, when it leaves the link, and each fault switch.
#include "DeviceLoader.h"
#include "DeviceServices.h"

#include "BirdBuilder.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

using simdevice::DeviceLoader;
using simdevice::DeviceServices;
using simdevice::LeaveRequest;
using simdevice::LoaderOptions;
using simdevice::LoaderRequest;
using simdevice::LoadLeave;
using simdevice::Packet;
using Bytes = std::vector<uint8_t>;

namespace {

// The serial the device reports about itself; a leave request must name it unless it is told to
// come back with the default serial.
constexpr uint32_t kSerial = 0x40F5849A;
// Every request is sent to this address, and every reply must come from it.
constexpr uint8_t kAddress = 4;

// Bytes from seed + i × 7, wrapping at 256.
Bytes _pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Starting from 0u keeps the sum unsigned, in the form the SUM reply carries it.
uint32_t _sum(const Bytes &b) { return std::accumulate(b.begin(), b.end(), 0u); }

// Most significant byte first, the order in which addresses, sums and values appear in packets.
Bytes _be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// The first argument is taken by value so it can be appended to and returned.
Bytes _cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A device with a loader, spoken to packet by packet.
struct Device {
    // services is declared before loader, so it already exists when the loader is built on it.
    // Registering the loader afterwards lets the services hand requests to it.
    explicit Device(LoaderOptions options = {}) : services(identity()), loader(services, kSerial, std::move(options)) {
        services.setLoader(&loader);
    }
    // packVersion("2.10.6") is 0x2F020A06, so this running version packs 2.10.5 the same way.
    static simdevice::Identity identity() {
        simdevice::Identity id;
        id.serialNumber = kSerial;
        id.moduleAddress = kAddress;
        id.version = 0x2F020A05;
        id.build = 1000;
        return id;
    }
    // The replies' data; every reply must come from the device's address.
    std::vector<Bytes> send(const Bytes &data) {
        std::vector<Packet> out;
        // The request is handled at time 0, and everything it produces is collected in out.
        services.handle(Packet{kAddress, data}, 0, &out);
        std::vector<Bytes> replies;
        for (const Packet &p : out) {
            EXPECT_EQ(p.address, kAddress);
            replies.push_back(p.data);
        }
        return replies;
    }
    // The one reply a request must get.
    Bytes exchange(const Bytes &data) {
        std::vector<Bytes> replies = send(data);
        EXPECT_EQ(replies.size(), 1u) << "request " << testing::PrintToString(data);
        return replies.empty() ? Bytes{} : replies[0];
    }
    // PREPARE is {95, 3, flags, address big-endian}; the reply is {95, 7, status, block size
    // big-endian}.
    Bytes prepare(uint32_t address, uint8_t flags = 0) { return exchange(_cat({95, 3, flags}, _be32(address))); }
    // DATA packets of at most 26 bytes; the counts the device acknowledged.
    std::vector<int> data(const Bytes &bytes) {
        std::vector<int> counts;
        for (size_t at = 0; at < bytes.size(); at += 26) {
            const size_t n = std::min<size_t>(26, bytes.size() - at);
            Bytes request{95, 1};
            request.insert(request.end(), bytes.begin() + static_cast<long>(at),
                           bytes.begin() + static_cast<long>(at + n));
            Bytes reply = exchange(request);
            counts.push_back(reply.size() == 3 && reply[0] == 95 && reply[1] == 1 ? reply[2] : -1);
        }
        return counts;
    }
    Bytes sum() { return exchange({95, 4}); }
    // WRITE carries the count of bytes to commit as a big-endian 16-bit number.
    Bytes write(uint16_t count) {
        return exchange({95, 5, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
    }
    uint32_t systemInt(uint8_t option) {
        // The option is ORed into 0x40. A seven-byte reply carries the value big-endian in bytes 3
        // to 6; any other length gives 0xFFFFFFFF.
        Bytes reply = exchange({3, static_cast<uint8_t>(0x40 | option), 0x20});
        return reply.size() == 7
                   ? uint32_t(reply[3]) << 24 | uint32_t(reply[4]) << 16 | uint32_t(reply[5]) << 8 | reply[6]
                   : 0xFFFFFFFF;
    }

    DeviceServices services;
    DeviceLoader loader;
};

// The SUM reply: {95, 7, status, sum big-endian}.
Bytes _sum_reply(uint8_t status, uint32_t sum) { return _cat({95, 7, status}, _be32(sum)); }

} // namespace

TEST(DeviceLoader, LoaderBlocksGoToLoaderMemoryInPackets) {
    Device d;
    EXPECT_EQ(d.exchange({95, 0}), (Bytes{95, 0, 0x20, 0x00, 0x00, 0x00}));
    // Flags 2 with this address send the block to loader memory, and the reply carries the block
    // size 1024 as 0x04 0x00.
    EXPECT_EQ(d.prepare(0x20000400, 2), (Bytes{95, 7, 0, 0x04, 0x00})); // block size 1024, big-endian
    const Bytes loader = _pattern(60);
    EXPECT_EQ(d.data(loader), (std::vector<int>{26, 26, 8}));
    EXPECT_EQ(d.sum(), _sum_reply(0, _sum(loader)));
    ASSERT_EQ(d.loader.loaderMemory().count(0x20000400), 1u);
    // Loader blocks are kept per address in loader memory, and the flash stays empty.
    EXPECT_EQ(d.loader.loaderMemory().at(0x20000400), loader);
    EXPECT_TRUE(d.loader.flash().empty());
    EXPECT_FALSE(d.loader.inLoader());

    // A second loader block has a sum of its own.
    const Bytes second = _pattern(30, 9);
    d.prepare(0x20001000);
    d.data(second);
    EXPECT_EQ(d.sum(), _sum_reply(0, _sum(second)));
    EXPECT_EQ(d.loader.loaderMemory().at(0x20000400), loader);
    EXPECT_EQ(d.loader.loaderMemory().at(0x20001000), second);

    // LOAD ({95, 2}) switches the device into its loader.
    EXPECT_EQ(d.exchange({95, 2}), (Bytes{95, 2}));
    EXPECT_TRUE(d.loader.inLoader());
    EXPECT_FALSE(d.loader.takeLeaveRequest()) << "a TCP device stays on the link";
}

TEST(DeviceLoader, FirmwareChunksAreSummedAndWrittenOneByOne) {
    LoaderOptions options;
    // With a 512-byte block size the 1000-byte image goes in as a chunk of 512 and a chunk of 488,
    // each summed and written on its own.
    options.blockSize = 512;
    Device d(options);
    d.exchange({95, 2});
    const Bytes firmware = _pattern(1000, 3);
    const Bytes first(firmware.begin(), firmware.begin() + 512), rest(firmware.begin() + 512, firmware.end());
    EXPECT_EQ(d.prepare(0x1000), (Bytes{95, 7, 0, 0x02, 0x00}));
    d.data(first);
    EXPECT_EQ(d.sum(), _sum_reply(0, _sum(first)));
    EXPECT_TRUE(d.loader.flash().at(0x1000).empty()) << "nothing is flashed before WRITE";
    EXPECT_EQ(d.write(512), (Bytes{95, 7, 0}));
    d.data(rest);
    EXPECT_EQ(d.sum(), _sum_reply(0, _sum(rest))) << "the sum starts again after WRITE";
    EXPECT_EQ(d.write(488), (Bytes{95, 7, 0}));
    // The chunks written at one address are appended in order: 512 + 488 = 1000 bytes.
    EXPECT_EQ(d.loader.flash().at(0x1000), firmware);

    // The flash as the file tests read: address, length, bytes.
    EXPECT_EQ(d.loader.flashFile(), _cat(_cat(_be32(0x1000), _be32(1000)), firmware));
}

TEST(DeviceLoader, RefusesWhatWouldCorruptTheFlash) {
    LoaderOptions options;
    // 52 bytes is exactly two 26-byte packets, so a third packet in the same chunk is refused with
    // a count of 0.
    options.blockSize = 52;
    Device d(options);
    // Before any PREPARE, DATA is acknowledged with 0 and SUM answers status 1 with a sum of 0.
    EXPECT_EQ(d.data(_pattern(10)), (std::vector<int>{0})) << "DATA before any PREPARE is not taken";
    EXPECT_EQ(d.sum(), _sum_reply(1, 0));
    d.exchange({95, 2});
    d.prepare(0x1000);
    EXPECT_EQ(d.data(_pattern(60)), (std::vector<int>{26, 26, 0})) << "a chunk holds one block size at most";
    // Status 1 refuses the WRITE, and nothing reaches the flash.
    EXPECT_EQ(d.write(51), (Bytes{95, 7, 1})) << "WRITE of another count than was taken";
    EXPECT_TRUE(d.loader.flash().at(0x1000).empty());
    EXPECT_EQ(d.exchange({95, 1}), (Bytes{95, 1, 0})) << "DATA without bytes";
    // The refusal still reports the 52-byte block size.
    EXPECT_EQ(d.exchange({95, 3, 0, 0x10}), (Bytes{95, 7, 1, 0, 52})) << "PREPARE without its address";

    // A new try of a block starts it again.
    d.prepare(0x2000);
    d.data(_pattern(20, 5));
    d.write(20);
    // A new PREPARE of the same address throws away what was written there before, so the flash
    // holds only the second try.
    d.prepare(0x2000);
    const Bytes again = _pattern(12, 8);
    d.data(again);
    d.write(12);
    EXPECT_EQ(d.loader.flash().at(0x2000), again);
}

TEST(DeviceLoader, RebootsIntoTheFirmwareOfTheImage) {
    LoaderOptions options;
    // After a reboot the device reports build and version from this image, provided firmware was
    // written.
    options.image = [] { return BirdBuilder().addInfo(130, "2.10.6", kSerial, "AX-HUB").bytes(); };
    options.rebootAwayMs = 750;
    Device d(options);
    EXPECT_EQ(d.systemInt(7), 0x2F020A05u);
    d.exchange({95, 2});
    d.prepare(0x1000);
    d.data(_pattern(8));
    d.write(8);
    // REBOOT is {95, 6}; the device leaves the link with a rebooted request, coming back as its
    // own serial after the configured 750 ms.
    EXPECT_TRUE(d.send({95, 6}).empty()) << "REBOOT has no answer";
    const std::optional<LeaveRequest> leave = d.loader.takeLeaveRequest();
    ASSERT_TRUE(leave);
    EXPECT_TRUE(leave->rebooted);
    EXPECT_FALSE(leave->forever);
    EXPECT_EQ(leave->backAsSerial, kSerial);
    EXPECT_EQ(leave->awayMs, 750u);
    EXPECT_FALSE(d.loader.takeLeaveRequest()) << "one request per leave";
    EXPECT_FALSE(d.loader.inLoader());

    EXPECT_EQ(d.systemInt(7), 0x2F020A06u); // 2.10.6
    EXPECT_EQ(d.systemInt(43), 130u);
    // Command 73 with 0xFF also reports the build, big-endian.
    EXPECT_EQ(d.exchange({73, 0xFF}), _cat({73, 0xFF}, _be32(130)));
    EXPECT_EQ(d.loader.flash().at(0x1000), _pattern(8)) << "the flash survives the reboot";
}

TEST(DeviceLoader, RebootWithoutNewFirmwareKeepsTheVersion) {
    LoaderOptions options;
    options.image = [] { return BirdBuilder().addInfo(130, "2.10.6", kSerial, "AX-HUB").bytes(); };
    Device before(options);
    // REBOOT with nothing written still leaves the link, but keeps the running version.
    before.send({95, 6}); // still the running firmware: nothing was loaded
    ASSERT_TRUE(before.loader.takeLeaveRequest());
    EXPECT_EQ(before.systemInt(7), 0x2F020A05u);

    LoaderOptions noImage;
    // Without an image option a reboot after writing keeps both the identity's version and its
    // build of 1000.
    Device after(noImage);
    after.exchange({95, 2});
    after.prepare(0x1000);
    after.data(_pattern(8));
    after.write(8);
    after.send({95, 6});
    EXPECT_EQ(after.systemInt(7), 0x2F020A05u);
    EXPECT_EQ(after.systemInt(43), 1000u);
}

namespace {

// how, backAsDefault and never set the options; answersAtOnce, leaves and answersOnReturn are what
// the device must do in response.
struct LoadCase {
    const char *name;
    LoadLeave how;
    bool backAsDefault;
    bool never;
    bool answersAtOnce;
    bool leaves;
    bool answersOnReturn;
};

// Lets gtest print the case name instead of raw bytes.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class DeviceLoaderLoad : public ::testing::TestWithParam<LoadCase> {};

} // namespace

TEST_P(DeviceLoaderLoad, LeavesAndAnswersAsTold) {
    const LoadCase &c = GetParam();
    LoaderOptions options;
    options.loadLeave = c.how;
    options.loadBackAsDefaultSerial = c.backAsDefault;
    options.faults.neverBackAfterLoad = c.never;
    options.loadAwayMs = 400;
    Device d(options);
    const std::vector<Bytes> replies = d.send({95, 2});
    const std::vector<Bytes> expected = c.answersAtOnce ? std::vector<Bytes>{{95, 2}} : std::vector<Bytes>{};
    EXPECT_EQ(replies, expected);
    const std::optional<LeaveRequest> leave = d.loader.takeLeaveRequest();
    ASSERT_EQ(leave.has_value(), c.leaves);
    if (leave) {
        EXPECT_EQ(leave->forever, c.never);
        EXPECT_FALSE(leave->rebooted);
        EXPECT_EQ(leave->awayMs, 400u);
        // A leave that follows an immediate answer is delayed by 100 ms; without an answer the
        // link drops at once.
        EXPECT_EQ(leave->afterMs, c.answersAtOnce ? 100u : 0u) << "an answer goes out before the link drops";
        EXPECT_EQ(leave->backAsSerial, c.backAsDefault ? 0xDEADDEADu : kSerial);
    }
    std::vector<Packet> onReturn;
    // connected() stands for the link coming back. It hands over an answer held back by
    // LeaveThenReply, and only on the first call.
    d.loader.connected(&onReturn);
    ASSERT_EQ(onReturn.size(), c.answersOnReturn ? 1u : 0u);
    if (c.answersOnReturn) {
        EXPECT_EQ(onReturn[0].address, kAddress);
        EXPECT_EQ(onReturn[0].data, (Bytes{95, 2}));
        onReturn.clear();
        d.loader.connected(&onReturn);
        EXPECT_TRUE(onReturn.empty()) << "the held answer goes out once";
    }
    if (c.never)
        EXPECT_TRUE(d.send({95, 0}).empty()) << "a device that is gone answers nothing";
    else
        EXPECT_EQ(d.send({95, 0}).size(), 1u);
}

// NeverBack leaves although its mode is Stay, because the fault alone produces a leave request
// marked forever.
INSTANTIATE_TEST_SUITE_P(
    , DeviceLoaderLoad,
    ::testing::Values(LoadCase{"Stays", LoadLeave::Stay, false, false, true, false, false},
                      LoadCase{"ReplyThenLeave", LoadLeave::ReplyThenLeave, false, false, true, true, false},
                      LoadCase{"ComesBackAsDefault", LoadLeave::ReplyThenLeave, true, false, true, true, false},
                      LoadCase{"LeaveThenReplyOnReturn", LoadLeave::LeaveThenReply, false, false, false, true, true},
                      LoadCase{"NeverBack", LoadLeave::Stay, false, true, true, true, false},
                      LoadCase{"SilentAndNeverBack", LoadLeave::LeaveThenReply, false, true, false, true, false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(DeviceLoader, UeiBytesOnlyWhenOffered) {
    LoaderOptions offered;
    offered.ueiBytes = true;
    offered.pooledPackets = true;
    Device d(offered);
    // Command 73 wraps a command-95 query. With UEI bytes offered, option 0x80 answers 0, while
    // 0x40 and the query 11 answer 29.
    EXPECT_EQ(d.exchange({73, 1, 95, 10, 0, 0x80}), (Bytes{73, 1, 95, 10, 0, 0}));
    EXPECT_EQ(d.exchange({73, 1, 95, 10, 0, 0x40}), (Bytes{73, 1, 95, 10, 0, 29})) << "it cannot be read";
    EXPECT_EQ(d.exchange({73, 1, 95, 11, 0, 0x80}), (Bytes{73, 1, 95, 11, 0, 29}));
    // The value of option 45 differs between the two devices only in its top bit.
    EXPECT_EQ(d.systemInt(45), 0x80000001u);

    LoaderOptions plain;
    plain.pooledPackets = false;
    Device p(plain);
    EXPECT_EQ(p.exchange({73, 1, 95, 10, 0, 0x80}), (Bytes{73, 1, 95, 10, 0, 29}));
    EXPECT_EQ(p.systemInt(45), 0x00000001u);
    EXPECT_EQ(p.exchange({73, 1, 3, 8, 0, 0x40}), (Bytes{73, 1, 3, 8, 0, 0})) << "other commands as before";
    p.exchange({95, 2});
    p.prepare(0x1000);
    // Without UEI bytes, a 0x8A piece marked 0x80 gets no answer, and a final piece is refused
    // with {95, 0xCA, 0x80, 29}.
    EXPECT_TRUE(p.send({95, 0x8A, 0x20, 1, 2, 0x80}).empty());
    EXPECT_EQ(p.exchange({95, 0x8A, 0x20, 3, 0x01}), (Bytes{95, 0xCA, 0x80, 29}));
}

// A UEI value arrives as 0x8A pieces whose last byte is the sequence byte. Only the final piece is
// answered, and the whole value counts as one chunk for SUM and WRITE.
TEST(DeviceLoader, UeiBytesValueIsOneChunkWithOneAnswer) {
    LoaderOptions options;
    options.ueiBytes = true;
    options.blockSize = 64;
    Device d(options);
    d.exchange({95, 2});
    d.prepare(0x1000);
    const Bytes chunk = _pattern(50, 4);
    // 24, 24 and 2 bytes with sequence bytes 0x80, 0x81, 0x02.
    const Bytes a(chunk.begin(), chunk.begin() + 24), b(chunk.begin() + 24, chunk.begin() + 48),
        c(chunk.begin() + 48, chunk.end());
    EXPECT_TRUE(d.send(_cat(_cat({95, 0x8A, 0x20}, a), {0x80})).empty());
    EXPECT_TRUE(d.send(_cat(_cat({95, 0x8A, 0x20}, b), {0x81})).empty());
    EXPECT_EQ(d.exchange(_cat(_cat({95, 0x8A, 0x20}, c), {0x02})), (Bytes{95, 0xCA, 0x00}));
    EXPECT_EQ(d.sum(), _sum_reply(0, _sum(chunk)));
    EXPECT_EQ(d.write(50), (Bytes{95, 7, 0}));
    EXPECT_EQ(d.loader.flash().at(0x1000), chunk);

    // A piece out of sequence spoils the value; a value larger than the block size is refused.
    d.send(_cat(_cat({95, 0x8A, 0x20}, a), {0x80}));
    // Skipping piece 0x81 spoils the value, and the refusal carries 24.
    EXPECT_EQ(d.exchange(_cat(_cat({95, 0x8A, 0x20}, c), {0x02})), (Bytes{95, 0xCA, 0x80, 24}));
    d.send(_cat(_cat({95, 0x8A, 0x20}, a), {0x80}));
    d.send(_cat(_cat({95, 0x8A, 0x20}, a), {0x81}));
    // Three 24-byte pieces make 72 bytes, more than the 64-byte block size, so the value is
    // refused with 14.
    EXPECT_EQ(d.exchange(_cat(_cat({95, 0x8A, 0x20}, a), {0x02})), (Bytes{95, 0xCA, 0x80, 14}));
    EXPECT_EQ(d.sum(), _sum_reply(0, 0)) << "refused values are not taken";
}

namespace {

struct FaultCase {
    const char *name;
    // set adjusts the options before the device is built; check then drives that device.
    void (*set)(LoaderOptions &);
    void (*check)(Device &);
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class DeviceLoaderFault : public ::testing::TestWithParam<FaultCase> {};

} // namespace

TEST_P(DeviceLoaderFault, FiresWhereTold) {
    LoaderOptions options;
    // Each case starts from a 512-byte block size, which set may override (BlockSizeZero does).
    options.blockSize = 512;
    GetParam().set(options);
    Device d(options);
    GetParam().check(d);
}

namespace {

const FaultCase kFaults[] = {
    {"DropsTheNthDataReply",
     [](LoaderOptions &o) {
         o.faults.dropReply = 2;
         o.faults.dropReplyKind = LoaderRequest::Data;
     },
     [](Device &d) {
         d.prepare(0x1000);
         EXPECT_EQ(d.send({95, 1, 1}).size(), 1u);
         EXPECT_TRUE(d.send({95, 1, 2}).empty());
         EXPECT_EQ(d.send({95, 1, 3}).size(), 1u);
         // The unanswered packet's byte was still taken, so the sum is 1 + 2 + 3 = 6.
         EXPECT_EQ(d.sum(), _sum_reply(0, 6)) << "the bytes of the unanswered packet were taken";
     }},
    {"DropsTheNthReplyOfAnyKind", [](LoaderOptions &o) { o.faults.dropReply = 2; },
     [](Device &d) {
         EXPECT_EQ(d.send({95, 0}).size(), 1u);
         // Replies of every kind are counted, so the second reply dropped is the one to PREPARE.
         EXPECT_TRUE(d.send({95, 3, 0, 0, 0, 0x10, 0}).empty());
         EXPECT_EQ(d.send({95, 4}).size(), 1u);
     }},
    {"WrongCountOnceAndNotTaken", [](LoaderOptions &o) { o.faults.wrongCountAt = 2; },
     [](Device &d) {
         d.prepare(0x1000);
         const Bytes bytes = _pattern(52);
         // The second packet is acknowledged as 25 and its bytes are not taken, so resending those
         // 26 bytes is acknowledged in full. The sum then covers all 52 bytes exactly once.
         EXPECT_EQ(d.data(bytes), (std::vector<int>{26, 25}));
         const Bytes second(bytes.begin() + 26, bytes.end());
         EXPECT_EQ(d.data(second), (std::vector<int>{26})) << "only once";
         EXPECT_EQ(d.sum(), _sum_reply(0, _sum(bytes)));
     }},
    {"WrongCountForTheResendsToo",
     [](LoaderOptions &o) {
         o.faults.wrongCountAt = 1;
         o.faults.wrongCountTimes = 3;
     },
     [](Device &d) {
         d.prepare(0x1000);
         const Bytes bytes = _pattern(20);
         // With wrongCountTimes = 3 the first packet is miscounted on three sends in a row, and
         // the fourth is acknowledged in full.
         EXPECT_EQ(d.data(bytes), (std::vector<int>{19}));
         EXPECT_EQ(d.data(bytes), (std::vector<int>{19}));
         EXPECT_EQ(d.data(bytes), (std::vector<int>{19}));
         EXPECT_EQ(d.data(bytes), (std::vector<int>{20}));
         EXPECT_EQ(d.sum(), _sum_reply(0, _sum(bytes)));
     }},
    {"WrongSumOnce", [](LoaderOptions &o) { o.faults.wrongSumAt = 1; },
     [](Device &d) {
         d.prepare(0x1000);
         d.data({10, 20});
         // The first SUM is one too high (31 instead of 10 + 20 = 30); the second shows that the
         // stored bytes were unchanged.
         EXPECT_EQ(d.sum(), _sum_reply(0, 31));
         EXPECT_EQ(d.sum(), _sum_reply(0, 30));
     }},
    {"PrepareStatusEverywhere", [](LoaderOptions &o) { o.faults.prepareStatus = 1; },
     [](Device &d) {
         // Status 1 comes with the 512-byte block size as 2, 0, and DATA after the refused PREPARE
         // is acknowledged with 0.
         EXPECT_EQ(d.prepare(0x20000000), (Bytes{95, 7, 1, 2, 0}));
         EXPECT_EQ(d.data({1}), (std::vector<int>{0})) << "a refused block takes nothing";
         d.exchange({95, 2});
         EXPECT_EQ(d.prepare(0x1000), (Bytes{95, 7, 1, 2, 0}));
     }},
    {"PrepareStatusOfFirmwareOnly",
     [](LoaderOptions &o) {
         o.faults.prepareStatus = 1;
         o.faults.prepareStatusFirmwareOnly = true;
     },
     [](Device &d) {
         // With the firmware-only switch, a loader PREPARE before LOAD still answers status 0.
         EXPECT_EQ(d.prepare(0x20000000), (Bytes{95, 7, 0, 2, 0}));
         d.exchange({95, 2});
         EXPECT_EQ(d.prepare(0x1000), (Bytes{95, 7, 1, 2, 0}));
     }},
    {"BlockSizeZero", [](LoaderOptions &o) { o.blockSize = 0; },
     [](Device &d) {
         // A zero block size is reported as 0, 0 with status 0.
         EXPECT_EQ(d.prepare(0x1000), (Bytes{95, 7, 0, 0, 0}));
     }},
    {"UnplugsOnTheNthFirmwareData", [](LoaderOptions &o) { o.faults.unplugAfterFirmwareData = 3; },
     [](Device &d) {
         d.prepare(0x20000000);
         // Data sent to loader memory does not advance the unplug count; only firmware DATA
         // packets do.
         d.data(_pattern(100)); // loader data does not count
         d.exchange({95, 2});
         d.prepare(0x1000);
         EXPECT_EQ(d.data(_pattern(52)), (std::vector<int>{26, 26}));
         // The third firmware packet is never answered, and the leave is marked forever.
         EXPECT_TRUE(d.send({95, 1, 9}).empty());
         const std::optional<LeaveRequest> leave = d.loader.takeLeaveRequest();
         ASSERT_TRUE(leave);
         EXPECT_TRUE(leave->forever);
         EXPECT_TRUE(d.send({95, 4}).empty()) << "unplugged";
     }},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(, DeviceLoaderFault, ::testing::ValuesIn(kFaults),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(DeviceLoader, ReadsTheImageInformationItself) {
    const Bytes image = BirdBuilder()
                            .addLoader(0x20000000, _pattern(40))
                            .addFirmware(0x1000, _pattern(3000))
                            .addInfo(4711, "2.12.9", kSerial, "AX-HUB")
                            .bytes();
    // The device reads the build and version straight from the image bytes.
    const auto info = DeviceLoader::readImageInformation(image);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->build, 4711u);
    EXPECT_EQ(info->version, "2.12.9");

    EXPECT_FALSE(DeviceLoader::readImageInformation(BirdBuilder().addFirmware(0x1000, _pattern(8)).bytes()));
    // Unlike BirdFile loading, this rejects a wrong signature.
    EXPECT_FALSE(DeviceLoader::readImageInformation(BirdBuilder::minimalValid().setSignature("nope").bytes()));
    EXPECT_FALSE(DeviceLoader::readImageInformation(BirdBuilder::minimalValid().truncateCompressed(5).bytes()));
    EXPECT_FALSE(DeviceLoader::readImageInformation({}));

    EXPECT_EQ(DeviceLoader::packVersion("2.10.6"), 0x2F020A06u);
    // Three dot-separated numbers with nothing after them are required, and a part of 300 is
    // refused.
    EXPECT_EQ(DeviceLoader::packVersion("1.9.300"), std::nullopt);
    EXPECT_EQ(DeviceLoader::packVersion("2.10"), std::nullopt);
    EXPECT_EQ(DeviceLoader::packVersion("2.10.6x"), std::nullopt);
}
