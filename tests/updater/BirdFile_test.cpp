/*
 * Tests how BirdFile reads bird images and changes them in place, using images that BirdBuilder
 * puts together. An image is a six-byte header (a four-byte signature, then a major and a minor
 * version byte) followed by zlib data that inflates into a stream of typed blocks and a checksum.
 * Images reach BirdFile either as files written into the fixture's temporary directory or as
 * buffers passed to LoadBuffer. Both routes check which blocks survive and what the information
 * block yields. Other tests cover serial-number patching and fingerprint decoding of the loaded
 * stream, and the piecewise checks that must judge every image exactly as LoadBuffer does.
 */
#include "BirdFile.h"
#include "Log.h"

#include "BirdBuilder.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <zlib.h>

namespace {

using Bytes = BirdBuilder::Bytes;

// Each test gets its own TempDir, so file names chosen in one test never collide with those of
// another.
class BirdFileTest : public ::testing::Test {
  protected:
    // The write result is only EXPECTed, so a failed write is recorded but the path is still
    // returned; the load that follows then fails on the missing file.
    std::string write(const BirdBuilder &builder, const std::string &name = "image.bird") {
        std::string path = dir_.file(name);
        EXPECT_TRUE(builder.writeTo(path));
        return path;
    }
    // This goes through the path constructor, which throws std::runtime_error on any failure, so a
    // test that loads an unloadable image through this helper ends with that exception.
    BirdFile load(const BirdBuilder &builder) { return BirdFile(write(builder).c_str()); }

    TempDir dir_;
};

// The i >> 8 term makes each 256-byte run differ from the one before: with seed 0, i = 0 gives 0,
// but i = 256 gives (1792 + 1) mod 256 = 1 rather than 0 again.
Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// Drops the first four bytes of the block data, which for loader and firmware blocks hold the
// big-endian load address, leaving the payload the builder was given.
Bytes payloadOf(const BirdBlock &block) { return Bytes(block.data + 4, block.data + block.length); }

TEST_F(BirdFileTest, LoadsAMinimalImageWithItsInformationFields) {
    BirdBuilder builder;
    builder.addInfo(4711, "2.10.3", 0x40F5849A, "AX-HUB");
    BirdFile image = load(builder);
    EXPECT_EQ(image.GetBlockCount(), 1u);
    EXPECT_FALSE(image.HasSerialOffsets());
    EXPECT_EQ(image.GetSignature(), BIRD_FILE_SIGNATURE);
    // The major and minor header bytes combine as major << 8 | minor, so 1 and 1 give 0x0101 (and
    // 1 and 0 give 0x0100 further down).
    EXPECT_EQ(image.GetFormatVersion(), 0x0101u);
    // The data size is the length of the inflated stream, not the file size.
    EXPECT_EQ(image.GetDataSize(), builder.stream().size());
    EXPECT_EQ(image.GetBuild(), 4711u);
    EXPECT_EQ(image.GetVersion(), "2.10.3");
    EXPECT_EQ(image.GetSerialNumber(), 0x40F5849Au);
    EXPECT_TRUE(image.ValidateSerialNumber(0x40F5849A));
    EXPECT_FALSE(image.ValidateSerialNumber(0x40F5849B));
    EXPECT_TRUE(image.ValidateModel("AX-HUB"));
    EXPECT_TRUE(BirdFile::VerifyFile(dir_.file("image.bird").c_str()));
}

// VerifyFile reads only the six header bytes: the exact lower-case signature plus nonzero major
// and minor bytes. A header with nothing behind it passes, and six bytes are the least it accepts.
TEST_F(BirdFileTest, VerifyFileChecksOnlyTheHeader) {
    struct Case {
        const char *name;
        std::string bytes;
        bool ok;
    };
    // The minimal image with its own six header bytes cut off, so each case can put its own header
    // in front.
    std::string body = BirdBuilder::minimalValid().str().substr(6);
    const Case cases[] = {
        {"valid", "bird\x01\x01" + body, true},
        {"headerOnly", std::string("bird\x02\x07", 6), true}, // Load would fail; the check does not look
        {"minorZero", std::string("bird\x01\x00", 6) + body, false},
        {"majorZero", std::string("bird\x00\x01", 6) + body, false},
        {"badSignature", "BIRD\x01\x01" + body, false},
        {"fiveBytes", "bird\x01", false},
        {"empty", "", false},
    };
    for (const Case &c : cases) {
        writeFile(dir_.file(c.name), c.bytes);
        EXPECT_EQ(BirdFile::VerifyFile(dir_.file(c.name).c_str()), c.ok) << c.name;
    }
    // A missing file and a null path are both reported as false rather than thrown.
    EXPECT_FALSE(BirdFile::VerifyFile(dir_.file("absent").c_str()));
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
}

// Loading accepts a zero minor version and any signature, so a caller that needs the header
// checked must call VerifyFile itself.
TEST_F(BirdFileTest, LoadDoesNotCheckTheHeader) {
    BirdFile zeroMinor = load(BirdBuilder::minimalValid().setVersion(1, 0));
    EXPECT_EQ(zeroMinor.GetBlockCount(), 1u);
    EXPECT_EQ(zeroMinor.GetFormatVersion(), 0x0100u);
    EXPECT_FALSE(BirdFile::VerifyFile(zeroMinor.GetPath().c_str()));
    BirdFile badSignature = load(BirdBuilder::minimalValid().setSignature("nope"));
    EXPECT_EQ(badSignature.GetBlockCount(), 1u);
    // GetSignature returns the four signature bytes as a big-endian word: 'n', 'o', 'p', 'e' give
    // 0x6E6F7065.
    EXPECT_EQ(badSignature.GetSignature(), 0x6E6F7065u);
}

// Every load failure throws the same message, so the cause can only be seen in the log. The codes
// are zlib's: -3 is Z_DATA_ERROR and -5 is Z_BUF_ERROR.
TEST_F(BirdFileTest, FailuresThrowFromThePathConstructor) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *logged;
    };
    // Zeros inflate to far more than eight times their compressed size, which trips the output
    // bound rather than a data error.
    Bytes zeros(100000, 0);
    const Case cases[] = {
        {"sixBytes", std::string("bird\x01\x01", 6), nullptr},
        {"garbageZlib", std::string("bird\x01\x01", 6) + "not a zlib stream", "Error (-3) decompressing"},
        {"truncatedZlib", BirdBuilder::minimalValid().truncateCompressed(7).str(), "Error (-3) decompressing"},
        // 100000 zero bytes compress far better than 8:1.
        {"overExpanding", BirdBuilder().addBlock(3, 0, zeros).str(), "Error (-5) decompressing"},
    };
    for (const Case &c : cases) {
        writeFile(dir_.file(c.name), c.bytes);
        // The capture is opened per case, so each search below sees only that case's log.
        LogCapture log(DEBUG_BirdFile);
        try {
            BirdFile image(dir_.file(c.name).c_str());
            ADD_FAILURE() << c.name << " loaded";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data") << c.name;
        }
        if (c.logged != nullptr) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
        }
    }
    LogCapture log(DEBUG_BirdFile);
    EXPECT_THROW(BirdFile(dir_.file("absent").c_str()), std::runtime_error);
    EXPECT_NE(log.text().find("BIRD file not found [" + dir_.file("absent") + "]"), std::string::npos);
    // A directory path throws as well, though no log text is checked for it.
    EXPECT_THROW(BirdFile(dir_.path().c_str()), std::runtime_error); // a directory
}

