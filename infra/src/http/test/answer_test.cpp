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

TEST(H2AnswerHead, TurnsHeaderBlocksIntoHeads) {
  struct Case {
    std::string name;
    H2HeaderList block;
    bool ends_stream = false;
    std::string status;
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
      {"other pseudo-fields are dropped, repeated fields kept in order",
       {{":status", "200"}, {":foo", "x"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}},
       false,
       "200 OK",
       -1,
       {{"Set-Cookie", {"a=1", "b=2"}}}},
      {"announced trailers leave the header",
       {{":status", "200"}, {"trailer", "x-checksum, grpc-status"}, {"trailer", " ,x-more"}},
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
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->status_code, std::stoi(c.status));
    EXPECT_EQ(head->proto, "HTTP/2.0");
    EXPECT_EQ(head->proto_major, 2);
    EXPECT_EQ(head->proto_minor, 0);
    EXPECT_EQ(head->content_length, c.content_length);
    EXPECT_EQ(head->header, c.header);
    EXPECT_EQ(head->trailer, c.trailer);
    EXPECT_EQ(head->has_body, !c.ends_stream);
  }
}

TEST(H2AnswerHead, MalformedStatus) {
  const struct {
    H2HeaderList block;
    std::string error;
  } cases[] = {
      {{{"content-length", "0"}}, "missing status pseudo header"},
      {{{":status", "20x"}}, "malformed non-numeric status pseudo header"},
      {{{":status", "+20"}}, "malformed non-numeric status pseudo header"},
      {{{":status", ""}}, "malformed non-numeric status pseudo header"},
  };
  for (const auto& c : cases) {
    auto head = H2AnswerHead(c.block, false);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, "malformed response from server: " + c.error);
  }
}

class NoBody final : public BodyStream {
 public:
  std::expected<std::size_t, Error> Read(std::span<char>) override { return 0; }
};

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

TEST(AssembleAnswer, GzipAndTheBodysForm) {
  const Header gzip = {{"Content-Encoding", {"gzip"}}, {"Content-Length", {"4"}}};
  const Header upper_gzip = {{"Content-Encoding", {"GZIP"}}, {"Content-Length", {"4"}}};
  struct Case {
    std::string name;
    AnswerHead head;
    bool uncompressed;
    BodyForm form;
  };
  const Case cases[] = {
      {"HTTP/1.1 gzip is undone", Head(1, gzip, true), true, BodyForm::kStream},
      {"HTTP/1.1 GZIP is undone too", Head(1, upper_gzip, true), true, BodyForm::kStream},
      {"HTTP/1.1 without a body", Head(1, gzip, false, 0), false, BodyForm::kNone},
      {"HTTP/2 gzip is undone and unboxed", Head(2, gzip, true), true, BodyForm::kStream},
      {"HTTP/2 compares exactly", Head(2, upper_gzip, true), false, BodyForm::kBoxedStream},
      {"HTTP/2 without a body stays boxed", Head(2, gzip, false, 0), false, BodyForm::kBoxedStream},
  };
  auto request = std::make_shared<const Request>();
  auto tls = std::make_shared<const TlsState>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Header before = c.head.header;
    const std::int64_t length = c.head.content_length;
    Answer answer = *AssembleAnswer(AnswerHead(c.head), std::make_unique<NoBody>(), request, tls);
    EXPECT_EQ(answer.uncompressed, c.uncompressed);
    EXPECT_EQ(answer.body_form, c.form);
    if (c.uncompressed) {
      EXPECT_TRUE(answer.header.empty());
      EXPECT_EQ(answer.content_length, -1);
    } else {
      EXPECT_EQ(answer.header, before);
      EXPECT_EQ(answer.content_length, length);
    }
    EXPECT_EQ(answer.request, request);
    EXPECT_EQ(answer.tls, tls);
    EXPECT_NE(answer.body, nullptr);
  }
}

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
    Request request;
    request.method = c.method;
    EXPECT_EQ(MayResend(Error{"cause", c.kind}, request, c.reused), c.resend)
        << static_cast<int>(c.kind) << " " << c.method << " reused=" << c.reused;
  }
}

}  // namespace
}  // namespace http
