// The request the client sends and the answer it hands back. The answer owns
// its body stream; destroying the answer releases the connection behind it
// (a short unread rest is drained and the connection kept for reuse, anything
// else is closed), so callers never leak a connection by not reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/error.h"
#include "http/header.h"
#include "http/url.h"

namespace http {

struct TlsState;

struct Request {
  std::string method;
  Url url;
  Header header;  // the caller's own headers ("Content-Type", on redirects "Referer")
  std::shared_ptr<const std::string> body;  // null: no body
};

// Where an answer's body can be read from. Destruction releases the connection.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads decoded body bytes (framing removed); 0 at the end of the body.
  virtual std::expected<std::size_t, Error> Read(std::span<char> out) = 0;
};

// Releasing an unread body drains its rest, so the connection can serve the
// next request, only within this budget: at most kDrainLimit body bytes and
// kDrainWireLimit bytes read in all (framing counted), within kDrainTime for
// the whole drain. Past it the connection is closed (HTTP/1.1) or the stream
// reset (HTTP/2).
inline constexpr std::int64_t kDrainLimit = 2048;
inline constexpr std::size_t kDrainWireLimit = 2 * kDrainLimit;
inline constexpr std::chrono::milliseconds kDrainTime{5};

// How the body appears in the answer's text form.
enum class BodyForm {
  kNone,         // an answer without body: "{}"
  kStream,       // a stream: its address
  kBoxedStream,  // a record holding the stream: "{address}"
};

struct Answer {
  std::string status;  // "200 OK"
  int status_code = 0;
  std::string proto;  // "HTTP/1.1"
  int proto_major = 0;
  int proto_minor = 0;
  Header header;
  BodyForm body_form = BodyForm::kNone;
  std::unique_ptr<BodyStream> body;  // present for kStream and kBoxedStream
  std::int64_t content_length = 0;   // -1: unknown
  std::vector<std::string> transfer_encoding;
  bool close = false;
  bool uncompressed = false;
  Header trailer;
  std::shared_ptr<const Request> request;
  std::shared_ptr<const TlsState> tls;  // null without TLS
};

}  // namespace http