TEST_F(BirdFileTest, InflatesUpToExactlyEightTimesTheCompressedLength) {
    // One block of zeros sized so the stream is 8000 bytes; it compresses to a few dozen.
    // zlib ignores bytes after the end of its stream, so padding the compressed part sets
    // the bound: 1000 bytes allow exactly 8000, 999 bytes fall 8 short.
    BirdBuilder plain;
    // The 13 bytes of framing around this 7987-byte block bring the stream to exactly 8000 bytes,
    // which the assert pins.
    plain.addBlock(3, 0, Bytes(8000 - 13, 0));
    ASSERT_EQ(plain.stream().size(), 8000u);
    Bytes z = plain.compressed();
    ASSERT_LT(z.size(), 999u);
    // With 1000 compressed bytes the limit is 8 × 1000 = 8000, enough for the stream. With 999 it
    // is 7992, and inflate stops with Z_BUF_ERROR.
    for (size_t padded : {1000u, 999u}) {
        Bytes exact = z;
        exact.resize(padded, 0xAA);
        BirdBuilder b = plain;
        b.setCompressed(exact);
        // LoadBuffer reports failure by returning false instead of throwing, and leaves no blocks
        // and a zero data size behind.
        BirdFile image;
        Bytes file = b.bytes();
        LogCapture log(DEBUG_BirdFile);
        bool loaded = image.LoadBuffer(file.data(), file.size());
        EXPECT_EQ(loaded, padded == 1000u) << padded;
        EXPECT_EQ(image.GetBlockCount(), padded == 1000u ? 1u : 0u);
        EXPECT_EQ(image.GetDataSize(), padded == 1000u ? 8000u : 0u);
        EXPECT_EQ(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n") != std::string::npos,
                  padded == 999u)
            << log.text();
    }
}

// InflateLimit saturates at UINT32_MAX instead of wrapping: 0x1FFFFFFF × 8 = 0xFFFFFFF8 still
// fits, but 0x20000000 × 8 is 2^32.
TEST(BirdFileLimit, EightTimesDoesNotWrapInThirtyTwoBits) {
    EXPECT_EQ(BirdFile::InflateLimit(0), 0u);
    EXPECT_EQ(BirdFile::InflateLimit(1), 8u);
    EXPECT_EQ(BirdFile::InflateLimit(0x1FFFFFFF), 0xFFFFFFF8u);
    EXPECT_EQ(BirdFile::InflateLimit(0x20000000), UINT32_MAX); // wrapped, this would be 0
    EXPECT_EQ(BirdFile::InflateLimit(0x20000001), UINT32_MAX); // wrapped, this would be 8
    EXPECT_EQ(BirdFile::InflateLimit(UINT64_MAX), UINT32_MAX);
}

