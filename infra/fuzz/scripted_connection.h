// A connection whose peer sends fixed bytes, in pieces of sizes the input
// chooses, and which keeps what was written to it and how far it was read.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/connection.h"

namespace fuzz {

class ScriptedConnection : public http::Connection {
 public:
  ScriptedConnection(std::string_view peer, std::uint64_t seed) : peer_(peer), pieces_(seed) {}

  std::expected<std::size_t, http::Error> Read(std::span<char> out) override {
    if (out.empty()) Fail("Read is given room for at least one byte");
    ++reads_;
    const std::size_t piece = 1 + pieces_.Below(8);
    const std::size_t n = std::min({out.size(), peer_.size() - at_, piece});
    std::copy_n(peer_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  std::expected<void, http::Error> Write(std::string_view data) override {
    written_ += data;
    return {};
  }
  // The peer's bytes are there at once, and so is their end.
  bool WaitReadable(std::chrono::milliseconds) override { return true; }
  int Fd() const override { return -1; }

  std::size_t consumed() const { return at_; }
  std::size_t reads() const { return reads_; }
  const std::string& written() const { return written_; }

 private:
  std::string_view peer_;
  Choices pieces_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  std::string written_;
};

}  // namespace fuzz
