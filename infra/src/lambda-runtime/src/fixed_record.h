// Text and error records written into a buffer given once, for a signal
// handler: no heap, no locks. FixedRecord writes a record byte for byte as
// WriteErrorRecord does (keys in the same order, strings escaped as the JSON
// writer escapes them); a frame that does not fit is dropped whole and the
// record stays valid JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lambda {

// Appends within a limit; what would pass it is cut off, and full() says so.
class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) : data_(buffer.data()), limit_(buffer.size()) {}

  void Append(std::string_view text);
  void Append(char c) { Append(std::string_view(&c, 1)); }
  void AppendDecimal(std::int64_t value);
  void AppendHex(std::uint64_t value);  // "0x1f"
  // A JSON string, quotes included, escaped as json::AppendString escapes it.
  void AppendJsonString(std::string_view text);

  std::string_view View() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool full() const { return full_; }
  // Back to an earlier size; the text is no longer full.
  void Truncate(std::size_t size);
  // Where appends stop, at most the buffer's size.
  void SetLimit(std::size_t limit) { limit_ = limit; }

 private:
  char* data_;
  std::size_t limit_;
  std::size_t size_ = 0;
  bool full_ = false;
};

class FixedRecord {
 public:
  FixedRecord(std::span<char> buffer, std::string_view message, std::string_view type);

  // False when the frame did not fit, and it was left out.
  bool AddFrame(std::string_view path, std::int32_t line, std::string_view label);
  std::size_t frames() const { return frames_; }
  // The whole record.
  std::string_view Finish(bool should_exit);

 private:
  std::size_t capacity_;
  FixedText text_;
  std::size_t frames_ = 0;
};

}  // namespace lambda
