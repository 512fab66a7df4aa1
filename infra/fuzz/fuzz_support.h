// What the fuzz targets share: the failed-property report that the engine
// records as a finding, ways of cutting one input into parts, and a UTF-8
// reference of their own, written apart from the code under test so that the
// two can disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// text with bytes outside printable ASCII as \xhh, at most 400 bytes of it.
inline std::string Show(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::size_t kShown = 400;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
  if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Reports a broken property and aborts, which makes the input a finding.
[[noreturn]] inline void Fail(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s\n%.*s\n", static_cast<int>(property.size()),
               property.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Expect(bool holds, std::string_view property) {
  if (!holds) Fail(property);
}

// The parts of text between separators; n separators give n + 1 parts.
inline std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The index-th part, or empty when there are fewer.
inline std::string_view Part(const std::vector<std::string_view>& parts, std::size_t index) {
  return index < parts.size() ? parts[index] : std::string_view();
}

// A small deterministic generator, so that piece sizes and choices follow
// from the input alone and a finding replays exactly.
class Choices {
 public:
  explicit Choices(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // A number in [0, bound), bound > 0.
  std::size_t Below(std::size_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::size_t>(state_ % bound);
  }

 private:
  std::uint64_t state_;
};

// The code point of the well-formed UTF-8 sequence at the start of text and
// its length, or length 0 when there is none (Unicode, table 3-7).
struct Scalar {
  char32_t code = 0;
  std::size_t length = 0;
};
inline Scalar ReadScalar(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return {};
    code = (code << 6) | (c & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

inline bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const Scalar s = ReadScalar(text);
    if (s.length == 0) return false;
    text.remove_prefix(s.length);
  }
  return true;
}

// text with every byte that does not begin a well-formed sequence replaced by
// U+FFFD, one replacement per byte.
inline std::string WithReplacements(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Scalar s = ReadScalar(text);
    if (s.length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out += text.substr(0, s.length);
      text.remove_prefix(s.length);
    }
  }
  return out;
}

}  // namespace fuzz
