// Header fields as the client keeps them: canonical names mapped to their values
// in the order received. std::map orders names bytewise, as the text form needs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ascii/ascii.h"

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

}  // namespace http
