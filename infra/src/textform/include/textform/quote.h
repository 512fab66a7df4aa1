// The quoted-text form used when a cause names a piece of outside input: the
// text between double quotes, with every byte that could hide, break a line
// or confuse a terminal written as an escape. The result is always one line
// of printable text and shows invalid UTF-8 byte by byte, so two inputs that
// differ always quote differently.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace textform {

// `"` + text + `"`: printable ASCII and printable UTF-8 copied; `"` and `\`
// preceded by `\`; \a \b \f \n \r \t \v; other control bytes and invalid UTF-8
// bytes as \xhh; non-printable code points as \uhhhh or \Uhhhhhhhh.
std::string Quote(std::string_view text);

// `["a" "b"]`: each item quoted, separated by one blank, in brackets.
std::string QuoteList(std::span<const std::string> items);

}  // namespace textform
