// The LPC in-system programming host against the ROM model, in-process over a memory stream:
// the exchanges as the wire carries them, the checksum retries, the refusals and the flash
// rules the recovery depends on.
#include "NXPSerial.h"

#include "LpcIspModel.h"
#include "MemoryStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Byte i is i*131 + seed + (i >> 8), cut to 8 bits. Since 256*131 is a multiple of 256, the first
// two terms alone would repeat every 256 bytes; the (i >> 8) term shifts each later 256-byte
// stretch by one. With seed 7, byte 0 is 7 and byte 256 is 8, so a block landing at the wrong
// offset no longer compares equal.
Bytes _pattern(size_t n, uint8_t seed = 7) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 8));
    return b;
}

// The host on one end of a memory stream, the ROM model on the other.
class LpcOverMemory : public ::testing::Test {
  protected:
    // Builds a fresh model and link on every call, so a test that calls start in a loop gets a new
    // ROM each time. Each host write goes straight into the model, and its reply is fed back
    // before the write returns, so the answer is already queued when the host reads.
    void start(simlpc::LpcOptions options = {}) {
        model_ = std::make_unique<simlpc::LpcIspModel>(options);
        link_ = std::make_shared<MemoryLink>();
        link_->onWrite = [this](const uint8_t *bytes, size_t n) {
            const std::string out = model_->receive(bytes, n);
            if (!out.empty())
                link_->feed(Bytes(out.begin(), out.end()));
        };
        ASSERT_EQ(host_.Attach(MemoryLink::createStream(link_), 115200), aErrNone);
    }
    // Everything the host has written since the link was made. Tests keep the earlier size and
    // take the tail to isolate one exchange.
    std::string written() const {
        const Bytes w = link_->written();
        return std::string(w.begin(), w.end());
    }
    // What the ROM holds at a RAM address, read back through the ROM's own R command.
    Bytes readBack(uint32_t address, uint32_t n) {
        Bytes out(n);
        EXPECT_EQ(host_.Read(address, n, out.data()), aErrNone);
        return out;
    }

    // The onWrite lambda captures this and uses model_, so the model must live as long as the link
    // can be written to.
    std::unique_ptr<simlpc::LpcIspModel> model_;
    std::shared_ptr<MemoryLink> link_;
    // One host for the whole fixture; each start re-attaches it to the new stream.
    NXPSerialClass host_;
};

} // namespace

// The words include 0 and 0xFFFFFFFF, so a sign, truncation or ordering slip in parsing shows up.
TEST_F(LpcOverMemory, SyncAnnouncesTheCrystalAndReadsTheSerialWordsInOrder) {
    simlpc::LpcOptions options;
    const uint32_t words[4] = {1, 0xAB, 0, 0xFFFFFFFF};
    std::copy(std::begin(words), std::end(words), options.serialWords);
    start(options);
    ASSERT_EQ(host_.Sync(), aErrNone);
    EXPECT_EQ(model_->crystalKhz(), 14746u);
    // The host sends '?', echoes the ROM's "Synchronized" back, then sends the crystal frequency
    // in kHz.
    EXPECT_EQ(written(), "?Synchronized\r\n14746\r\n");
    ASSERT_EQ(host_.GetDeviceID(), aErrNone);
    EXPECT_TRUE(std::equal(std::begin(words), std::end(words), host_.DeviceId()));
    uint32_t part = 0, major = 0, minor = 0;
    ASSERT_EQ(host_.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, simlpc::kPartIdLpc1768);
    ASSERT_EQ(host_.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4u);
    EXPECT_EQ(minor, 1u);
}

// No onWrite is set, so nothing ever answers and the model is never built.
TEST_F(LpcOverMemory, SyncFailsWhenNothingAnswers) {
    link_ = std::make_shared<MemoryLink>();
    ASSERT_EQ(host_.Attach(MemoryLink::createStream(link_), 115200), aErrNone);
    EXPECT_EQ(host_.Sync(), aErrNotReady);
}

