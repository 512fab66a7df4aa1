// Header fields as the client keeps them: canonical names mapped to their values
// in the order received. std::map orders names bytewise, as the text form needs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Header = std::map<std::string, std::vector<std::string>, std::less<>>;

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether name is a non-empty run of token characters, as a field name must be.
bool IsHeaderName(std::string_view name);

// The first value of name (canonical), or empty.
std::string_view HeaderValue(const Header& header, std::string_view name);

// Whether any comma-separated element of the values equals token, ignoring
// ASCII case and surrounding blanks.
bool HeaderValuesContainToken(const std::vector<std::string>& values, std::string_view token);

// Whether a and b are equal with ASCII letters compared case-insensitively.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// s without leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view s);

}  // namespace http
