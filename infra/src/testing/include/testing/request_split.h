// Taking HTTP/1.x requests off the front of the bytes a loopback test server
// has read: the head through its blank line, then as many body bytes as its
// Content-Length announces. Every test server and the benchmark host split
// requests this one way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumotest {

struct SplitRequest {
  std::string head;  // request line and header block, up to and including the blank line
  std::string body;  // as many bytes as Content-Length announced
};

// The Content-Length a head announces (field name in any case); 0 when none.
std::size_t ContentLength(const std::string& head);

// The first complete request in buffer, taken off it; nothing (and buffer
// untouched) while its head or body has not all arrived.
std::optional<SplitRequest> TakeRequest(std::string& buffer);

}  // namespace lumotest
