/*
 * Builds JSON text in a caller's buffer without allocating. FixedText copies up to a movable limit
 * and sets a full flag once anything is cut. FixedRecord keeps the limit short of the buffer's end
 * by the longest closing text, so Finish can always close the record. AddFrame rolls a frame back
 * to its starting size when the frame did not fit.
 */
#include "fixed_record.h"

#include <algorithm>
#include <cstring>

#include "textform/utf8.h"

namespace lambda {
namespace {

// What Finish may still have to write: the list's end and the end flag.
constexpr std::string_view kLongestEnd = "],\"shouldExit\":true}";

}  // namespace

void FixedText::Append(std::string_view text) {
  // A limit already at or below the size leaves no room, rather than wrapping around.
  const std::size_t room = limit_ > size_ ? limit_ - size_ : 0;
  const std::size_t n = std::min(room, text.size());
  std::memcpy(data_ + size_, text.data(), n);
  size_ += n;
  // A partly copied text still sets full, so callers learn the output was cut.
  if (n < text.size()) full_ = true;
}

void FixedText::AppendDecimal(std::int64_t value) {
  char digits[24];
  std::size_t at = sizeof digits;
  // Counted in the negative range, which holds the most negative value too.
  const bool negative = value < 0;
  // Digits are produced from a non-positive value so INT64_MIN needs no negation; for -7, rest is
  // -7 and '0' - (-7 % 10) gives '7'.
  std::int64_t rest = negative ? value : -value;
  do {
    digits[--at] = static_cast<char>('0' - rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) digits[--at] = '-';
  Append(std::string_view(digits + at, sizeof digits - at));
}

void FixedText::AppendHex(std::uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[2 + 16];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  // The prefix is always written, so 0 gives "0x0" and 31 gives "0x1f".
  digits[--at] = 'x';
  digits[--at] = '0';
  Append(std::string_view(digits + at, sizeof digits - at));
}

void FixedText::AppendJsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  Append('"');
  std::size_t i = 0;
  // Escaping stops as soon as an append was cut, since nothing more can fit.
  while (i < text.size() && !full_) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const textform::utf8::Rune rune = textform::utf8::Decode(text.substr(i));
      if (!rune.valid) {
        Append("\\ufffd");
      } else if (rune.code == 0x2028 || rune.code == 0x2029) {
        Append(rune.code == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        Append(text.substr(i, rune.size));
      }
      i += rune.size;
      continue;
    }
    switch (c) {
      case '"':
        Append("\\\"");
        break;
      case '\\':
        Append("\\\\");
        break;
      case '\n':
        Append("\\n");
        break;
      case '\r':
        Append("\\r");
        break;
      case '\t':
        Append("\\t");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          Append(std::string_view(escaped, sizeof escaped));
        } else {
          Append(static_cast<char>(c));
        }
    }
    ++i;
  }
  Append('"');
}

void FixedText::Truncate(std::size_t size) {
  size_ = std::min(size, size_);
  full_ = false;
}

FixedRecord::FixedRecord(std::span<char> buffer, std::string_view message, std::string_view type)
    : capacity_(buffer.size()), text_(buffer) {
  // Reserving kLongestEnd's length up front keeps room for Finish's closing bytes; a buffer no
  // larger than that leaves a limit of 0.
  text_.SetLimit(capacity_ > kLongestEnd.size() ? capacity_ - kLongestEnd.size() : 0);
  text_.Append("{\"errorMessage\":");
  text_.AppendJsonString(message);
  text_.Append(",\"errorType\":");
  text_.AppendJsonString(type);
}

bool FixedRecord::AddFrame(std::string_view path, std::int32_t line, std::string_view label) {
  // The size before the frame, so a frame that does not fit, including the list opener or its
  // comma, can be removed entirely.
  const std::size_t mark = text_.size();
  text_.Append(frames_ == 0 ? ",\"stackTrace\":[" : ",");
  text_.Append("{\"path\":");
  text_.AppendJsonString(path);
  text_.Append(",\"line\":");
  text_.AppendDecimal(line);
  text_.Append(",\"label\":");
  text_.AppendJsonString(label);
  text_.Append('}');
  if (text_.full()) {
    // Truncate also clears full, and frames_ is left unchanged, so the next frame that fits still
    // opens the list when it is the first.
    text_.Truncate(mark);
    return false;
  }
  ++frames_;
  return true;
}

std::string_view FixedRecord::Finish(bool should_exit) {
  // Lifting the limit to the whole buffer releases the reserved room for the closing bytes.
  text_.SetLimit(capacity_);
  if (frames_ > 0) text_.Append(']');
  if (should_exit) text_.Append(",\"shouldExit\":true");
  text_.Append('}');
  return text_.View();
}

}  // namespace lambda