// 88 bytes are two lines of 61 characters (45 and 43 bytes), each followed by its own CR LF,
// and one checksum over both; with echo on every one of them comes back and is read off the line.
TEST_F(LpcOverMemory, WriteSendsCheckedUuLinesAndTheRomHoldsTheBytes) {
    // Both echo settings run against a fresh ROM; with echo on, the host must read and discard
    // every echoed line before the checksum answer.
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        start();
        ASSERT_EQ(host_.Sync(), aErrNone);
        if (!echo) {
            ASSERT_EQ(host_.SetEcho(false), aErrNone);
        }
        const Bytes data = _pattern(88);
        // Offset into the written log, so that sent holds only the Write exchange.
        const size_t before = link_->written().size();
        ASSERT_EQ(host_.Write(NXPSerialClass::WRITE_ADDRESS, 88, data.data()), aErrNone);
        const std::string sent = written().substr(before);
        // A uu line is one length character plus four characters per three bytes: 45 bytes give
        // 1+60, and 43 bytes give 15 groups, also 1+60.
        const std::string first = simlpc::LpcIspModel::uuLine(data.data(), 45);
        const std::string second = simlpc::LpcIspModel::uuLine(data.data() + 45, 43);
        ASSERT_EQ(first.size(), 61u);
        ASSERT_EQ(second.size(), 61u);
        // The checksum is the plain sum of the bytes, sent in decimal.
        const uint32_t sum = std::accumulate(data.begin(), data.end(), 0u);
        // The address goes out in decimal, and written() holds only the host's side, so echoes
        // never appear here.
        EXPECT_EQ(sent, "W 268439552 88\r\n" + first + "\r\n" + second + "\r\n" + std::to_string(sum) + "\r\n");
        EXPECT_EQ(readBack(NXPSerialClass::WRITE_ADDRESS, 88), data);
    }
}

TEST_F(LpcOverMemory, WriteOfManyChecksumBlocksEndsExactlyAtTheCount) {
    start();
    ASSERT_EQ(host_.Sync(), aErrNone);
    ASSERT_EQ(host_.SetEcho(false), aErrNone);
    const Bytes data = _pattern(4096, 3); // 91 lines: four blocks of 20 and one of 11
    ASSERT_EQ(host_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
    const auto events = model_->takeEvents();
    // Each checksum block the model accepts adds an event containing " OK". Five blocks are needed
    // to cover 4096 bytes at 20 lines per block.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string &e) { return e.find(" OK") != std::string::npos; }),
              5);
    EXPECT_EQ(readBack(NXPSerialClass::WRITE_ADDRESS, 4096), data);
}

namespace {
struct ResendCase {
    const char *name;
    // Counts against the host's limit of three tries per block.
    int resends; // RESEND answers in a row from the first checksum
    aErr result;
};
// Lets gtest print a case by its name in failure output.
void PrintTo(const ResendCase &c, std::ostream *os) { *os << c.name; }
} // namespace

class LpcResend : public LpcOverMemory, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(LpcResend, RetriesFromTheLastAcceptedPositionWithinThreeTries) {
    simlpc::LpcOptions options;
    options.faults.resendAt = 2; // the first block goes through, the second is refused
    options.faults.resendTimes = GetParam().resends;
    start(options);
    ASSERT_EQ(host_.Sync(), aErrNone);
    ASSERT_EQ(host_.SetEcho(false), aErrNone);
    // 1800 bytes are exactly 40 lines of 45, so two blocks of 20 lines.
    const Bytes data = _pattern(1800, 9); // two checksum blocks
    EXPECT_EQ(host_.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), GetParam().result);
    // Only a completed write is read back, since a write that gave up leaves RAM partly filled.
    if (GetParam().result == aErrNone) {
        EXPECT_EQ(readBack(NXPSerialClass::WRITE_ADDRESS, 1800), data);
    }
}

