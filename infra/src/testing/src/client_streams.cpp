/*
 * Test helpers that drain an HTTP body stream into a string and push bytes through a connection to
 * collect what comes back.
 */
#include "testing/client_streams.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace lumotest {

std::string ReadAll(http::BodyStream& body, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    auto n = body.Read(buffer);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      return out;
    }
    // A zero-length read ends the body; a read error records a test failure but still returns what
    // was gathered so far.
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

std::string EchoThrough(http::Connection& conn, const std::string& bytes,
                        std::chrono::milliseconds limit) {
  if (!conn.Write(bytes)) return "write failed";
  std::string got;
  std::array<char, 256> buffer;
  while (got.size() < bytes.size() && conn.WaitReadable(limit)) {
    auto n = conn.Read(buffer);
    if (!n || *n == 0) break;
    got.append(buffer.data(), *n);
  }
  return got;
}

}  // namespace lumotest
