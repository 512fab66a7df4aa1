// The runtime client's side of the host's runtime interface: HTTP/1.1
// exchanges through the HTTP client's own transport, on a kept-alive loopback
// connection of this object's own, reopened when the host closed it while
// idle. No proxy, no TLS. The wait for an answer has no time limit, since the
// host may freeze the process between invocations.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/error.h"
#include "http/header.h"
#include "http/transport.h"

namespace lambda {

// The API's path prefix; every path below follows it.
inline constexpr std::string_view kApiVersion = "/2018-06-01";

// An event can be 6 MiB; the margin covers framing and a host that counts
// differently.
inline constexpr std::size_t kMaxEventBytes = 6 * 1024 * 1024 + 256 * 1024;
// Answers to posts are short acknowledgements.
inline constexpr std::size_t kMaxAcknowledgementBytes = 64 * 1024;

struct ApiAnswer {
  int status_code = 0;
  std::string status;  // "200 OK"
  http::Header header;
  std::string body;
  bool body_too_large = false;  // the body was over its cap and was not read
};

// Whether endpoint has the form host:port (an IPv6 host in brackets) with a
// port number; the error says what AWS_LAMBDA_RUNTIME_API holds instead.
std::expected<void, std::string> CheckEndpoint(std::string_view endpoint);

class RuntimeApi {
 public:
  // endpoint is host:port as in AWS_LAMBDA_RUNTIME_API.
  explicit RuntimeApi(std::string endpoint);

  // Sends one request with body (empty: none) and reads the whole answer.
  // extra_header names are canonical.
  std::expected<ApiAnswer, http::Error> Exchange(std::string_view method, std::string_view path,
                                                 const http::Header& extra_header, std::string body,
                                                 std::size_t body_cap);

  // "GET http://127.0.0.1:9001/2018-06-01/runtime/invocation/next", for messages.
  std::string Describe(std::string_view method, std::string_view path) const;

 private:
  std::expected<ApiAnswer, http::Error> RoundTrip(std::shared_ptr<const http::Request> request,
                                                  std::size_t body_cap);

  std::string endpoint_;
  http::Transport transport_;
  // The last GET without header fields of its own: such a request is the same
  // every time (the poll for the next invocation), so it is made once.
  std::shared_ptr<const http::Request> plain_get_;
  // Any other request is written into the last one (and its body), once
  // nothing holds them any more, so that their strings keep their room.
  std::shared_ptr<http::Request> spare_;
  std::shared_ptr<std::string> spare_body_;
};

}  // namespace lambda
