// The JSON reader and writer. A document that reads writes out to a text that
// reads to the same value and writes out the same again; every string read,
// keys included, is valid UTF-8; the written text has no <, > or &; a failure
// is a syntax error with a message. The input's bytes, less quotes, reverse
// solidi and control bytes, read as one string literal give those bytes with
// each byte that is not UTF-8 replaced by U+FFFD; the same text written with
// escapes of every kind (\uXXXX, surrogate pairs, the short ones) reads back
// the same, and each lone surrogate escape among them reads as U+FFFD.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "json/json.h"

namespace {

// Whether every string in value is valid UTF-8; walks without recursion.
bool StringsAreUtf8(const json::Value& value) {
  std::vector<const json::Value*> pending = {&value};
  while (!pending.empty()) {
    const json::Value* next = pending.back();
    pending.pop_back();
    if (const std::string* text = next->AsString(); text && !fuzz::IsUtf8(*text)) return false;
    if (const json::Array* array = next->AsArray()) {
      for (const json::Value& item : *array) pending.push_back(&item);
    }
    if (const json::Object* object = next->AsObject()) {
      for (const auto& [key, member] : *object) {
        if (!fuzz::IsUtf8(key)) return false;
        pending.push_back(&member);
      }
    }
  }
  return true;
}

void CheckStringLiteral(std::string_view input) {
  std::string inner;
  for (const char c : input) {
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) inner += c;
  }
  const auto value = json::Parse("\"" + inner + "\"");
  const std::string* text = value ? value->AsString() : nullptr;
  if (text == nullptr || *text != fuzz::WithReplacements(inner)) {
    fuzz::Fail("a string literal reads as its bytes, invalid UTF-8 as U+FFFD",
               fuzz::Show(inner) + " read as " + (text ? fuzz::Show(*text) : "no string"));
  }
}

void AppendEscape(std::string& out, std::uint32_t unit, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += (upper ? kUpper : kLower)[(unit >> shift) & 15];
}

// The input's text (invalid bytes already U+FFFD) as a literal whose
// characters are written raw or escaped as the choices say, with lone
// surrogate escapes put in between; it must read back as the text with
// U+FFFD for each lone surrogate.
void CheckEscapes(std::string_view input) {
  const std::string text = fuzz::WithReplacements(input);
  fuzz::Choices choices(input.size() + (input.empty() ? 0 : static_cast<unsigned char>(input[0])));
  std::string literal = "\"";
  std::string want;
  for (std::string_view rest = text; !rest.empty();) {
    const fuzz::Scalar s = fuzz::ReadScalar(rest);
    const std::string_view raw = rest.substr(0, s.length);
    rest.remove_prefix(s.length);
    switch (choices.Below(8)) {
      case 0:
        AppendEscape(literal, 0xDC00 + static_cast<std::uint32_t>(choices.Below(0x400)), false);
        want += "\xEF\xBF\xBD";
        break;
      case 1:  // a high surrogate followed by an escape that is no low one
        AppendEscape(literal, 0xD800 + static_cast<std::uint32_t>(choices.Below(0x400)), true);
        AppendEscape(literal, 'A', false);
        want +=
            "\xEF\xBF\xBD"
            "A";
        break;
      default:
        break;
    }
    want += raw;
    constexpr std::string_view kShort = "\"\\/\b\f\n\r\t";
    constexpr std::string_view kLetters = "\"\\/bfnrt";
    const std::size_t short_form = kShort.find(static_cast<char>(s.code));
    const bool must_escape = s.code < 0x20 || s.code == '"' || s.code == '\\';
    const std::size_t form = choices.Below(3);
    if (s.code < 0x80 && short_form != std::string_view::npos && form == 0) {
      literal += '\\';
      literal += kLetters[short_form];
    } else if ((must_escape || form == 1) && s.code <= 0xFFFF) {
      AppendEscape(literal, s.code, choices.Below(2) != 0);
    } else if (form == 1) {  // above U+FFFF: a surrogate pair
      const std::uint32_t v = s.code - 0x10000;
      AppendEscape(literal, 0xD800 + (v >> 10), choices.Below(2) != 0);
      AppendEscape(literal, 0xDC00 + (v & 0x3FF), choices.Below(2) != 0);
    } else {
      literal += raw;
    }
  }
  if (choices.Below(4) == 0) {
    AppendEscape(literal, 0xD800, false);
    want += "\xEF\xBF\xBD";
  }
  literal += '"';
  const auto value = json::Parse(literal);
  const std::string* read = value ? value->AsString() : nullptr;
  if (read == nullptr || *read != want) {
    fuzz::Fail("escapes read back as the characters they stand for, lone surrogates as U+FFFD",
               fuzz::Show(literal) + " read as " + (read ? fuzz::Show(*read) : "no string") +
                   "\nwant " + fuzz::Show(want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Bytes(data, size);
  CheckStringLiteral(input);
  CheckEscapes(input);

  const auto value = json::Parse(input);
  if (!value) {
    if (value.error().kind != "SyntaxError" || value.error().message.empty()) {
      fuzz::Fail("a document that does not read is a syntax error with a message",
                 fuzz::Show(input) + ": " + value.error().kind + " " + value.error().message);
    }
    return 0;
  }
  if (!StringsAreUtf8(*value)) fuzz::Fail("every string read is valid UTF-8", fuzz::Show(input));

  const std::string written = json::Write(*value);
  if (written.find_first_of("<>&") != std::string::npos || !fuzz::IsUtf8(written)) {
    fuzz::Fail("the written text is UTF-8 without <, > or &", fuzz::Show(written));
  }
  const auto again = json::Parse(written);
  if (!again) {
    fuzz::Fail("a written document reads",
               fuzz::Show(input) + " wrote " + fuzz::Show(written) + ": " + again.error().message);
  }
  if (!(*again == *value)) {
    fuzz::Fail("a written document reads to the same value",
               fuzz::Show(input) + " wrote " + fuzz::Show(written));
  }
  if (json::Write(*again) != written) {
    fuzz::Fail("writing is stable",
               fuzz::Show(written) + " then " + fuzz::Show(json::Write(*again)));
  }
  return 0;
}
