// A blocking, bidirectional byte stream to one peer: a TCP socket, or TLS over
// another connection. One user at a time; closing happens on destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // Whether bytes already taken off the socket wait inside this stream (TLS
  // records): the socket alone then cannot tell whether a Read would block.
  virtual bool HoldsUnreadInput() const { return false; }

  // For telling whether a request reached the peer at all: a count of the
  // bytes handed to the socket so far, and, once the peer has ended the
  // stream cleanly, whether it acknowledged none of those written after mark
  // (one such count taken earlier). A peer that closed before any of them
  // arrived never passed them on. False whenever it cannot be proved: no
  // clean end of stream, or a reset seen by any read or write.
  virtual std::uint64_t WrittenBytes() const { return 0; }
  virtual bool NoneAcknowledgedSince(std::uint64_t /*mark*/) const { return false; }

  // The TLS state of this stream; null for plain TCP.
  virtual std::shared_ptr<const TlsState> Tls() const { return nullptr; }

  // The socket underneath, for diagnostics and socket options.
  virtual int Fd() const = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

}  // namespace http
