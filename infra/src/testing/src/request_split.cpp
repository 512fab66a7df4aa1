/*
 * Splits complete HTTP/1 requests off the front of a receive buffer, using the blank line and
 * Content-Length.
 */
#include "testing/request_split.h"

#include <cstdlib>

#include "ascii/ascii.h"

namespace lumotest {

// 17 is the length of "\r\ncontent-length:"; strtoull skips the spaces after the colon. No such
// header gives 0, and a match requires a line before it.
std::size_t ContentLength(const std::string& head) {
  const std::string lower = ascii::Lower(head);
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Returns nothing until the head and the whole body are buffered. Example: a 40-byte head with
// Content-Length 5 needs 45 bytes; with 43 it waits. A taken request is erased from buffer.
std::optional<SplitRequest> TakeRequest(std::string& buffer) {
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::size_t head_size = end + 4;
  const std::size_t length = ContentLength(buffer.substr(0, end + 2));
  if (buffer.size() - head_size < length) return std::nullopt;
  SplitRequest request{buffer.substr(0, head_size), buffer.substr(head_size, length)};
  buffer.erase(0, head_size + length);
  return request;
}

}  // namespace lumotest
