#include "base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimServerModel.h"

namespace {

struct FreeDeleter {
    void operator()(unsigned char *p) const { free(p); }
};

// The decoded bytes, or nothing when base64_decode refused the text.
std::optional<std::string> decode(const std::string &text) {
    size_t length = 12345;
    std::unique_ptr<unsigned char, FreeDeleter> out(base64_decode(text.data(), text.size(), &length));
    if (!out)
        return std::nullopt;
    EXPECT_EQ(out.get()[length], 0) << "the buffer ends in a zero byte";
    return std::string(reinterpret_cast<char *>(out.get()), length);
}

} // namespace

TEST(Base64, DecodesTheStandardVectorsWithAndWithoutPadding) {
    const std::pair<const char *, const char *> vectors[] = {{"", ""},
                                                             {"Zg==", "f"},
                                                             {"Zm8=", "fo"},
                                                             {"Zm9v", "foo"},
                                                             {"Zm9vYg==", "foob"},
                                                             {"Zm9vYmE=", "fooba"},
                                                             {"Zm9vYmFy", "foobar"},
                                                             {"+/+/", "\xfb\xff\xbf"}};
    for (const auto &[text, plain] : vectors)
        EXPECT_EQ(decode(text), std::string(plain)) << text;
}

TEST(Base64, RefusesTextThatIsNotBase64) {
    const char *refused[] = {
        "Zm9vY",      // length not a multiple of 4
        "Zm9v\nYmFy", // a line break inside
        "Zm9v Ymy",   // a blank
        "Zm*v",       // outside the alphabet
        "Zm9-",       // the URL-safe alphabet is not this one
        "Z=9v",       // padding in the middle
        "Zg=a",       // padding before a data character
        "Z===",       // three padding characters
        "Zg==Zm9v",   // padding before the last group
        "Zm9\xc3",    // a byte above 127
    };
    for (const char *text : refused)
        EXPECT_EQ(decode(text), std::nullopt) << text;
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPaddingLength) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (size_t cut = 0; cut < 3; ++cut) {
        std::string bytes = all.substr(cut);
        EXPECT_EQ(decode(sim::Base64Encode(bytes)), bytes) << "length " << bytes.size();
    }
}

namespace {

// The text decoded in pieces cut at the given offsets; nothing when the decoder refuses it.
std::optional<std::string> decodeInPieces(const std::string &text, const std::vector<size_t> &cuts) {
    Base64Decoder decoder;
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : text.size();
        std::string piece(Base64Decoder::MaxDecoded(to - from), '\0');
        size_t written = 0;
        if (!decoder.decode(text.data() + from, to - from, reinterpret_cast<unsigned char *>(piece.data()), &written))
            return std::nullopt;
        out.append(piece, 0, written);
        from = to;
    }
    if (!decoder.finish())
        return std::nullopt;
    return out;
}

} // namespace

// A piece may end at any offset of a group of four, including inside the padding; the result
// is always that of the whole text, and a refused text is refused however it is cut.
TEST(Base64, PiecesCutAtEveryOffsetDecodeAsTheWholeText) {
    std::vector<std::string> texts;
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 6u}) // every padding length, groups before and after the cut
        texts.push_back(sim::Base64Encode(std::string("\x00\xff\x10 AxolonBird", length)));
    // cut short, a line break, bad characters, padding too early, too long or followed by more
    for (const char *refused : {"Zm9vY", "Zm9v\nYmFy", "Zm*vZm9v", "Z=9vZm9v", "Zg=a", "Z===", "Zg==Zm9v", "Zm9vYg==x"})
        texts.push_back(refused);
    for (const std::string &text : texts) {
        const std::optional<std::string> whole = decode(text);
        for (size_t a = 0; a <= text.size(); ++a) {
            EXPECT_EQ(decodeInPieces(text, {a}), whole) << text << " cut at " << a;
            for (size_t b = a; b <= text.size(); ++b)
                EXPECT_EQ(decodeInPieces(text, {a, b}), whole) << text << " cut at " << a << " and " << b;
        }
    }
}

TEST(Base64, ARefusedPieceRefusesEverythingAfterIt) {
    Base64Decoder decoder;
    unsigned char out[8];
    size_t written = 0;
    EXPECT_TRUE(decoder.decode("Zm9v", 4, out, &written));
    EXPECT_EQ(written, 3u);
    EXPECT_FALSE(decoder.decode("Zm*v", 4, out, &written)) << "a bad character in a late piece";
    EXPECT_FALSE(decoder.decode("Zm9v", 4, out, &written));
    EXPECT_FALSE(decoder.finish());
}
