// The quoted-text form of outside input in causes. Whatever the text, its
// quoted form is one line of printable UTF-8 between double quotes, and
// reading its escapes back gives the text byte for byte, so two texts that
// differ never quote the same.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "textform/quote.h"

namespace {

// Folds each digit into the value in base 16, so "4A" gives 4*16+10 = 74; any byte that is not a
// hex digit gives nullopt. Callers pass at most 8 digits, which fit in 32 bits.
std::optional<std::uint32_t> HexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Encodes a code point in 1 to 4 bytes, chosen by its range; 0xE9, for example, becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code) {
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

// The text a quoted form stands for, or nullopt when it is not one.
std::optional<std::string> Unquote(std::string_view quoted) {
  // A lone '"' has size 1, so it is not a quoted form.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size();) {
    // An unescaped quote inside would end the text early.
    if (quoted[i] == '"') return std::nullopt;
    if (quoted[i] != '\\') {
      out += quoted[i++];
      continue;
    }
    // A backslash as the last byte has no escape letter after it.
    if (i + 1 >= quoted.size()) return std::nullopt;
    const char e = quoted[i + 1];
    i += 2;
    // The two strings are parallel: the escape letter's position in kSimple picks the byte in
    // kMeans, so 'n' at index 5 gives '\n'.
    constexpr std::string_view kSimple = "\"\\abfnrtv";
    constexpr std::string_view kMeans = "\"\\\a\b\f\n\r\t\v";
    if (const std::size_t at = kSimple.find(e); at != std::string_view::npos) {
      out += kMeans[at];
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > quoted.size()) return std::nullopt;
    const auto value = HexValue(quoted.substr(i, digits));
    if (!value || (e != 'x' && *value > 0x10FFFF)) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(*value);
    } else {
      AppendUtf8(out, *value);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  const std::string quoted = textform::Quote(text);
  const std::string shown = fuzz::Show(text) + " quoted " + fuzz::Show(quoted);

  // ReadScalar below walks the quoted form one scalar at a time, which relies on it being UTF-8.
  if (!fuzz::IsUtf8(quoted)) fuzz::Fail("the quoted form is UTF-8", shown);
  for (std::string_view rest = quoted; !rest.empty();) {
    const fuzz::Scalar s = fuzz::ReadScalar(rest);
    // Rejects C0 controls, DEL, C1 controls and the line and paragraph separators, since each of
    // these would break the one-line form.
    if (s.code < 0x20 || s.code == 0x7f || (s.code >= 0x80 && s.code <= 0x9f) || s.code == 0x2028 ||
        s.code == 0x2029) {
      fuzz::Fail("the quoted form is one line without control characters", shown);
    }
    rest.remove_prefix(s.length);
  }
  // Since the read-back must match byte for byte, two different texts can never quote the same.
  const auto back = Unquote(quoted);
  if (!back || *back != text) {
    fuzz::Fail("the quoted form reads back as the text",
               shown + (back ? " read " + fuzz::Show(*back) : std::string(" does not read")));
  }
  return 0;
}