INSTANTIATE_TEST_SUITE_P(, LpcResend,
                         ::testing::Values(ResendCase{"OneResend", 1, aErrNone}, ResendCase{"TwoResends", 2, aErrNone},
                                           ResendCase{"ThirdResendGivesUp", 3, aErrTimeout}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(LpcOverMemory, AnUnexpectedChecksumAnswerIsAnIoError) {
    link_ = std::make_shared<MemoryLink>();
    std::string line;
    // A hand-written ROM that builds each line from the bytes written to it. It answers 0 to the W
    // command and BUSY to the checksum, an answer that is neither success nor a resend request.
    link_->onWrite = [&](const uint8_t *bytes, size_t n) {
        link_->feed(Bytes(bytes, bytes + n)); // a ROM that echoes, as after reset
        for (size_t i = 0; i < n; ++i) {
            line += static_cast<char>(bytes[i]);
            if (bytes[i] != '\n')
                continue;
            if (line.rfind("W ", 0) == 0)
                link_->feed({'0', '\r', '\n'});
            else if (line.size() < 12 && line != "\r\n") // the checksum line
                link_->feed({'B', 'U', 'S', 'Y', '\r', '\n'});
            line.clear();
        }
    };
    ASSERT_EQ(host_.Attach(MemoryLink::createStream(link_), 115200), aErrNone);
    const Bytes data = _pattern(8);
    EXPECT_EQ(host_.Write(NXPSerialClass::WRITE_ADDRESS, 8, data.data()), aErrIO);
}

// Four words or nothing: a status line without the words must not turn into a zero fingerprint.
TEST_F(LpcOverMemory, DeviceIdWithoutItsWordsFails) {
    link_ = std::make_shared<MemoryLink>();
    // The reply carries an echo, a status of 0 and then only one word line, where four are needed.
    link_->onWrite = [&](const uint8_t *, size_t) { link_->feed({'N', '\r', '\n', '0', '\r', '\n', '1', '\r', '\n'}); };
    ASSERT_EQ(host_.Attach(MemoryLink::createStream(link_), 115200), aErrNone);
    EXPECT_NE(host_.GetDeviceID(), aErrNone);
    // A failed read leaves the stored identifier unfilled rather than partly written.
    EXPECT_EQ(host_.DeviceId()[0], 0u);
}

namespace {
struct Refused {
    const char *name;
    // The command letter the model is told to refuse; run issues that command through the host.
    char letter;
    aErr (*run)(NXPSerialClass &);
};
void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }
} // namespace

class LpcRefusal : public LpcOverMemory, public ::testing::WithParamInterface<Refused> {};

// Whatever the ROM's code, a refusal is aErrParam; the two-digit codes come back too.
TEST_P(LpcRefusal, AStatusOtherThanSuccessIsAParamError) {
    // One two-digit code and one single-digit code, so that the length of the status line does not
    // change the result.
    for (int code : {15, 9}) {
        simlpc::LpcOptions options;
        // The model answers this code to the command that starts with this letter.
        options.faults.refuse[GetParam().letter] = {0, code};
        start(options);
        ASSERT_EQ(host_.Sync(), aErrNone);
        EXPECT_EQ(GetParam().run(host_), aErrParam) << code;
    }
}

INSTANTIATE_TEST_SUITE_P(, LpcRefusal,
                         ::testing::Values(Refused{"Unlock", 'U', [](NXPSerialClass &h) { return h.Unlock(); }},
                                           Refused{"Prepare", 'P', [](NXPSerialClass &h) { return h.Prepare(0, 29); }},
                                           Refused{"Erase", 'E', [](NXPSerialClass &h) { return h.Erase(0, 29); }},
                                           Refused{"Write", 'W',
                                                   [](NXPSerialClass &h) {
                                                       const Bytes d = _pattern(8);
                                                       return h.Write(NXPSerialClass::WRITE_ADDRESS, 8, d.data());
                                                   }},
                                           Refused{"Copy", 'C',
                                                   [](NXPSerialClass &h) {
                                                       return h.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256);
                                                   }}),
                         [](const auto &p) { return std::string(p.param.name); });

