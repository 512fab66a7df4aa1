// The tests' scripted peer, sending in pieces of 1 to 8 bytes that the input
// chooses; a read given no room for a byte is a finding.
#pragma once

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "testing/scripted_connection.h"

namespace fuzz {

class ScriptedConnection : public lumotest::ScriptedConnection {
 public:
  ScriptedConnection(std::string_view peer, std::uint64_t seed)
      : lumotest::ScriptedConnection(std::string(peer), [this] { return 1 + pieces_.Below(8); }),
        pieces_(seed) {}

  std::expected<std::size_t, http::Error> Read(std::span<char> out) override {
    if (out.empty()) Fail("Read is given room for at least one byte");
    return lumotest::ScriptedConnection::Read(out);
  }

 private:
  Choices pieces_;
};

}  // namespace fuzz
