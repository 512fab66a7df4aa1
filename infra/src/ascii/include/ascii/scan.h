// Looking through protocol text sixteen bytes at a time, for the scans that
// run over every request and answer (field values, JSON strings, paths). The
// vector unit compares all sixteen bytes at once; GCC and Clang lower these
// vector types to SSE2 on x86-64 and to NEON on arm64.
//
// A byte class the scans stop at is written once, here, in both forms side by
// side: Byte(c) for one byte (looked up in a table built from it) and
// Block(b) for sixteen (a lane of -1 where a byte stops the scan, 0
// elsewhere). scan_test checks that the two agree for every byte in every lane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ascii {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Whether stops marks no byte of the sixteen at text.
template <class Stops>
bool BlockPasses(const char* text, Stops stops) {
  Bytes16 block;
  std::memcpy(&block, text, sizeof block);
  const auto marked = stops(block);
  std::uint64_t halves[2];
  static_assert(sizeof marked == sizeof halves);
  std::memcpy(halves, &marked, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// How many bytes at the start of text are known to pass: blocks of sixteen
// in which stops(block) marks no byte. stops takes a Bytes16 and returns a
// lane mask (a lane of -1 where a byte must stop the scan, 0 elsewhere). The
// last block may overlap the one before, so a text of sixteen bytes or more
// that passes is passed whole; the bytes after are for the caller to look at
// one by one.
template <class Stops>
std::size_t PassingBlocks(std::string_view text, Stops stops) {
  constexpr std::size_t kBlock = sizeof(Bytes16);
  if (text.size() < kBlock) return 0;
  std::size_t at = 0;
  for (; at + kBlock <= text.size(); at += kBlock) {
    if (!BlockPasses(text.data() + at, stops)) return at;
  }
  if (at < text.size() && BlockPasses(text.data() + text.size() - kBlock, stops)) {
    return text.size();
  }
  return at;
}

// The bytes a JSON string writes other than as they are: control bytes,
// bytes outside ASCII (checked as UTF-8), the quote and the reverse solidus,
// and < > & (escaped so the text can sit inside HTML).
struct JsonStringStops {
  static constexpr bool Byte(unsigned char c) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  static auto Block(Bytes16 b) {
    return (b < 0x20) | (b >= 0x80) | (b == '"') | (b == '\\') | (b == '<') | (b == '>') |
           (b == '&');
  }
};

// The bytes a field value written raw may not hold, as they could end its
// line or hide in it: control bytes other than the tab, and DEL.
struct FieldValueStops {
  static constexpr bool Byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
  static auto Block(Bytes16 b) { return ((b < 0x20) & (b != '\t')) | (b == 0x7f); }
};

// The bytes a URL path escapes: all but letters, digits and -._~$&+,/:;=@.
struct PathStops {
  static constexpr bool Byte(unsigned char c) {
    const bool kept = (c >= '+' && c <= ';') || (c >= '@' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '$' || c == '&' || c == '=' || c == '_' || c == '~';
    return !kept;
  }
  static auto Block(Bytes16 b) {
    const auto kept = ((b >= '+') & (b <= ';')) | ((b >= '@') & (b <= 'Z')) |
                      ((b >= 'a') & (b <= 'z')) | (b == '$') | (b == '&') | (b == '=') |
                      (b == '_') | (b == '~');
    return ~kept;
  }
};

// Rule::Byte for every byte, worked out at compile time.
template <class Rule>
inline constexpr auto kStops = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = Rule::Byte(static_cast<unsigned char>(c));
  return table;
}();

// How many bytes at the start of text pass Rule: sixteen at a time while
// they can, then one by one up to the first byte Rule stops at.
template <class Rule>
std::size_t PassingRun(std::string_view text) {
  std::size_t at = PassingBlocks(text, [](Bytes16 block) { return Rule::Block(block); });
  while (at < text.size() && !kStops<Rule>[static_cast<unsigned char>(text[at])]) ++at;
  return at;
}

}  // namespace ascii