TEST_F(BirdFileTest, BlocksCarryTypeFlagsAddressAndWholeData) {
    BirdBuilder builder;
    // Blocks are built in the order loader, firmware, serial offsets, type 7, loader start, and
    // GetBlocks keeps that order, so index 3 below is the type-7 block.
    builder.addLoader(0x20000000, pattern(10))
        .addBlock(1, 2, {0x00, 0x00, 0x80, 0x00}) // type byte 0x41, address only
        .addSerialOffsets(0, 0)
        .addBlock(7, 7, {1, 2, 3})
        .addLoaderStart(0x20000400);
    // The type byte holds the flags above the type: 2 << 5 | 1 = 0x41.
    ASSERT_EQ(builder.blocks()[1].typeByte, 0x41);
    BirdFile image = load(builder);
    ASSERT_EQ(image.GetBlockCount(), 5u);
    // An offsets block counts as present even when both of its offsets are zero.
    EXPECT_TRUE(image.HasSerialOffsets());

    std::vector<BirdBlock> loader = image.FindBlocks(BirdFile::BLOCK_LOADER);
    ASSERT_EQ(loader.size(), 1u);
    EXPECT_EQ(loader[0].address, 0x20000000u);
    // The length is 4 address bytes plus the 10-byte payload.
    EXPECT_EQ(loader[0].length, 14u); // the address is part of the data handed on
    EXPECT_EQ(Bytes(loader[0].data, loader[0].data + 4), (Bytes{0x20, 0, 0, 0}));
    EXPECT_EQ(payloadOf(loader[0]), pattern(10));

    std::vector<BirdBlock> firmware = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].flags, 2);
    EXPECT_EQ(firmware[0].length, 4u);
    // The four data bytes 00 00 80 00 read big-endian give 0x8000; this block holds an address and
    // nothing else.
    EXPECT_EQ(firmware[0].address, 0x8000u);

    const BirdBlock &other = image.GetBlocks()[3];
    EXPECT_EQ(other.type, 7);
    EXPECT_EQ(other.flags, 7);
    EXPECT_EQ(other.address, 0u); // only loader and firmware blocks have one
    std::vector<BirdBlock> start = image.FindBlocks(BirdFile::BLOCK_LOADER_START);
    ASSERT_EQ(start.size(), 1u);
    // The loader-start block was built with 0x20000400, yet no address is parsed from it.
    EXPECT_EQ(start[0].address, 0u);
    EXPECT_TRUE(image.FindBlocks(BirdFile::BLOCK_INFO).empty());
}

// The build is read as decimal digits, up to 15 of them and stopping at the first non-digit. The
// version stops at a space or after 15 characters. The serial is read from up to eight hex digits,
// in either case. An empty field reads as zero or as an empty string.
TEST_F(BirdFileTest, InformationFieldsAreCutAsEachReaderSays) {
    struct Case {
        const char *build, *version, *serial, *model;
        uint64_t wantBuild;
        const char *wantVersion;
        uint32_t wantSerial;
    };
    const Case cases[] = {
        {"1234567890123456", "1.2.3", "1234abcd", "M", 123456789012345u, "1.2.3", 0x1234ABCD},
        {"77x", "2.0.0 beta", "DEADDEAD99", "M", 77, "2.0.0", 0xDEADDEAD},
        {"", "0123456789ABCDEFG", "", "M", 0, "0123456789ABCDE", 0},
    };
    for (const Case &c : cases) {
        BirdFile image = load(BirdBuilder().addInfoText(c.build, c.version, c.serial, c.model));
        EXPECT_EQ(image.GetBuild(), c.wantBuild) << c.build;
        EXPECT_EQ(image.GetVersion(), c.wantVersion) << c.version;
        EXPECT_EQ(image.GetSerialNumber(), c.wantSerial) << c.serial;
    }
}

// The match is case sensitive, and the given name must be a prefix of the stored model. Anything
// past the stored name fails, even spaces followed by more text, and an empty name matches.
TEST_F(BirdFileTest, ValidateModelWantsTheWholeNameAsAPrefix) {
    BirdFile image = load(BirdBuilder().addInfo(1, "1.0", 1, "AX-HUB-8"));
    struct Case {
        const char *name;
        bool match;
    };
    const Case cases[] = {{"AX-HUB-8", true},  {"AX-HUB", true},     {"", true},
                          {"ax-hub-8", false}, {"AX-HUB-80", false}, {"AX-HUB-8         X", false}};
    LogCapture log(DEBUG_BirdFile);
    for (const Case &c : cases)
        EXPECT_EQ(image.ValidateModel(c.name), c.match) << c.name;
    EXPECT_FALSE(image.ValidateModel(nullptr));
    // The log shows the stored model first and the given name second.
    EXPECT_NE(log.text().find("Model matches model number ([AX-HUB-8] == [AX-HUB])\n"), std::string::npos);

    // A model that fills all 16 characters still matches in full, while a 17th character fails.
    BirdFile sixteen = load(BirdBuilder().addInfo(1, "1.0", 1, "ABCDEFGHIJKLMNOP"));
    EXPECT_TRUE(sixteen.ValidateModel("ABCDEFGHIJKLMNOP"));
    EXPECT_FALSE(sixteen.ValidateModel("ABCDEFGHIJKLMNOPQ"));
}

