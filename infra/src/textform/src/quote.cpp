/*
 * Builds the one-line quoted form in one pass over the input. ASCII bytes go through AppendAscii,
 * and other bytes are decoded as UTF-8. Invalid sequences become \xhh one byte at a time, and
 * valid code points are copied or escaped depending on IsPrintable. QuoteList joins the quoted
 * items inside brackets.
 */
#include "textform/quote.h"

#include <cstdint>

#include "textform/utf8.h"

namespace textform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
  // For example, 0x1FFFE and 0x10FFFF both end in FFFE or FFFF, so they are hidden before the
  // table is searched.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  // kHidden is sorted and its ranges do not overlap, so the first range starting above cp shows cp
  // lies in a gap, and the loop ends early.
  for (const Range& r : kHidden) {
    if (cp < r.first) return true;
    if (cp <= r.last) return false;
  }
  return true;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  // Writes exactly digits hex digits, most significant first. For example, value 0x1B with digits
  // 2 gives 1b.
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
  // Other bytes below 0x20, and 0x7F, use the \xhh form; for example, 0x1B becomes \x1b.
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
    // Bytes below 0x80 are always complete ASCII characters, so Decode is needed only from 0x80
    // up.
    if (c < 0x80) {
      AppendAscii(out, c);
      ++i;
      continue;
    }
    const utf8::Rune decoded = utf8::Decode(text.substr(i));
    // An invalid sequence escapes only its first byte and resumes at the next one, so a valid
    // character that follows is still recognised.
    if (!decoded.valid) {
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrintable(decoded.code)) {
      // Printable characters are copied as their original bytes, which Decode has already accepted
      // as valid UTF-8.
      out.append(text.substr(i, decoded.size));
    } else if (decoded.code <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, decoded.code, 4);
    } else {
      out += "\\U";
      AppendHex(out, decoded.code, 8);
    }
    i += decoded.size;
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
