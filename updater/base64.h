#pragma once
#include <cstddef>

// Decodes standard Base64 (A-Z a-z 0-9 + /, "=" padding). Returns a malloc'd buffer of
// *out_length bytes plus one zero byte, which the caller releases with free(); null when
// the length is not a multiple of 4, a character lies outside the alphabet, padding
// appears anywhere but in the last two places, or memory runs out.
unsigned char *base64_decode(const char *text, size_t length, size_t *out_length);

// The same decoding for a text that arrives in pieces split anywhere, so that a large text
// never has to be held whole: a group of four split between pieces is carried over, and the
// text is judged by the rules of base64_decode once finish() is asked.
class Base64Decoder {
  public:
    // The most bytes decode() writes for a piece of length characters.
    static size_t MaxDecoded(size_t length) { return (length + 3) / 4 * 3; }

    // Decodes the next piece into out (room for MaxDecoded(length) bytes) and stores the
    // number of bytes written. False once the text cannot be Base64, whatever follows; the
    // decoder then refuses every later piece.
    bool decode(const char *text, size_t length, unsigned char *out, size_t *written);
    // Whether everything so far is a whole Base64 text: nothing refused, no partial group.
    bool finish() const { return !failed_ && carried_ == 0; }

  private:
    bool group(const unsigned char *in, unsigned char *&out);
    bool refuse() {
        failed_ = true;
        return false;
    }

    unsigned char carry_[4] = {};
    size_t carried_ = 0;
    bool padded_ = false; // a group with padding was the last one the text may have
    bool failed_ = false;
};
