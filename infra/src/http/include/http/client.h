// The HTTP client callers use: it sends a request through the transport and
// follows redirects as redirect.h says, at most ten requests in all, reading
// the Location of each. Every failure reads "Post <url>: <cause>",
// with the URL's password written as "***", except a URL that does not parse
// ("parse <url>: <cause>"). Safe for concurrent use; the process has one.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/error.h"
#include "http/message.h"
#include "http/transport.h"

namespace http {

class Client {
 public:
  explicit Client(TransportOptions options = DefaultTransportOptions());

  std::expected<Answer, Error> Post(std::string_view url, std::string_view content_type,
                                    std::string body);

  // Sends request and follows redirects; the answer's request record is the
  // last request sent.
  std::expected<Answer, Error> Do(Request request);

  const Transport& transport() const { return transport_; }

 private:
  std::expected<Answer, Error> Send(std::shared_ptr<const Request> first);
  // One request of Send's, without redirects; a failure reads "<operation>
  // <url>: <cause>".
  std::expected<Answer, Error> SendOne(const std::shared_ptr<const Request>& request,
                                       std::string_view operation);
  static Error Failure(std::string_view operation, const Url& url, std::string_view cause);
  // Parses url into into, or copies the last parse of the same text: a
  // function posts to the one URL it was configured with, again and again.
  std::expected<void, UrlError> Parse(std::string_view url, Url& into);

  Transport transport_;
  std::mutex parsed_mutex_;
  std::string parsed_text_;
  Url parsed_;
};

// The client shared by the whole process, made on first use.
Client& ProcessClient();

}  // namespace http
