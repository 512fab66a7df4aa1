// HTTP/2 client sessions over one connection (h2 chosen in ALPN, or prior
// knowledge). A session multiplexes concurrent RoundTrip calls from several
// threads without threads of its own: whichever caller needs progress takes the
// session's I/O turn, writes pending frames, reads one batch and dispatches it
// to the streams, while the others wait for their stream (leader/follower).
// Guarantees: header blocks are capped (kH2MaxHeaderListBytes); body bytes
// buffered per stream never exceed the stream window, which is reopened only as
// the body is read; a body stream destroyed before its end resets the stream
// (CANCEL) so the connection stays usable. The answer record follows the HTTP/2
// rules of the client (status text from the code, "HTTP/2.0", canonical names,
// announced trailers, exact "gzip" undone in the head). The body bytes of an
// answer marked uncompressed are still the coded bytes: the layer that owns
// the decompressor wraps Answer::body.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "http/error.h"
#include "http/message.h"

namespace http {

inline constexpr std::size_t kH2MaxHeaderListBytes = 1 << 20;
inline constexpr int kH2MaxInterimAnswers = 5;

using H2HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header block sent for request, in order: :method, :scheme, :authority,
// :path, user-agent, content-length (body present), then the request's own
// headers and the Basic authorization from the URL's user part, sorted by name
// and lower-cased, last accept-encoding: gzip. Fields that HTTP/2 forbids or
// that the block already carries are left out of the request's own headers.
H2HeaderList H2RequestHeaders(const Request& request);

class H2Session {
 public:
  // Takes over a connection and sends the preface and SETTINGS.
  static std::expected<std::shared_ptr<H2Session>, Error> Start(ConnectionPtr connection);

  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Sends the request and waits for its final answer head; 1xx answers are
  // skipped. The answer's body stream keeps the session alive. Safe to call
  // from several threads at once.
  std::expected<Answer, Error> RoundTrip(std::shared_ptr<const Request> request);

  // Whether a new request may start now: false once the connection failed or
  // was closed, a GOAWAY arrived, or the peer's concurrent stream limit is
  // reached. Takes in frames that are already waiting, without blocking.
  bool CanTakeRequest() const;

  // Whether a RoundTrip failure says the server never processed the request
  // (refused stream, GOAWAY), so it may go out again on another connection.
  static bool WasUnprocessed(const Error& error);

  struct Impl;  // shared with the answers' body streams

 private:
  explicit H2Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