// With no information block even an empty model name fails, although it matches whenever a model
// is present. A default-constructed BirdFile behaves the same way, and has no serial to replace.
TEST_F(BirdFileTest, NoInformationBlockGivesEmptyFields) {
    BirdFile image = load(BirdBuilder().addFirmware(0x1000, pattern(8)));
    EXPECT_EQ(image.GetBuild(), 0u);
    EXPECT_EQ(image.GetVersion(), "");
    EXPECT_EQ(image.GetSerialNumber(), 0u);
    EXPECT_FALSE(image.ValidateModel(""));
    BirdFile none;
    EXPECT_EQ(none.GetBlockCount(), 0u);
    EXPECT_FALSE(none.ValidateModel(""));
    EXPECT_FALSE(none.ReplaceSerialNumber(1));
}

TEST_F(BirdFileTest, LogsTheScanAndItsMismatches) {
    LogCapture log(DEBUG_BirdFile);
    // A reported block count that differs from the parsed one, and any checksum value, only
    // produce log lines; the load still succeeds.
    BirdFile image = load(BirdBuilder::minimalValid().setReportedCount(2).setChecksum(0xCAFEF00D));
    EXPECT_EQ(image.GetBlockCount(), 1u);
    EXPECT_EQ(image.GetChecksum(), 0xCAFEF00Du);
    std::string text = log.text();
    for (const char *line :
         {"BIRDFILE: Loading File [", "BIRDFILE:\t\t File reports 2 blocks\n", "BIRDFILE: Bird file objects:\n",
          "BIRDFILE: \t\tType Flags Length\n", "BIRDFILE:\t\t 04   00   64\n", "BIRDFILE:\t\t \t[TEST            ]\n",
          "BIRDFILE:\t\t File checksum CAFEF00D\n", "BIRDFILE: Block parsing mismatch in number of blocks. (1 != 2)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // The minimal stream ends exactly at its checksum, so no bytes are left over to report.
    EXPECT_EQ(text.find("mismatch in data size"), std::string::npos);
}

// Two bytes are too few for the four-byte checksum, so it is neither logged nor read, and
// GetChecksum stays 0. The offsets are logged in decimal: 0x1010 = 4112 and 0x1020 = 4128.
TEST_F(BirdFileTest, LogsTheSerialOffsetsAndAStreamTooShortForItsChecksum) {
    LogCapture log(DEBUG_BirdFile);
    BirdFile image = load(BirdBuilder::minimalValid().addSerialOffsets(0x1010, 0x1020).truncateStream(2));
    EXPECT_EQ(image.GetBlockCount(), 2u);
    EXPECT_EQ(image.GetChecksum(), 0u);
    std::string text = log.text();
    for (const char *line : {"BIRDFILE: Offsets: Serial number: 4112, Descriptor: 4128\n",
                             "BIRDFILE: Block parsing mismatch in data size. (2 bytes remaining)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    EXPECT_EQ(text.find("File checksum"), std::string::npos);
    EXPECT_EQ(text.find("mismatch in number of blocks"), std::string::npos);
}

// Malformed images: each loads or fails as documented, and nothing reads or writes
// outside the stream (this table is what AddressSanitizer watches).
struct Malformed {
    // The name becomes the test name through the INSTANTIATE_TEST_SUITE_P name generator below.
    const char *name;
    // Applied to a copy of the minimal valid builder.
    void (*apply)(BirdBuilder &);
    // The result LoadBuffer must return, and below it the number of blocks that must survive
    // parsing.
    bool loads;
    uint32_t blocks;
};

// A block whose length reaches into the checksum is kept (65), while one byte past the stream
// drops it (69). Reported counts are not trusted: extra blocks are parsed anyway, and huge counts
// are cut short by the data.
const Malformed kMalformed[] = {
    {"BlockPastEnd", [](BirdBuilder &b) { b.addFirmware(0x1000, pattern(16)).setBlockLength(1, 0xFFFF); }, true, 1},
    {"BlockLengthAllOnes", [](BirdBuilder &b) { b.addFirmware(0x1000, pattern(16)).setBlockLength(1, 0xFFFFFFFF); },
     true, 1},
    {"BlockLengthOnePastEnd", [](BirdBuilder &b) { b.setBlockLength(0, 69); }, true, 0},
    {"BlockLengthEatsTheChecksum", [](BirdBuilder &b) { b.setBlockLength(0, 65); }, true, 1},
    {"CountLargerThanData", [](BirdBuilder &b) { b.setReportedCount(100000); }, true, 1},
    {"CountAllOnes", [](BirdBuilder &b) { b.setReportedCount(0xFFFFFFFF); }, true, 1},
    {"MoreBlocksThanCounted", [](BirdBuilder &b) { b.addLoaderStart(1).setReportedCount(1); }, true, 2},
    {"NoChecksum", [](BirdBuilder &b) { b.omitChecksum(); }, true, 1},
    {"BytesAfterChecksum",
     [](BirdBuilder &b) {
         // A checksum followed by stray bytes still loads its one block.
         b.setChecksum(0xFFFFFFFF).appendToStream({1, 2, 3});
     },
     true, 1},
    {"StreamOfTwoBytes", [](BirdBuilder &b) { b.truncateStream(b.stream().size() - 2); }, true, 0},
    {"EmptyStream", [](BirdBuilder &b) { b.truncateStream(b.stream().size()); }, true, 0},
    {"CutInsideABlock", [](BirdBuilder &b) { b.truncateStream(40); }, true, 0},
    {"FirmwareShorterThanItsAddress",
     [](BirdBuilder &b) {
         // A firmware block of two bytes, shorter than its four-byte address, is still counted.
         // Because it is a firmware block, the unchanged-stream check below is skipped for this
         // case.
         b.addBlock(1, 0, {0x10, 0x00});
     },
     true, 1},
    {"ShortInformationBlock", [](BirdBuilder &b) { b.blocks()[0].data.resize(20); }, true, 1},
    {"ShortSerialOffsets",
     [](BirdBuilder &b) {
         // An offsets block holding a single four-byte word is counted, but its serial offset
         // reads as 0 (see MalformedDetails).
         b.addBlock(2, 0, {0, 0, 0x10, 0x10});
     },
     true, 2},
    {"OffsetsOutsideEveryBlock",
     [](BirdBuilder &b) { b.addFirmware(0x1000, pattern(64)).addSerialOffsets(0x5000, 0x0FF0); }, true, 3},
    {"OffsetsWrapAroundTheAddressSpace",
     [](BirdBuilder &b) { b.addFirmware(0xFFFFFFF0, pattern(12)).addSerialOffsets(0xFFFFFFFE, 0xFFFFFFF8); }, true, 3},
    {"TruncatedZlib", [](BirdBuilder &b) { b.truncateCompressed(7); }, false, 0},
    {"ZlibWithPresetDictionary",
     [](BirdBuilder &b) {
         // A zlib header that asks for a preset dictionary makes the load fail.
         b.setCompressed({0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00, 0, 0, 0, 1});
     },
     false, 0},
};

class BirdFileMalformed : public ::testing::TestWithParam<Malformed> {};

// Every block must lie inside the inflated stream. Then every call a flow makes is run on the
// result, so that AddressSanitizer can catch any access outside it.
TEST_P(BirdFileMalformed, LoadsOrFailsAsDocumented) {
    BirdBuilder builder = BirdBuilder::minimalValid(); // LoadsAMinimalImage shows it loads untouched
    GetParam().apply(builder);
    Bytes file = builder.bytes();
    BirdFile image;
    ASSERT_EQ(image.LoadBuffer(file.data(), file.size()), GetParam().loads);
    EXPECT_EQ(image.GetBlockCount(), GetParam().blocks);
    EXPECT_EQ(image.GetBlocks().size(), GetParam().blocks);
    for (const BirdBlock &block : image.GetBlocks()) {
        ASSERT_GE(block.data, image.GetData());
        ASSERT_LE(block.data + block.length, image.GetData() + image.GetDataSize());
    }
    // Touch everything a flow would; the stream outside firmware payloads must not change.
    Bytes before(image.GetData(), image.GetData() + image.GetDataSize());
    // The return value is ignored here; only what the call touches in memory matters.
    image.ReplaceSerialNumber(0x12345678);
    const uint32_t fingerprint[4] = {1, 2, 3, 4};
    image.DecodeFirmwareBlocks(fingerprint);
    (void)image.GetBuild();
    (void)image.GetVersion();
    (void)image.GetSerialNumber();
    (void)image.ValidateModel("TEST");
    // Only images that have blocks but no firmware block are compared, since patching and decoding
    // change firmware payloads alone.
    if (GetParam().blocks > 0 && image.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
        EXPECT_EQ(Bytes(image.GetData(), image.GetData() + image.GetDataSize()), before);
    }
}

// The prefix is empty, and each case is named after its table entry.
INSTANTIATE_TEST_SUITE_P(, BirdFileMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(BirdFileTest, MalformedDetailsHoldTheirDocumentedValues) {
    BirdBuilder shortInfo = BirdBuilder().addInfo(321, "9.9.9", 0xABCD, "M");
    // Twenty bytes hold the build and nothing more, so the version, serial and model read as
    // absent and even an empty model name fails.
    shortInfo.blocks()[0].data.resize(20); // holds the build field only
    BirdFile info = load(shortInfo);
    EXPECT_EQ(info.GetBuild(), 321u);
    EXPECT_EQ(info.GetVersion(), "");
    EXPECT_EQ(info.GetSerialNumber(), 0u);
    EXPECT_FALSE(info.ValidateModel(""));

    // An offsets block too short for both words leaves HasSerialOffsets true but the serial offset
    // 0, and ReplaceSerialNumber then reports false.
    BirdFile shortOffsets = load(BirdBuilder().addFirmware(0x1000, pattern(64)).addBlock(2, 0, {0, 0, 0x10, 0x10}));
    EXPECT_TRUE(shortOffsets.HasSerialOffsets());
    EXPECT_EQ(shortOffsets.GetSerialNumberOffset(), 0u);
    EXPECT_FALSE(shortOffsets.ReplaceSerialNumber(0x12345678));

    // Payload at 0xFFFFFFF0..0xFFFFFFFB: in 32 bits both offsets plus their sizes wrap below its end.
    BirdFile wrap = load(BirdBuilder().addFirmware(0xFFFFFFF0, pattern(12)).addSerialOffsets(0xFFFFFFFE, 0xFFFFFFF8));
    Bytes before(wrap.GetData(), wrap.GetData() + wrap.GetDataSize());
    EXPECT_TRUE(wrap.ReplaceSerialNumber(0x12345678)); // a serial offset outside the blocks still counts
    EXPECT_EQ(Bytes(wrap.GetData(), wrap.GetData() + wrap.GetDataSize()), before);
}

TEST_F(BirdFileTest, MovingKeepsBlocksPointingIntoTheStream) {
    BirdFile original = load(BirdBuilder::minimalValid().addFirmware(0x1000, pattern(300)));
    const uint8_t *stream = original.GetData();
    // Moving hands over the same stream buffer, so block pointers stay valid. The source is left
    // with no blocks and a null stream.
    BirdFile moved(std::move(original));
    EXPECT_EQ(moved.GetData(), stream);
    EXPECT_EQ(original.GetBlockCount(), 0u);
    EXPECT_EQ(original.GetData(), nullptr);
    EXPECT_TRUE(original.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty());

    BirdFile assigned = load(BirdBuilder::minimalValid());
    // Move assignment replaces the target's own image completely.
    assigned = std::move(moved);
    ASSERT_EQ(assigned.GetBlockCount(), 2u);
    EXPECT_EQ(payloadOf(assigned.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), pattern(300));
    EXPECT_EQ(assigned.GetVersion(), "1.0.0");
}

// A generic image: one firmware block at 0x1000 with 0x100 payload bytes.
class Personalise : public BirdFileTest {
  protected:
    // The loader and the firmware share the address 0x1000 but hold different patterns, so a test
    // can see that only the firmware is patched.
    BirdFile generic(uint32_t serialOffset, uint32_t descriptorOffset) {
        return load(BirdBuilder::minimalValid()
                        .addLoader(0x1000, pattern(0x100, 0x55))
                        .addFirmware(0x1000, pattern(0x100))
                        .addSerialOffsets(serialOffset, descriptorOffset));
    }
    static Bytes firmware(const BirdFile &image) { return payloadOf(image.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]); }
};

TEST_F(Personalise, WritesTheWordLittleEndianAndTheDescriptorInEverySecondByte) {
    // The serial word goes at offset 0x1010 − 0x1000 = 0x10 of the payload, least significant byte
    // first. The descriptor goes at 0x20 as eight upper-case hex digits in every second byte.
    BirdFile image = generic(0x1010, 0x1020);
    ASSERT_TRUE(image.HasSerialOffsets());
    EXPECT_EQ(image.GetSerialNumberOffset(), 0x1010u);
    EXPECT_EQ(image.GetSerialDescriptorOffset(), 0x1020u);
    Bytes want = pattern(0x100);
    want[0x10] = 0xCD, want[0x11] = 0xAB, want[0x12] = 0x34, want[0x13] = 0x12;
    const char *text = "1234ABCD";
    for (int i = 0; i < 8; ++i)
        want[0x20 + 2 * i] = static_cast<uint8_t>(text[i]); // odd bytes keep their values
    Bytes infoBefore = payloadOf(image.FindBlocks(BirdFile::BLOCK_INFO)[0]);

    LogCapture log(DEBUG_BirdFile);
    ASSERT_TRUE(image.ReplaceSerialNumber(0x1234ABCD));
    EXPECT_EQ(firmware(image), want);
    EXPECT_EQ(payloadOf(image.FindBlocks(BirdFile::BLOCK_LOADER)[0]), pattern(0x100, 0x55)); // same address range
    EXPECT_EQ(payloadOf(image.FindBlocks(BirdFile::BLOCK_INFO)[0]), infoBefore);
    char line[80];
    // The old serial is read from the same four bytes and printed most significant byte first,
    // which is why the bytes run from 0x13 down to 0x10.
    snprintf(line, sizeof line, "BIRDFILE: updating serial number from %02X%02X%02X%02X ==> 1234ABCD\n",
             pattern(0x100)[0x13], pattern(0x100)[0x12], pattern(0x100)[0x11], pattern(0x100)[0x10]);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
}

// A word that does not fit wholly inside the payload is skipped. The call still returns true
// whenever the serial offset is nonzero; with a zero serial offset the result follows whether the
// descriptor was written. The descriptor spans 16 bytes, so 0x10F0 + 16 ends exactly at 0x1100 and
// 0x10F1 does not fit. A wordAt or textAt of −1 means that nothing is written.
TEST_F(Personalise, OffsetsAtTheBlockBoundaries) {
    struct Case {
        const char *name;
        uint32_t serial, descriptor;
        bool result;
        int wordAt, textAt;
    };
    const Case cases[] = {
        {"wordAtFirstByte", 0x1000, 0, true, 0x00, -1},      {"wordEndsAtPayloadEnd", 0x10FC, 0, true, 0xFC, -1},
        {"wordOneBytePastEnd", 0x10FD, 0, true, -1, -1},     {"wordBeforeBlock", 0x0FFF, 0, true, -1, -1},
        {"textEndsAtPayloadEnd", 0, 0x10F0, true, -1, 0xF0}, {"textOneBytePastEnd", 0, 0x10F1, false, -1, -1},
        {"textBeforeBlock", 0, 0x0FFE, false, -1, -1},       {"noOffsets", 0, 0, false, -1, -1},
    };
    for (const Case &c : cases) {
        BirdFile image = generic(c.serial, c.descriptor);
        EXPECT_EQ(image.ReplaceSerialNumber(0x0A0B0C0D), c.result) << c.name;
        Bytes want = pattern(0x100);
        if (c.wordAt >= 0)
            want[c.wordAt] = 0x0D, want[c.wordAt + 1] = 0x0C, want[c.wordAt + 2] = 0x0B, want[c.wordAt + 3] = 0x0A;
        if (c.textAt >= 0)
            for (int i = 0; i < 8; ++i)
                want[c.textAt + 2 * i] = static_cast<uint8_t>("0A0B0C0D"[i]);
        EXPECT_EQ(firmware(image), want) << c.name;
    }
}

TEST_F(Personalise, EveryFirmwareBlockHoldingTheAddressIsPatched) {
    // Both firmware blocks cover 0x2004, so both are patched at payload offset 4, which is data
    // offset 8 after the address.
    BirdFile image = load(
        BirdBuilder().addFirmware(0x2000, pattern(16)).addFirmware(0x2000, pattern(16, 9)).addSerialOffsets(0x2004, 0));
    ASSERT_TRUE(image.ReplaceSerialNumber(0x11223344));
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE))
        EXPECT_EQ(Bytes(block.data + 8, block.data + 12), (Bytes{0x44, 0x33, 0x22, 0x11}));
}

TEST_F(Personalise, WithoutFirmwareBlocksNothingIsDone) {
    BirdFile image =
        load(BirdBuilder::minimalValid().addLoader(0x1000, pattern(0x40)).addSerialOffsets(0x1010, 0x1020));
    // The loader block covers the offsets, yet without a firmware block nothing is written and
    // false is returned.
    EXPECT_FALSE(image.ReplaceSerialNumber(0x1234ABCD));
    EXPECT_EQ(payloadOf(image.FindBlocks(BirdFile::BLOCK_LOADER)[0]), pattern(0x40));
}

TEST_F(BirdFileTest, DecodingUsesTheFingerprintBytesMostSignificantFirst) {
    const uint32_t fingerprint[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    // Zeros encode to the key itself, so this pins the key order and its wrap after 16 bytes.
    Bytes keyTwice{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4};
    // The key is the four fingerprint words taken most significant byte first, which makes 16
    // bytes, repeated; zeros therefore encode to the key itself.
    EXPECT_EQ(BirdBuilder::encodePayload(Bytes(20, 0), fingerprint), keyTwice);

    BirdFile image = load(BirdBuilder::minimalValid().addLoader(0x10, keyTwice).addFirmware(0xABCD0000, keyTwice));
    Bytes infoBefore = payloadOf(image.FindBlocks(BirdFile::BLOCK_INFO)[0]);
    // Only the firmware payload is decoded: its address bytes, the loader block and the
    // information block stay as they were.
    EXPECT_TRUE(image.DecodeFirmwareBlocks(fingerprint));
    BirdBlock fw = image.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
    EXPECT_EQ(payloadOf(fw), Bytes(20, 0));
    EXPECT_EQ(Bytes(fw.data, fw.data + 4), (Bytes{0xAB, 0xCD, 0, 0})); // address untouched
    EXPECT_EQ(payloadOf(image.FindBlocks(BirdFile::BLOCK_LOADER)[0]), keyTwice);
    EXPECT_EQ(payloadOf(image.FindBlocks(BirdFile::BLOCK_INFO)[0]), infoBefore);
}

TEST_F(BirdFileTest, DecodingRestoresWhatWasEncodedForTheSameChip) {
    const uint32_t fingerprint[4] = {0xDEADBEEF, 0x0BADF00D, 0x8BADF00D, 0xFEEDFACE};
    const uint32_t otherChip[4] = {0xDEADBEEF, 0x0BADF00D, 0x8BADF00D, 0xFEEDFACF};
    // The lengths straddle the 16-byte key length, and include zero.
    for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{20}, size_t{4096}}) {
        Bytes plain = pattern(length, static_cast<uint8_t>(length));
        BirdBuilder builder;
        builder.addEncodedFirmware(0x1000, plain, fingerprint).addEncodedFirmware(0x9000, pattern(33), fingerprint);
        BirdFile image = load(builder);
        image.DecodeFirmwareBlocks(fingerprint);
        std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
        EXPECT_EQ(payloadOf(blocks[0]), plain) << length;
        EXPECT_EQ(payloadOf(blocks[1]), pattern(33)) << "each block restarts the chain";

        BirdFile wrongChip = load(builder);
        wrongChip.DecodeFirmwareBlocks(otherChip);
        // The two fingerprints differ only in key byte 15 (0xCE against 0xCF, the last byte of the
        // fourth word taken most significant first). Only payloads of at least 16 bytes are
        // therefore required to decode differently.
        if (length >= 16) {
            EXPECT_NE(payloadOf(wrongChip.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), plain) << length;
        }
    }
}

} // namespace

