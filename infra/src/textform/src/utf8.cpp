/*
 * Decodes and encodes single UTF-8 sequences. Decode checks the lead byte's class and a narrowed
 * range for the second byte, then adds six bits per continuation byte. Append writes one to four
 * bytes depending on the code point's range.
 */
#include "textform/utf8.h"

namespace textform::utf8 {

Rune Decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  char32_t code = 0;
  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF, so the rest only needs to be continuation bytes.
  unsigned char low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 are not accepted as lead bytes, since they could only start overlong two-byte
  // forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    code = b0 & 0x0F;
    // After E0 the next byte must be A0..BF, which rules out overlong forms; after ED it must be
    // 80..9F, which rules out surrogates.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    code = b0 & 0x07;
    // After F0 the next byte must be 90..BF, which rules out overlong forms; after F4 it must be
    // 80..8F, which keeps the result at or below U+10FFFF.
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    // A continuation byte, or F5..FF, as the lead byte gives the default invalid Rune of size 1.
    return {};
  }
  // A truncated sequence is invalid and also reports size 1.
  if (text.size() < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char b = byte(i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {};
    // For example, E2 82 AC: code starts at 2, then (2<<6)|0x02 gives 0x82, then (0x82<<6)|0x2C
    // gives 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, size, true};
}

// Each continuation byte carries six bits. For example, U+00E9 is below 0x800, giving 0xC0|3 = C3
// and then 0x80|0x29 = A9.
void Append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace textform::utf8
