// UTF-8 scanning shared by the quoted-text form and the JSON reader and writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code = kReplacement;
  std::size_t size = 1;  // bytes taken; an invalid byte is taken alone
  bool valid = false;
};

// Decodes the sequence at the start of text (non-empty). Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
Rune Decode(std::string_view text);

void Append(std::string& out, char32_t code);

}  // namespace textform::utf8
