// A connection whose peer sends fixed bytes, in pieces no longer than the
// piece function says (whole by default), and which keeps what was written
// to it and how far it was read. Header-only, so the fuzz targets use it too.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "http/connection.h"

namespace lumotest {

class ScriptedConnection : public http::Connection {
 public:
  explicit ScriptedConnection(std::string peer, std::function<std::size_t()> piece = {})
      : peer_(std::move(peer)), piece_(std::move(piece)) {}

  std::expected<std::size_t, http::Error> Read(std::span<char> out) override {
    const std::size_t piece = piece_ ? piece_() : out.size();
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
  std::string Unread() const { return peer_.substr(at_); }
  const std::string& written() const { return written_; }

 private:
  std::string peer_;
  std::function<std::size_t()> piece_;
  std::size_t at_ = 0;
  std::string written_;
};

}  // namespace lumotest
