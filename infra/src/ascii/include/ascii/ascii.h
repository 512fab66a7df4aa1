// ASCII helpers for protocol text (header fields, URLs, JSON, proxy
// variables). They look at ASCII letters and digits only, never at the
// locale: a byte outside ASCII is never a letter or digit, is left as it is
// by case changes and compares only as itself.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ascii {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Space or horizontal tab, the blanks around HTTP field values and list items.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The bytes of an HTTP token (field names, methods, list items): letters,
// digits and !#$%&'*+-.^_`|~. A table, since field names are checked byte by
// byte on every answer.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    table[b] = IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  }
  return table;
}();
constexpr bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Whether s is a non-empty run of decimal digits.
constexpr bool IsDigits(std::string_view s) {
  for (const char c : s) {
    if (!IsDigit(c)) return false;
  }
  return !s.empty();
}

// The value of a hexadecimal digit in either case; -1 for any other byte.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// s with its ASCII letters in lower case.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Whether a and b are equal with ASCII letters compared case-insensitively.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// s without leading and trailing blanks (spaces and tabs).
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls visit(item) for every item of a comma-separated list, in order, with
// the blanks around it trimmed. Empty items are visited too: "" has one,
// "a,,b" has three.
template <class Visit>
constexpr void ForEachListItem(std::string_view list, Visit&& visit) {
  while (true) {
    const std::size_t comma = list.find(',');
    visit(TrimBlanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Whether any item of the comma-separated list equals token, ASCII case ignored.
constexpr bool ListHasToken(std::string_view list, std::string_view token) {
  bool found = false;
  ForEachListItem(list, [&](std::string_view item) { found = found || EqualFold(item, token); });
  return found;
}

}  // namespace ascii