// start runs without Sync, and nothing reaches the line if every call is turned away. The cases
// are: a length of 6 and of 0, a flash target of 0x1080, a copy of 2048 bytes (not a size
// CopyLength produces), and sector ranges whose end comes before their start.
TEST_F(LpcOverMemory, ArgumentsTheRomWouldRefuseAreRefusedBeforeSending) {
    start();
    const Bytes data = _pattern(8);
    EXPECT_EQ(host_.Write(NXPSerialClass::WRITE_ADDRESS, 6, data.data()), aErrParam);
    EXPECT_EQ(host_.Write(NXPSerialClass::WRITE_ADDRESS, 0, data.data()), aErrParam);
    EXPECT_EQ(host_.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    EXPECT_EQ(host_.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(host_.Prepare(5, 3), aErrParam);
    EXPECT_EQ(host_.Erase(5, 3), aErrParam);
    EXPECT_TRUE(link_->written().empty());
}

// The recovery's sequence puts a piece into flash only through RAM and a prepared sector.
TEST_F(LpcOverMemory, StagedPieceLandsInFlashAndAStartedChipLeavesTheBootLoader) {
    start();
    ASSERT_EQ(host_.Sync(), aErrNone);
    ASSERT_EQ(host_.Unlock(), aErrNone);
    ASSERT_EQ(host_.Prepare(0, 29), aErrNone);
    ASSERT_EQ(host_.Erase(0, 29), aErrNone);
    ASSERT_EQ(host_.SetEcho(false), aErrNone);
    const Bytes data = _pattern(4096, 5);
    ASSERT_EQ(host_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
    // The erase used up the preparation of sectors 0 to 29, so sector 1 must be prepared again
    // before the copy.
    EXPECT_EQ(host_.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam) << "sector not prepared";
    ASSERT_EQ(host_.Prepare(1, 1), aErrNone);
    ASSERT_EQ(host_.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    // Flash offset 0x1000 is the start of sector 1 on the map tested below.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), model_->flash().begin() + 0x1000));
    ASSERT_EQ(host_.Prepare(1, 1), aErrNone);
    // Sector 1 now holds the piece, so a second copy onto it is refused even after a fresh
    // Prepare.
    EXPECT_EQ(host_.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam) << "not blank";
    ASSERT_EQ(host_.SetEcho(true), aErrNone);
    // Going to address 0 makes the model leave the boot loader and run user code.
    ASSERT_EQ(host_.ExecuteFrom(0), aErrNone);
    EXPECT_TRUE(model_->running());
}

TEST(LpcIspModel, ResetStartsUserCodeOnlyWithAValidVectorTable) {
    simlpc::LpcIspModel model;
    model.reset();
    EXPECT_FALSE(model.running()) << "erased flash: the boot loader";
    EXPECT_EQ(model.receive("?"), "Synchronized\r\n");
    // Eight words adding up to zero: the ROM's test for user code.
    const uint32_t words[8] = {0x10008000, 0x101, 0x105, 0x107, 0x109, 0x10B, 0x10D, 0};
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += words[i];
    for (int w = 0; w < 8; ++w) {
        // The eighth word is the negation of the sum of the first seven, so the eight words wrap
        // to zero mod 2^32.
        const uint32_t v = w == 7 ? 0u - sum : words[w];
        for (int b = 0; b < 4; ++b)
            model.flash()[static_cast<size_t>(w * 4 + b)] = static_cast<uint8_t>(v >> (8 * b));
    }
    model.reset();
    EXPECT_TRUE(model.running());
    // A running chip no longer answers the autobaud character.
    EXPECT_EQ(model.receive("?"), "");
}

TEST(LpcIspModel, EraseAndCopyNeedTheUnlockAndAPreparedSector) {
    simlpc::LpcIspModel model;
    model.receive("?");
    // The sync answers, the crystal and A 0 (echo off), so the replies below carry no echo.
    model.receive("Synchronized\r\n14746\r\nA 0\r\n");
    EXPECT_EQ(model.receive("P 0 1\r\n"), "0\r\n");
    EXPECT_EQ(model.receive("E 0 1\r\n"), "15\r\n") << "locked";
    // Any value other than the accepted unlock code is answered with 16.
    EXPECT_EQ(model.receive("U 23131\r\n"), "16\r\n");
    EXPECT_EQ(model.receive("U 23130\r\n"), "0\r\n");
    EXPECT_EQ(model.receive("E 0 2\r\n"), "9\r\n") << "sector 2 not prepared";
    EXPECT_EQ(model.receive("E 0 1\r\n"), "0\r\n");
    EXPECT_EQ(model.receive("E 0 1\r\n"), "9\r\n") << "an erase uses the preparation up";
    // Sector 30 is past the last sector, 29.
    EXPECT_EQ(model.receive("P 3 30\r\n"), "7\r\n");
    // Address 4096 is in sector 1, which has not been prepared.
    EXPECT_EQ(model.receive("C 4096 268439552 4096\r\n"), "9\r\n");
    // An unknown command is answered with 1.
    EXPECT_EQ(model.receive("X\r\n"), "1\r\n");
}

struct CopyLengthCase {
    uint32_t n, length;
};
TEST(NXPSerialClass, CopyLengthRoundsUpToTheCopySizes) {
    // Lengths round up to 256, 512, 1024 or 4096: 257 goes to 512 and 1808 to 4096. Anything above
    // 4096 comes back unchanged.
    for (const CopyLengthCase c :
         {CopyLengthCase{1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1808, 4096}, {4096, 4096}, {4097, 4097}})
        EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.length) << c.n;
}

TEST(NXPSerialClass, SectorsFollowTheLpc17xxMap) {
    // Sixteen 4 KB sectors run up to 0xFFFF. After that, sectors are 32 KB, so sector 16 spans
    // 0x10000 to 0x17FFF, and sector 29 ends at 0x7FFFF. Every address from 0x80000 up gives 30.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},        {0xFFF, 0},      {0x1000, 1},   {0xFFFF, 15},
                                                   {0x10000, 16}, {0x17FFF, 16},   {0x18000, 17}, {0x7FFFF, 29},
                                                   {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const auto &[address, sector] : cases) {
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), sector) << std::hex << address;
        // The model's own map is checked only inside the flash.
        if (sector < 30) {
            EXPECT_EQ(simlpc::LpcIspModel::sectorOf(address), static_cast<int>(sector));
        }
    }
}

TEST(NXPSerialClass, UuLinesMatchTheRomsCoding) {
    char line[64];
    const uint8_t cat[3] = {0x43, 0x61, 0x74};
    // Three bytes give one length character and four data characters.
    ASSERT_EQ(NXPSerialClass::uuencode(line, cat, 3), 5u);
    EXPECT_STREQ(line, "#0V%T");
    const uint8_t zeros[4] = {0, 0, 0, 0};
    NXPSerialClass::uuencode(line, zeros, 4);
    EXPECT_STREQ(line, "$````````") << "zero is the grave accent, not a blank";
    // 1, 2 and 44 end on a partial group; 45 is a full line.
    for (size_t n : {1u, 2u, 44u, 45u}) {
        const Bytes data = _pattern(n, static_cast<uint8_t>(n));
        NXPSerialClass::uuencode(line, data.data(), n);
        EXPECT_EQ(std::string(line), simlpc::LpcIspModel::uuLine(data.data(), n));
        uint8_t back[45] = {};
        // The decoder accepts the line with its trailing CR LF and returns the decoded byte count.
        EXPECT_EQ(NXPSerialClass::uudecode(back, sizeof back, (std::string(line) + "\r\n").c_str()), n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back));
    }
    uint8_t small[2];
    // Three bytes do not fit a two-byte buffer, and the decoder returns 0.
    EXPECT_EQ(NXPSerialClass::uudecode(small, sizeof small, "#0V%T"), 0u);
}

TEST(NXPSerialClass, ErrorTextsWaitsAndStatusPositions) {
    EXPECT_STREQ(NXPSerialClass::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("42\r\n"), "Unknown error");
    // Negative codes and codes outside the table both fall to the unknown text.
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1\r\n"), "Unknown error");
    // A 14-character exchange at 115200 baud waits 2 ms.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
    NXPSerialClass host;
    EXPECT_EQ(host.GetErrorIndex(3), 0u);
    EXPECT_EQ(host.GetErrorIndex(4), 1u);
    EXPECT_EQ(host.GetErrorIndex(2), 0u);
}
