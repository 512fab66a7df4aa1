#include "textform/quote.h"

#include <cstdint>
#include <optional>

namespace textform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One well-formed UTF-8 sequence at the start of s: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::optional<Decoded> DecodeUtf8(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(i);
    // Only the second byte has a narrowed range; the rest are plain continuations.
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return Decoded{cp, length};
}

// Code points above U+007F that show nothing, or not what they are: controls,
// format characters, separators other than the ASCII blank, private use,
// noncharacters and the larger unassigned ranges. Not a full Unicode table;
// what is left printable here is at worst a visible glyph.
bool IsPrintable(char32_t cp) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0x2FA20, 0x2FFFF}, {0x323B0, 0xE00FF},
      {0xE01F0, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const Range& r : kHidden) {
    if (cp < r.first) return true;
    if (cp <= r.last) return false;
  }
  return true;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    AppendHex(out, c, 2);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendAscii(out, c);
      ++i;
      continue;
    }
    const std::optional<Decoded> decoded = DecodeUtf8(text.substr(i));
    if (!decoded) {
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrintable(decoded->code_point)) {
      out.append(text.substr(i, decoded->length));
    } else if (decoded->code_point <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, decoded->code_point, 4);
    } else {
      out += "\\U";
      AppendHex(out, decoded->code_point, 8);
    }
    i += decoded->length;
  }
  out += '"';
  return out;
}

std::string QuoteList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace textform
