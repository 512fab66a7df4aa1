#include "http/header.h"

#include <algorithm>

namespace http {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!ascii::IsTokenChar(c)) return std::string(name);
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return out;
}

bool IsHeaderName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, ascii::IsTokenChar);
}

std::string_view HeaderValue(const Header& header, std::string_view name) {
  auto it = header.find(name);
  if (it == header.end() || it->second.empty()) return {};
  return it->second.front();
}

bool HeaderValuesContainToken(const std::vector<std::string>& values, std::string_view token) {
  return std::ranges::any_of(
      values, [&](std::string_view value) { return ascii::ListHasToken(value, token); });
}

}  // namespace http
