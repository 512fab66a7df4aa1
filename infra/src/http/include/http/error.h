// The failure value of the HTTP client. Every layer reports what failed as one
// line of text; the client adds the method and the redacted URL in front of the
// cause ("Post http://host/: cause") before handing it to the caller.
//
// The kind says how far a request got before it failed, which is all the
// transport's resend rule looks at; the message is never inspected.
#pragma once

#include <string>

namespace http {

enum class ErrorKind {
  kOther,
  // Not one byte of the request reached the peer: none was written, or the
  // peer ended the connection before any arrived. It can go out again anywhere.
  kNotSent,
  // The request was written (perhaps in part) and the connection ended or
  // failed before any byte of an answer: the peer may have acted on it.
  kUnanswered,
  // The peer said it did not process the request: an HTTP/2 stream it refused
  // or one above the last stream id of its GOAWAY.
  kRefused,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

}  // namespace http
