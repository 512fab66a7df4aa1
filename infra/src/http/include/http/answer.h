// The answer head that both protocols produce, and the rules that turn a head
// into the answer record the client hands back. HTTP/1.x heads come from
// ParseAnswerHead, HTTP/2 header blocks from H2AnswerHead; everything they
// have in common (Pragma, transparent gzip, how the body shows, the request
// and TLS state the answer carries) is written here once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "http/error.h"
#include "http/header.h"
#include "http/message.h"

namespace http {

// How the body that follows an answer head is delimited (HTTP/1.x).
enum class Framing { kNone, kLength, kChunked, kUntilClose };

struct AnswerHead {
  std::string status;  // "200 OK"
  int status_code = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  int proto_major = 0;
  int proto_minor = 0;
  Header header;
  std::int64_t content_length = 0;  // -1: unknown
  bool chunked = false;
  bool close = false;
  Header trailer;  // announced trailer names, each with no values
  Framing framing = Framing::kNone;
  // Whether a body follows: over HTTP/1.x for a length other than 0, over
  // HTTP/2 when the header block did not end the stream.
  bool has_body = false;
};

// An answer whose first "Pragma" value is exactly no-cache and that has no
// "Cache-Control" gains "Cache-Control: no-cache".
void AddCacheControlForPragma(Header& header);

// The protocol a connection speaks, which decides the record's rules; the
// version a status line names never does.
enum class Wire { kHttp1, kHttp2 };

// Transparent gzip on a head with a body: when the first "Content-Encoding"
// value is gzip (ASCII case ignored over HTTP/1.x, exactly over HTTP/2),
// removes it and "Content-Length" and sets the length to -1. Returns whether
// it did.
bool UndoGzipHeaders(Header& header, std::int64_t& content_length, Wire wire = Wire::kHttp1);

// The answer record for head, received over wire, with its body stream, the
// request it answers and the TLS state of its connection (null without TLS).
// The body shows over HTTP/1.x as {} when there is none and as the stream
// otherwise, over HTTP/2 as a record holding the stream unless gzip was
// undone; an HTTP/1.x status line naming version 2 or 9 changes nothing of
// that. It never fails: it returns the exchanges' own result type only so
// that the record is made where they return it, since moving an Answer out
// costs some 175 instructions a request.
std::expected<Answer, Error> AssembleAnswer(AnswerHead&& head, Wire wire,
                                            std::unique_ptr<BodyStream> body,
                                            std::shared_ptr<const Request> request,
                                            std::shared_ptr<const TlsState> tls);

}  // namespace http