// The download checks a stored image in pieces; it must judge every image as LoadBuffer does,
// however the bytes are cut and whether or not their total is known in advance.
TEST_F(BirdFileTest, CheckInPiecesJudgesAsLoadBufferDoes) {
    // Filled by a linear congruential generator whose upper bits are kept, so the data hardly
    // compresses.
    Bytes random(600 * 1024); // stored blocks, several check pieces long
    uint32_t x = 12345;
    for (auto &b : random)
        b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    BirdBuilder plain;
    plain.addBlock(3, 0, Bytes(8000 - 13, 0)); // 8000-byte stream of a few dozen compressed bytes
    auto padded = [&](size_t size) {
        Bytes z = plain.compressed();
        // 1000 bytes allow exactly 8000 inflated bytes; 999 fall 8 short.
        z.resize(size, 0xAA); // zlib ignores what follows its stream, so this sets the bound
        BirdBuilder b = plain;
        return b.setCompressed(z).bytes();
    };
    BirdBuilder big = BirdBuilder::minimalValid();
    // Level 1 keeps building this 600 KiB image quick.
    big.addFirmware(0x1000, random).setCompressionLevel(1);
    BirdBuilder bomb = BirdBuilder::minimalValid();
    // 4 << 20 is 4 MiB of zeros.
    bomb.addFirmware(0x1000, Bytes(4 << 20, 0)); // a thousand times its compressed size
    const struct {
        const char *name;
        Bytes bytes;
        bool valid;
    } cases[] = {
        {"minimal", BirdBuilder::minimalValid().bytes(), true},
        {"largerThanAPiece", big.bytes(), true},
        {"exactlyEightTimes", padded(1000), true},
        {"eightBytesOverTheBound", padded(999), false},
        {"bomb", bomb.bytes(), false},
        {"truncatedZlib", BirdBuilder::minimalValid().truncateCompressed(7).bytes(), false},
        {"presetDictionary", BirdBuilder::minimalValid().setCompressed({0x78, 0xBB, 0, 0, 0, 1, 3, 0}).bytes(), false},
        {"headerOnly", Bytes{'b', 'i', 'r', 'd', 1, 1}, false},
        {"noSignatureNeeded", BirdBuilder::minimalValid().setSignature("drib").bytes(), true},
    };
    for (const auto &c : cases) {
        BirdFile whole;
        EXPECT_EQ(whole.LoadBuffer(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
        const std::string path = dir_.file(std::string(c.name) + ".bird");
        writeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
        // CheckFile reads from disk and must agree with LoadBuffer on every case.
        EXPECT_EQ(BirdFile::CheckFile(path.c_str()), c.valid) << c.name;
        // Single bytes test every possible cut; 4093 puts the cuts off any power-of-two boundary.
        for (size_t piece : {size_t{1}, size_t{4093}}) {
            // Images over 100000 bytes skip byte-sized pieces and are checked in 4093-byte pieces
            // only.
            if (piece == 1 && c.bytes.size() > 100000)
                continue;
            BirdStreamCheck check; // total unknown, as when the image passes without a file
            for (size_t at = 0; at < c.bytes.size(); at += piece)
                check.add(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            // The verdict comes only from finish, after all the pieces have been added.
            EXPECT_EQ(check.finish(), c.valid) << c.name << " in pieces of " << piece;
        }
    }
    // A missing file and a directory both fail.
    EXPECT_FALSE(BirdFile::CheckFile(dir_.file("absent").c_str()));
    EXPECT_FALSE(BirdFile::CheckFile(dir_.path().c_str()));
}
