// The runtime client's side of the host's runtime interface, one typed call
// per exchange: Next, PostResponse, PostError, PostInitError. HTTP/1.1
// through the HTTP client's own transport, on a kept-alive loopback
// connection of this object's own, reopened when the host closed it while
// idle. No proxy, no TLS. The wait for an answer has no time limit, since the
// host may freeze the process between invocations.
//
// The poll for the next invocation is the same request every time and is
// made once; every post is written into one request (and body) of this
// object's, whose strings keep their room from one post to the next.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/error.h"
#include "http/header.h"
#include "http/transport.h"
#include "lambda/error_record.h"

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

  // Waits for the next invocation; an event over kMaxEventBytes is left
  // unread (body_too_large).
  std::expected<ApiAnswer, http::Error> Next();
  // An invocation's result, JSON.
  std::expected<ApiAnswer, http::Error> PostResponse(std::string_view request_id,
                                                     std::string result);
  // An invocation's error record, its type also in a header field.
  std::expected<ApiAnswer, http::Error> PostError(std::string_view request_id,
                                                  const ErrorRecord& record);
  // A failure before the first invocation.
  std::expected<ApiAnswer, http::Error> PostInitError(const ErrorRecord& record);

  // The last request made, for messages:
  // "GET http://127.0.0.1:9001/2018-06-01/runtime/invocation/next".
  std::string LastRequest() const;

 private:
  // The post request, rewritten for path (after the API version) and body;
  // error_type (null: none) goes into its header.
  std::expected<ApiAnswer, http::Error> Post(std::string_view path_head, std::string_view id,
                                             std::string_view path_tail,
                                             const std::string* error_type, std::string body);
  std::expected<ApiAnswer, http::Error> RoundTrip(std::shared_ptr<const http::Request> request,
                                                  std::size_t body_cap);

  std::string endpoint_;
  http::Transport transport_;
  std::shared_ptr<const http::Request> next_;
  // Rewritten in place once nothing holds them any more: the transport and
  // the answer let go of a request when its answer has been read.
  std::shared_ptr<http::Request> post_;
  std::shared_ptr<std::string> post_body_;
  bool post_typed_ = false;  // post_'s header has an error type field
  bool last_was_next_ = true;
};

}  // namespace lambda
