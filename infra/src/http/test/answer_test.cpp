// The answer rules shared by both protocols, and the transport's resend rule,
// as tables without a server.
#include "http/answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "h2_head.h"
#include "http/transport.h"
#include "tls.h"

namespace http {
namespace {

// Checks what H2AnswerHead makes of a well-formed HTTP/2 header block. Each row expects a status
// line with a reason phrase where one is known, canonical field names, a content length, and any
// names announced by "trailer" moved to the trailer map with empty value lists.
TEST(H2AnswerHead, TurnsHeaderBlocksIntoHeads) {
  struct Case {
    std::string name;
    H2HeaderList block;
    bool ends_stream = false;
    std::string status;
    // -1 means no usable length. A block that ends the stream expects 0 whatever it announced: the
    // 204 row carries "7" yet expects 0.
    std::int64_t content_length = -1;
    Header header;
    Header trailer;
  };
  const Case cases[] = {
      {"length and fields under canonical names",
       {{":status", "200"}, {"content-length", "2"}, {"content-type", "text/plain"}},
       false,
       "200 OK",
       2,
       {{"Content-Length", {"2"}}, {"Content-Type", {"text/plain"}}}},
      {"a block that ends the stream has length 0",
       {{":status", "204"}, {"content-length", "7"}},
       true,
       "204 No Content",
       0,
       {{"Content-Length", {"7"}}}},
      {"a code without a phrase keeps its blank", {{":status", "299"}}, false, "299 ", -1, {}},
      {"two lengths mean none",
       {{":status", "200"}, {"content-length", "1"}, {"content-length", "1"}},
       false,
       "200 OK",
       -1,
       {{"Content-Length", {"1", "1"}}}},
      {"a length that is no decimal means none",
       {{":status", "200"}, {"content-length", "-1"}},
       false,
       "200 OK",
       -1,
       {{"Content-Length", {"-1"}}}},
      {"repeated fields kept in order",
       {{":status", "200"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}},
       false,
       "200 OK",
       -1,
       {{"Set-Cookie", {"a=1", "b=2"}}}},
      {"a status code of another length is taken as received",
       {{":status", "2000"}, {"te", "trailers"}},
       false,
       "2000 ",
       -1,
       {{"Te", {"trailers"}}}},
      {"blanks inside a value and an empty value stand",
       {{":status", "20"}, {"x-a", "b  c"}, {"x-e", ""}},
       false,
       "20 ",
       -1,
       {{"X-A", {"b  c"}}, {"X-E", {""}}}},
      {"announced trailers leave the header",
       {{":status", "200"}, {"trailer", "x-checksum, grpc-status"}, {"trailer", ",x-more"}},
       false,
       "200 OK",
       -1,
       {},
       {{"Grpc-Status", {}}, {"X-Checksum", {}}, {"X-More", {}}}},
      {"Pragma: no-cache without Cache-Control gains it",
       {{":status", "200"}, {"pragma", "no-cache"}},
       false,
       "200 OK",
       -1,
       {{"Cache-Control", {"no-cache"}}, {"Pragma", {"no-cache"}}}},
      {"Pragma beside Cache-Control stays alone",
       {{":status", "200"}, {"pragma", "no-cache"}, {"cache-control", "max-age=1"}},
       false,
       "200 OK",
       -1,
       {{"Cache-Control", {"max-age=1"}}, {"Pragma", {"no-cache"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = H2AnswerHead(c.block, c.ends_stream);
    // An ASSERT inside the loop returns from the whole test, so a failing row skips every later
    // row.
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, c.status);
    // std::stoi reads the leading digits of the expected status: "200 OK" gives 200, "2000 " gives
    // 2000 and "20 " gives 20.
    EXPECT_EQ(head->status_code, std::stoi(c.status));
    EXPECT_EQ(head->proto, "HTTP/2.0");
    EXPECT_EQ(head->proto_major, 2);
    EXPECT_EQ(head->proto_minor, 0);
    EXPECT_EQ(head->content_length, c.content_length);
    EXPECT_EQ(head->header, c.header);
    EXPECT_EQ(head->trailer, c.trailer);
    // has_body depends only on ends_stream, not on content-length; the 204 row announces 7 bytes
    // yet has no body.
    EXPECT_EQ(head->has_body, !c.ends_stream);
  }
}

// Blocks that make the answer malformed: each is a failure with its cause,
// never a head (a second ":status" must not be read past, nor the first one
// taken).
TEST(H2AnswerHead, MalformedBlocks) {
  const struct {
    H2HeaderList block;
    std::string error;
  } cases[] = {
      {{{"content-length", "0"}}, "missing status pseudo header"},
      {{{":status", "20x"}}, "malformed non-numeric status pseudo header"},
      {{{":status", "+20"}}, "malformed non-numeric status pseudo header"},
      {{{":status", ""}}, "malformed non-numeric status pseudo header"},
      {{{":status", "200"}, {":status", "403"}}, "duplicate status pseudo header"},
      {{{":status", "200"}, {":status", "200"}}, "duplicate status pseudo header"},
      {{{"x-a", "1"}, {":status", "200"}}, "pseudo header after regular header fields"},
      {{{":status", "200"}, {":path", "/"}}, "unknown pseudo header \":path\""},
      {{{":status", "200"}, {"Content-Type", "a"}}, "invalid header field name \"Content-Type\""},
      {{{":status", "200"}, {"x a", "1"}}, "invalid header field name \"x a\""},
      {{{":status", "200"}, {"x:a", "1"}}, "invalid header field name \"x:a\""},
      {{{":status", "200"}, {"", "1"}}, "invalid header field name \"\""},
      {{{":status", "200"}, {":", "1"}}, "invalid header field name \":\""},
      {{{":status", "200"}, {"x-\xff", "1"}}, "invalid header field name \"x-?\""},
      {{{":Status", "200"}}, "invalid header field name \":Status\""},
      {{{":status", "200"}, {"x-a", "1\r\nx-b: 2"}}, "invalid header field value for \"x-a\""},
      {{{":status", "200"}, {"x-a", std::string("1\0", 2)}},
       "invalid header field value for \"x-a\""},
      {{{":status", "200"}, {"x-a", " 1"}}, "invalid header field value for \"x-a\""},
      {{{":status", "200"}, {"x-a", "1\t"}}, "invalid header field value for \"x-a\""},
      {{{":status", " 200"}}, "invalid header field value for \":status\""},
      {{{":status", "200"}, {"connection", "keep-alive"}},
       "connection-specific header field \"connection\""},
      {{{":status", "200"}, {"keep-alive", "timeout=5"}},
       "connection-specific header field \"keep-alive\""},
      {{{":status", "200"}, {"proxy-connection", "close"}},
       "connection-specific header field \"proxy-connection\""},
      {{{":status", "200"}, {"transfer-encoding", "chunked"}},
       "connection-specific header field \"transfer-encoding\""},
      {{{":status", "101"}, {"upgrade", "websocket"}},
       "connection-specific header field \"upgrade\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each block is tried both with and without end of stream, so the failure must not depend on
    // whether a body would follow.
    for (const bool ends_stream : {false, true}) {
      auto head = H2AnswerHead(c.block, ends_stream);
      // head->status is streamed only when the assertion fails, that is, only when a head was
      // wrongly produced.
      ASSERT_FALSE(head) << head->status;
      EXPECT_EQ(head.error().message, "malformed response from server: " + c.error);
    }
  }
}

// A body stream that reports end on its first Read, enough for AssembleAnswer to hold a body with
// no bytes.
class NoBody final : public BodyStream {
 public:
  std::expected<std::size_t, Error> Read(std::span<char>) override { return 0; }
};

// Builds a 200 head. proto_major 2 gives "HTTP/2.0" with minor 0, and any other value gives
// "HTTP/1.1" with minor 1. The default length 4 matches the Content-Length "4" in the gzip headers
// below.
AnswerHead Head(int proto_major, Header header, bool has_body, std::int64_t length = 4) {
  AnswerHead head;
  head.status = "200 OK";
  head.status_code = 200;
  head.proto = proto_major == 2 ? "HTTP/2.0" : "HTTP/1.1";
  head.proto_major = proto_major;
  head.proto_minor = proto_major == 2 ? 0 : 1;
  head.header = std::move(header);
  head.has_body = has_body;
  head.content_length = length;
  return head;
}

// The wire, not the head's named version, picks the rules. Over HTTP/1.x, "GZIP" is undone like
// "gzip" and a bodiless answer is kNone. Over HTTP/2, only exact "gzip" is undone, and both a GZIP
// body and a bodiless answer stay kBoxedStream.
TEST(AssembleAnswer, GzipAndTheBodysForm) {
  const Header gzip = {{"Content-Encoding", {"gzip"}}, {"Content-Length", {"4"}}};
  const Header upper_gzip = {{"Content-Encoding", {"GZIP"}}, {"Content-Length", {"4"}}};
  struct Case {
    std::string name;
    AnswerHead head;
    Wire wire;
    bool uncompressed;
    BodyForm form;
  };
  const auto h1 = Wire::kHttp1;
  const auto h2 = Wire::kHttp2;
  // An HTTP/1.x connection whose status line names another version.
  AnswerHead named_9 = Head(2, upper_gzip, true);
  named_9.proto = "HTTP/9.9";
  named_9.proto_major = 9;
  named_9.proto_minor = 9;
  const Case cases[] = {
      {"HTTP/1.1 gzip is undone", Head(1, gzip, true), h1, true, BodyForm::kStream},
      {"HTTP/1.1 GZIP is undone too", Head(1, upper_gzip, true), h1, true, BodyForm::kStream},
      {"HTTP/1.1 without a body", Head(1, gzip, false, 0), h1, false, BodyForm::kNone},
      {"HTTP/2 gzip is undone and unboxed", Head(2, gzip, true), h2, true, BodyForm::kStream},
      {"HTTP/2 compares exactly", Head(2, upper_gzip, true), h2, false, BodyForm::kBoxedStream},
      {"HTTP/2 without a body stays boxed", Head(2, gzip, false, 0), h2, false,
       BodyForm::kBoxedStream},
      {"\"HTTP/2.0\" over HTTP/1.x: a bare stream", Head(2, {}, true, -1), h1, false,
       BodyForm::kStream},
      {"\"HTTP/2.0\" over HTTP/1.x: {} without a body", Head(2, {}, false, 0), h1, false,
       BodyForm::kNone},
      {"\"HTTP/2.0\" over HTTP/1.x: GZIP is undone", Head(2, upper_gzip, true), h1, true,
       BodyForm::kStream},
      {"\"HTTP/9.9\" over HTTP/1.x: GZIP is undone", named_9, h1, true, BodyForm::kStream},
  };
  auto request = std::make_shared<const Request>();
  auto tls = std::make_shared<const TlsState>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved beforehand because the head is handed over as a copy and the answer's fields are
    // compared against the original values.
    const Header before = c.head.header;
    const std::int64_t length = c.head.content_length;
    Answer answer =
        *AssembleAnswer(AnswerHead(c.head), c.wire, std::make_unique<NoBody>(), request, tls);
    EXPECT_EQ(answer.uncompressed, c.uncompressed);
    EXPECT_EQ(answer.body_form, c.form);
    // Undoing gzip is expected to drop Content-Encoding and Content-Length, which leaves these
    // headers empty, and to set the length to -1.
    if (c.uncompressed) {
      EXPECT_TRUE(answer.header.empty());
      EXPECT_EQ(answer.content_length, -1);
    } else {
      EXPECT_EQ(answer.header, before);
      EXPECT_EQ(answer.content_length, length);
    }
    EXPECT_EQ(answer.request, request);
    EXPECT_EQ(answer.tls, tls);
    // Even kNone answers carry a body object.
    EXPECT_NE(answer.body, nullptr);
  }
}

// Per the table, kNotSent and kRefused allow resending a POST whether or not the connection was
// reused. kUnanswered allows it only on a reused connection and only for GET or HEAD, not POST or
// PUT. kOther allows none.
TEST(MayResend, OnlyWhatProvablyWasNotDeliveredOrIsIdempotent) {
  struct Case {
    ErrorKind kind;
    const char* method;
    bool reused;
    bool resend;
  };
  const Case cases[] = {
      {ErrorKind::kNotSent, "POST", false, true},    {ErrorKind::kNotSent, "POST", true, true},
      {ErrorKind::kRefused, "POST", false, true},    {ErrorKind::kUnanswered, "POST", true, false},
      {ErrorKind::kUnanswered, "GET", true, true},   {ErrorKind::kUnanswered, "HEAD", true, true},
      {ErrorKind::kUnanswered, "GET", false, false}, {ErrorKind::kUnanswered, "PUT", true, false},
      {ErrorKind::kOther, "GET", true, false},
  };
  for (const Case& c : cases) {
    // Only the method is set; every other request field keeps its default.
    Request request;
    request.method = c.method;
    // The kind is printed as an integer so that a failing row can be identified.
    EXPECT_EQ(MayResend(Error{"cause", c.kind}, request, c.reused), c.resend)
        << static_cast<int>(c.kind) << " " << c.method << " reused=" << c.reused;
  }
}

}  // namespace
}  // namespace http
