/*
 * Decodes standard Base64 through a 256-entry table that maps each alphabet character to its 6-bit
 * value and every other byte to 0xFF. group turns four characters into up to three bytes. decode
 * feeds it whole groups and carries an unfinished group between pieces. base64_decode runs one
 * decoder over a whole text. Once anything is refused, failed_ stays set.
 */
#include "base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

// Both top bits are set, which group's 0xC0 test depends on.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> _make_table() {
    std::array<uint8_t, 256> table{};
    for (auto &entry : table)
        entry = kInvalid;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 'A' maps to 0, 'a' to 26, '0' to 52, '+' to 62 and '/' to 63.
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = _make_table();

} // namespace

// One group of four. Padding ("=" in the last one or two places) ends the text, so no
// group may follow a padded one.
bool Base64Decoder::group(const unsigned char *in, unsigned char *&out) {
    if (padded_)
        return false;
    uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    // Valid values fit in 6 bits, so one OR over the group catches any invalid character.
    if (((a | b | c | d) & 0xC0) == 0) {
        // "TWFu" gives 19, 22, 5, 46, so bits is 0x4D616E and the bytes are 'M', 'a', 'n'.
        uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        *out++ = static_cast<unsigned char>(bits >> 16);
        *out++ = static_cast<unsigned char>(bits >> 8);
        *out++ = static_cast<unsigned char>(bits);
        return true;
    }
    // '=' is not in the table, so a padded group reaches this point; padding is only accepted when
    // the fourth character is '='.
    if (in[3] != '=')
        return false;
    // "TQ==" yields one byte ('M'); a group with a single '=' yields two.
    const bool two = in[2] == '=';
    if (((a | b | (two ? 0 : c)) & 0xC0) != 0)
        return false;
    uint32_t bits = (a << 18) | (b << 12) | ((two ? 0 : c) << 6);
    *out++ = static_cast<unsigned char>(bits >> 16);
    if (!two)
        *out++ = static_cast<unsigned char>(bits >> 8);
    padded_ = true;
    return true;
}

bool Base64Decoder::decode(const char *text, size_t length, unsigned char *out, size_t *written) {
    *written = 0;
    if (failed_ || (length > 0 && text == nullptr))
        return refuse();
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = in + length;
    unsigned char *o = out;
    // A group split across pieces is finished first: after "TWF", a piece starting with "u"
    // completes "TWFu".
    while (carried_ > 0 && in < end) {
        carry_[carried_++] = *in++;
        if (carried_ == 4) {
            carried_ = 0;
            if (!group(carry_, o))
                return refuse();
        }
    }
    for (; end - in >= 4; in += 4)
        if (!group(in, o))
            return refuse();
    // Leftover characters after a padded group mean text follows the padding.
    if (in < end && padded_)
        return refuse();
    // At most three characters remain here, kept for the next piece.
    while (in < end)
        carry_[carried_++] = *in++;
    *written = static_cast<size_t>(o - out);
    return true;
}

unsigned char *base64_decode(const char *text, size_t length, size_t *out_length) {
    if (text == nullptr || out_length == nullptr || length % 4 != 0)
        return nullptr;
    // One extra byte holds the terminating zero written after the decoded bytes.
    auto *out = static_cast<unsigned char *>(malloc(Base64Decoder::MaxDecoded(length) + 1));
    if (out == nullptr)
        return nullptr;
    Base64Decoder decoder;
    size_t decoded = 0;
    if (!decoder.decode(text, length, out, &decoded) || !decoder.finish()) {
        free(out);
        return nullptr;
    }
    out[decoded] = 0;
    *out_length = decoded;
    return out;
}
