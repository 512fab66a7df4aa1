// A blocking, bidirectional byte stream to one peer: a TCP socket, or TLS over
// another connection. One user at a time; closing happens on destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "http/error.h"

namespace http {

struct TlsState;

class Connection {
 public:
  virtual ~Connection() = default;

  // Reads at most out.size() bytes, blocking until at least one arrives.
  // Returns 0 when the peer has closed its side.
  virtual std::expected<std::size_t, Error> Read(std::span<char> out) = 0;

  // Writes all of data or fails.
  virtual std::expected<void, Error> Write(std::string_view data) = 0;

  // Whether a Read would not block within timeout: data (or buffered TLS
  // records), end of stream or an error is pending. A zero timeout polls.
  virtual bool WaitReadable(std::chrono::milliseconds timeout) = 0;

  // The TLS state of this stream; null for plain TCP.
  virtual std::shared_ptr<const TlsState> Tls() const { return nullptr; }

  // The socket underneath, for diagnostics and socket options.
  virtual int Fd() const = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

}  // namespace http
