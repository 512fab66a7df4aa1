#include "http/http1.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http {
namespace {

// ---- Request head -------------------------------------------------------

Url MakeUrl(std::string scheme, std::string host, std::string path, std::string query = "") {
  Url url;
  url.scheme = std::move(scheme);
  url.host = std::move(host);
  url.path = std::move(path);
  url.raw_query = std::move(query);
  return url;
}

std::shared_ptr<const std::string> Body(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(WriteRequestHead, ExactBytes) {
  struct Case {
    std::string name;
    Request request;
    RequestHeadOptions options;
    std::string want;
  };
  Url proxied = MakeUrl("http", "[fe80::1%eth0]:8080", "/v1/check", "a=1");
  proxied.user = UserInfo{"user", "pa ss", true};
  proxied.fragment = "frag";
  Url no_password = MakeUrl("http", "host.test", "/");
  no_password.user = UserInfo{"user", "", false};
  Url utf8_user = MakeUrl("https", "host.test", "/");
  utf8_user.user = UserInfo{
      "al\xc3\xaf"
      "ce",
      "p@ss:w", true};

  const Case cases[] = {
      {"post through a plain proxy",
       {"POST",
        proxied,
        {{"Referer", {"http://prev.test/"}}, {"Content-Type", {"application/json"}}},
        Body(R"({"ApiKey": "k"})")},
       {.absolute_form = true, .proxy_authorization = "Basic cHJveHk6c2VjcmV0"},
       "POST http://[fe80::1]:8080/v1/check?a=1 HTTP/1.1\r\n"
       "Host: [fe80::1]:8080\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "Content-Length: 15\r\n"
       "Authorization: Basic dXNlcjpwYSBzcw==\r\n"
       "Content-Type: application/json\r\n"
       "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n"
       "Referer: http://prev.test/\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
      {"get without body",
       {"GET", MakeUrl("http", "example.test:81", "/path", "q=1"), {}, nullptr},
       {},
       "GET /path?q=1 HTTP/1.1\r\n"
       "Host: example.test:81\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
      {"empty path and an empty body",
       {"POST", MakeUrl("http", "[::1]:9000", ""), {}, Body("")},
       {},
       "POST / HTTP/1.1\r\n"
       "Host: [::1]:9000\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "Content-Length: 0\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
      {"user without password",
       {"GET", no_password, {}, nullptr},
       {},
       "GET / HTTP/1.1\r\n"
       "Host: host.test\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "Authorization: Basic dXNlcjo=\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
      {"decoded user with non-ASCII bytes and a colon in the password",
       {"GET", utf8_user, {}, nullptr},
       {},
       "GET / HTTP/1.1\r\n"
       "Host: host.test\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "Authorization: Basic YWzDr2NlOnBAc3M6dw==\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
      {"the request's own Authorization wins over the URL's user",
       {"GET", no_password, {{"Authorization", {"Bearer t"}}}, nullptr},
       {},
       "GET / HTTP/1.1\r\n"
       "Host: host.test\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "Authorization: Bearer t\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
      {"several values each on a line, in order",
       {"GET", MakeUrl("http", "h.test", "/"), {{"X-Multi", {"b", "a"}}}, nullptr},
       {},
       "GET / HTTP/1.1\r\n"
       "Host: h.test\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "X-Multi: b\r\n"
       "X-Multi: a\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
      {"fields that could split or reframe the head are left out",
       {"POST",
        MakeUrl("http", "h.test", "/"),
        {{"X-Evil", {"a\r\nInjected: 1", "ok"}},
         {"X-Lf", {"a\nb"}},
         {"Bad Name", {"v"}},
         {"X\r\nName", {"v"}},
         {"Content-Length", {"999"}},
         {"Transfer-Encoding", {"chunked"}},
         {"Host", {"other.test"}},
         {"User-Agent", {"other"}},
         {"Accept-Encoding", {"br"}}},
        Body("xy")},
       {.proxy_authorization = "Basic a\r\nX: y"},
       "POST / HTTP/1.1\r\n"
       "Host: h.test\r\n"
       "User-Agent: lumo-http/1.0\r\n"
       "Content-Length: 2\r\n"
       "X-Evil: ok\r\n"
       "Accept-Encoding: gzip\r\n"
       "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteRequestHead(c.request, c.options), c.want) << c.name;
  }
}

TEST(WriteRequestHead, ProxyAuthorizationFromOptionsReplacesTheRequestsOwn) {
  Request request{"GET", MakeUrl("http", "h.test", "/"), {{"Proxy-Authorization", {"old"}}}, {}};
  EXPECT_NE(WriteRequestHead(request, {.proxy_authorization = "Basic bmV3"})
                .find("\r\nProxy-Authorization: Basic bmV3\r\nAccept-Encoding"),
            std::string::npos);
}

// ---- Answer head --------------------------------------------------------

struct HeadCase {
  std::string name;
  std::string input;
  std::string method = "GET";
  std::string error;  // empty: the head parses
  std::string status;
  int code = 0;
  Header header;
  std::int64_t length = 0;
  bool close = false;
  bool chunked = false;
  Header trailer;
  Framing framing = Framing::kNone;
};

void CheckHead(const HeadCase& c) {
  SCOPED_TRACE(c.name);
  auto parsed = ParseAnswerHead(c.input, c.method);
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.error);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_TRUE(parsed->has_value());
  const AnswerHead& h = (*parsed)->head;
  EXPECT_EQ((*parsed)->consumed, c.input.size());
  if (!c.status.empty()) {
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.status_code, c.code);
  }
  EXPECT_EQ(h.header, c.header);
  EXPECT_EQ(h.content_length, c.length);
  EXPECT_EQ(h.close, c.close);
  EXPECT_EQ(h.chunked, c.chunked);
  EXPECT_EQ(h.trailer, c.trailer);
  EXPECT_EQ(h.framing, c.framing);
}

TEST(ParseAnswerHead, MalformedHeads) {
  const HeadCase cases[] = {
      {.name = "no blank in status line",
       .input = "HTTP/1.1\r\n\r\n",
       .error = R"(malformed HTTP response "HTTP/1.1")"},
      {.name = "empty status line", .input = "\r\n\r\n", .error = R"(malformed HTTP response "")"},
      {.name = "status line quoted",
       .input = "HTTP/1.1\x01\"x\r\n\r\n",
       .error = R"(malformed HTTP response "HTTP/1.1\x01\"x")"},
      {.name = "code too long",
       .input = "HTTP/1.1 2000 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "2000")"},
      {.name = "code too short",
       .input = "HTTP/1.1 20 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "20")"},
      {.name = "code missing",
       .input = "HTTP/1.1 \r\n\r\n",
       .error = R"(malformed HTTP status code "")"},
      {.name = "code not a number",
       .input = "HTTP/1.1 2x0 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "2x0")"},
      {.name = "negative code",
       .input = "HTTP/1.1 -01 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "-01")"},
      {.name = "two signs",
       .input = "HTTP/1.1 +-1 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "+-1")"},
      {.name = "plus sign",
       .input = "HTTP/1.1 +20 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "+20")"},
      {.name = "tab inside the code",
       .input = "HTTP/1.1 2\t0 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "2\t0")"},
      {.name = "code checked before version",
       .input = "XTTP/1.1 20 OK\r\n\r\n",
       .error = R"(malformed HTTP status code "20")"},
      {.name = "version without dot",
       .input = "HTTP/11 200 OK\r\n\r\n",
       .error = R"(malformed HTTP version "HTTP/11")"},
      {.name = "version too long",
       .input = "HTTP/1.10 200 OK\r\n\r\n",
       .error = R"(malformed HTTP version "HTTP/1.10")"},
      {.name = "version not digits",
       .input = "HTTP/x.1 200 OK\r\n\r\n",
       .error = R"(malformed HTTP version "HTTP/x.1")"},
      {.name = "version lower case",
       .input = "http/1.1 200 OK\r\n\r\n",
       .error = R"(malformed HTTP version "http/1.1")"},
      {.name = "header line without colon",
       .input = "HTTP/1.1 200 OK\r\nA: 1\r\nNoColon\r\n\r\n",
       .error = "malformed MIME header line: NoColon"},
      {.name = "first header line folded",
       .input = "HTTP/1.1 200 OK\r\n Folded: x\r\n\r\n",
       .error = "malformed MIME header initial line:  Folded: x"},
      {.name = "two transfer encodings",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       .error = R"(too many transfer encodings: ["gzip" "chunked"])"},
      {.name = "unsupported transfer encoding",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       .error = R"(unsupported transfer encoding: "gzip")"},
      {.name = "codings in one value are not split",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       .error = R"(unsupported transfer encoding: "gzip, chunked")"},
      {.name = "different Content-Lengths",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       .error = R"(http: message cannot contain multiple Content-Length headers; got ["1" "2"])"},
      {.name = "different Content-Lengths checked even for 204",
       .input = "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       .error = R"(http: message cannot contain multiple Content-Length headers; got ["1" "2"])"},
      {.name = "negative Content-Length",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       .error = R"(bad Content-Length "-1")"},
      {.name = "signed Content-Length",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n",
       .error = R"(bad Content-Length "+5")"},
      {.name = "Content-Length with junk",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 12 34\r\n\r\n",
       .error = R"(bad Content-Length "12 34")"},
      {.name = "Content-Length past 63 bits",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       .error = R"(bad Content-Length "9223372036854775808")"},
      {.name = "Content-Length far past 64 bits",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       .error = R"(bad Content-Length "99999999999999999999999")"},
      {.name = "bad trailer key",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, "
                "content-length\r\n\r\n",
       .error = R"(bad trailer key "Content-Length")"},
      {.name = "trailer naming Trailer",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: trailer\r\n\r\n",
       .error = R"(bad trailer key "Trailer")"},
  };
  for (const HeadCase& c : cases) CheckHead(c);
}

TEST(ParseAnswerHead, StatusLineAndFields) {
  const HeadCase cases[] = {
      {.name = "plain answer",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: "
                "application/json\r\n\r\n",
       .status = "200 OK",
       .code = 200,
       .header = {{"Content-Length", {"2"}}, {"Content-Type", {"application/json"}}},
       .length = 2,
       .framing = Framing::kLength},
      {.name = "blanks before the code dropped",
       .input = "HTTP/1.1    404   Not  Found\r\n"
                "Content-Length: 0\r\n\r\n",
       .status = "404   Not  Found",
       .code = 404,
       .header = {{"Content-Length", {"0"}}}},
      {.name = "code only",
       .input = "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
       .status = "200",
       .code = 200,
       .header = {{"Content-Length", {"0"}}}},
      {.name = "non-ASCII status text kept",
       .input = "HTTP/1.1 200 \xc3\x9c"
                "ber\r\n"
                "Content-Length: 0\r\n\r\n",
       .status = "200 \xc3\x9c"
                 "ber",
       .code = 200,
       .header = {{"Content-Length", {"0"}}}},
      {.name = "bare LF line ends",
       .input = "HTTP/1.1 200 OK\nContent-Length: 1\n\n",
       .status = "200 OK",
       .code = 200,
       .header = {{"Content-Length", {"1"}}},
       .length = 1,
       .framing = Framing::kLength},
      {.name = "names canonicalised, odd names kept, values trimmed",
       .input = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nx-REQUEST-id:\t abc \t\r\n"
                "Bad Name: v\r\nna\xc3\xafve: w\r\nX-Trail  : y\r\nX-Empty:\r\n\r\n",
       .header = {{"Content-Length", {"0"}},
                  {"X-Request-Id", {"abc"}},
                  {"Bad Name", {"v"}},
                  {"na\xc3\xafve", {"w"}},
                  {"X-Trail", {"y"}},
                  {"X-Empty", {""}}}},
      {.name = "empty name skipped",
       .input = "HTTP/1.1 200 OK\r\n: lost\r\n  : lost too\r\n"
                "Content-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}}},
      {.name = "duplicate fields in order received",
       .input = "HTTP/1.1 200 OK\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\nset-cookie: a=1\r\n"
                "SET-COOKIE: c=3\r\n\r\n",
       .header = {{"Content-Length", {"0"}}, {"Set-Cookie", {"b=2", "a=1", "c=3"}}}},
      {.name = "continuation lines folded",
       .input =
           "HTTP/1.1 200 OK\r\nX-Long: one  \r\n   two\r\n\tthree \r\nContent-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}, {"X-Long", {"one two three"}}}},
      {.name = "colon in a continuation",
       .input = "HTTP/1.1 200 OK\r\nX\r\n : y\r\n"
                "Content-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}, {"X", {"y"}}}},
  };
  for (const HeadCase& c : cases) CheckHead(c);
}

TEST(ParseAnswerHead, ConnectionAndPragma) {
  const HeadCase cases[] = {
      {.name = "1.0 without keep-alive closes",
       .input = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}},
       .close = true},
      {.name = "1.0 with keep-alive stays open, header kept",
       .input = "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Connection", {"Keep-Alive"}}, {"Content-Length", {"0"}}}},
      {.name = "1.0 with keep-alive and close closes, header kept",
       .input = "HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Connection", {"keep-alive, close"}}, {"Content-Length", {"0"}}},
       .close = true},
      {.name = "1.1 close removes the whole Connection header",
       .input = "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nConnection: CLOSE\r\n"
                "Content-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}},
       .close = true},
      {.name = "1.1 without close keeps Connection",
       .input = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Connection", {"keep-alive"}}, {"Content-Length", {"0"}}}},
      {.name = "0.9 always closes, Connection kept",
       .input = "HTTP/0.9 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Connection", {"keep-alive"}}, {"Content-Length", {"0"}}},
       .close = true},
      {.name = "2.0 read as at least 1.1",
       .input = "HTTP/2.0 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}},
       .close = true},
      {.name = "Pragma no-cache adds Cache-Control",
       .input = "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Cache-Control", {"no-cache"}},
                  {"Content-Length", {"0"}},
                  {"Pragma", {"no-cache"}}}},
      {.name = "Pragma with Cache-Control present",
       .input = "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: max-age=1\r\n"
                "Content-Length: 0\r\n\r\n",
       .header = {{"Cache-Control", {"max-age=1"}},
                  {"Content-Length", {"0"}},
                  {"Pragma", {"no-cache"}}}},
      {.name = "Pragma must be exactly no-cache",
       .input = "HTTP/1.1 200 OK\r\nPragma: No-Cache\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}, {"Pragma", {"No-Cache"}}}},
      {.name = "only the first Pragma counts",
       .input = "HTTP/1.1 200 OK\r\nPragma: x\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n",
       .header = {{"Content-Length", {"0"}}, {"Pragma", {"x", "no-cache"}}}},
  };
  for (const HeadCase& c : cases) CheckHead(c);
}

TEST(ParseAnswerHead, LengthAndFraming) {
  const HeadCase cases[] = {
      {.name = "chunked drops Content-Length",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: Chunked\r\n\r\n",
       .length = -1,
       .chunked = true,
       .framing = Framing::kChunked},
      {.name = "Transfer-Encoding ignored on 1.0",
       .input = "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"
                "Content-Length: 3\r\n\r\n",
       .header = {{"Content-Length", {"3"}}},
       .length = 3,
       .close = true,
       .framing = Framing::kLength},
      {.name = "equal duplicates collapse",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length:  7 \r\n\r\n",
       .header = {{"Content-Length", {"7"}}},
       .length = 7,
       .framing = Framing::kLength},
      {.name = "largest length",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
       .header = {{"Content-Length", {"9223372036854775807"}}},
       .length = 9223372036854775807,
       .framing = Framing::kLength},
      {.name = "leading zeros",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 007\r\n\r\n",
       .header = {{"Content-Length", {"007"}}},
       .length = 7,
       .framing = Framing::kLength},
      {.name = "empty Content-Length is unknown and closes",
       .input = "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       .header = {{"Content-Length", {""}}},
       .length = -1,
       .close = true,
       .framing = Framing::kUntilClose},
      {.name = "no length reads until close",
       .input = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n",
       .header = {{"X", {"y"}}},
       .length = -1,
       .close = true,
       .framing = Framing::kUntilClose},
      {.name = "204 has no body",
       .input = "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
       .header = {{"Content-Length", {"9"}}}},
      {.name = "304 has no body, bad length ignored",
       .input = "HTTP/1.1 304 Not Modified\r\nContent-Length: x\r\n\r\n",
       .header = {{"Content-Length", {"x"}}}},
      {.name = "1xx has no body", .input = "HTTP/1.1 100 Continue\r\n\r\n"},
      {.name = "101 keeps its Connection",
       .input = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       .header = {{"Connection", {"Upgrade"}}, {"Upgrade", {"h2c"}}}},
      {.name = "chunked 204 has no framing",
       .input = "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
       .chunked = true},
      {.name = "HEAD answer has no body",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       .method = "HEAD",
       .header = {{"Content-Length", {"10"}}}},
      {.name = "HEAD answer without length stays open",
       .input = "HTTP/1.1 200 OK\r\n\r\n",
       .method = "HEAD"},
      {.name = "chunked HEAD answer has no framing",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       .method = "HEAD",
       .chunked = true},
      // A length that is not a number fails only where it would be used.
      {.name = "HEAD answer, bad length ignored",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
       .method = "HEAD",
       .header = {{"Content-Length", {"x"}}}},
      {.name = "chunked answer, bad length dropped",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       .length = -1,
       .chunked = true,
       .framing = Framing::kChunked},
      {.name = "agreeing repeated lengths kept once",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  3 \r\n\r\n",
       .header = {{"Content-Length", {"3"}}},
       .length = 3,
       .framing = Framing::kLength},
  };
  for (const HeadCase& c : cases) CheckHead(c);
}

TEST(ParseAnswerHead, Trailer) {
  const HeadCase cases[] = {
      {.name = "chunked: names become trailer keys",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, , Expires\r\n"
                "Trailer: x-sum\r\n\r\n",
       .length = -1,
       .chunked = true,
       .trailer = {{"Expires", {}}, {"X-Sum", {}}},
       .framing = Framing::kChunked},
      {.name = "not chunked: header stays, no trailer",
       .input = "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nContent-Length: 1\r\n\r\n",
       .header = {{"Content-Length", {"1"}}, {"Trailer", {"X-Sum"}}},
       .length = 1,
       .framing = Framing::kLength},
      {.name = "bad trailer key not checked without chunking",
       .input = "HTTP/1.1 200 OK\r\nTrailer: Content-Length\r\nContent-Length: 1\r\n\r\n",
       .header = {{"Content-Length", {"1"}}, {"Trailer", {"Content-Length"}}},
       .length = 1,
       .framing = Framing::kLength},
  };
  for (const HeadCase& c : cases) CheckHead(c);
}

TEST(ParseAnswerHead, WaitsForTheBlankLineAndLeavesTheBody) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n";
  for (std::size_t n = 0; n < head.size(); ++n) {
    auto parsed = ParseAnswerHead(std::string_view(head).substr(0, n), "GET");
    ASSERT_TRUE(parsed.has_value()) << n << ": " << parsed.error().message;
    EXPECT_FALSE(parsed->has_value()) << n;
  }
  auto parsed = ParseAnswerHead(head + "hello", "GET");
  ASSERT_TRUE(parsed.has_value() && parsed->has_value());
  EXPECT_EQ((*parsed)->consumed, head.size());
  EXPECT_EQ((*parsed)->head.proto, "HTTP/1.1");
  EXPECT_EQ((*parsed)->head.proto_major, 1);
  EXPECT_EQ((*parsed)->head.proto_minor, 1);
}

// A head arriving in pieces: each call searches on from where the one before
// stopped, and finds the same end and fields as one call over the whole.
TEST(ParseAnswerHead, ASearchResumedAfterAnyPieceFindsTheSameHead) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello",
      "HTTP/1.1 204 No Content\n\nrest",              // bare line feeds
      "HTTP/1.1 200 OK\r\n\r\n",                      // no fields
      "HTTP/1.1 200 OK\r\nX-A: 1\n\r\nbody",          // mixed line ends
      "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n\r\n",  // a continuation line
      "HTTP/1.1 200 OK\r\nX-A: 1\r\r\nX-B: 2\r\n\r\n",
  };
  for (const std::string& text : heads) {
    auto whole = ParseAnswerHead(text, "GET");
    ASSERT_TRUE(whole.has_value() && whole->has_value()) << text;
    for (std::size_t piece = 1; piece < text.size(); ++piece) {
      std::size_t searched = 0;
      std::optional<ParsedHead> found;
      for (std::size_t have = piece; !found; have = std::min(text.size(), have + piece)) {
        auto parsed = ParseAnswerHead(std::string_view(text).substr(0, have), "GET", searched);
        ASSERT_TRUE(parsed.has_value()) << text << " in pieces of " << piece;
        if (*parsed) found = std::move(**parsed);
        searched = have;
        ASSERT_TRUE(found || have < text.size()) << text << " in pieces of " << piece;
      }
      EXPECT_EQ(found->consumed, (*whole)->consumed) << text << " in pieces of " << piece;
      EXPECT_EQ(found->head.header, (*whole)->head.header) << text << " in pieces of " << piece;
    }
  }
}

TEST(ParseAnswerHead, BrokenStatusLineFailsBeforeTheHeadEnds) {
  auto parsed = ParseAnswerHead("garbage\r\nX: 1\r\n", "GET");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, R"(malformed HTTP response "garbage")");
}

TEST(ParseAnswerHead, SizeCap) {
  const std::string cap_error = "server response headers exceeded 1048576 bytes; aborted";
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  auto head_of_size = [&](std::size_t size) {
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };

  auto at_cap = ParseAnswerHead(head_of_size(kMaxAnswerHeadBytes), "GET");
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message;
  ASSERT_TRUE(at_cap->has_value());
  EXPECT_EQ((*at_cap)->consumed, kMaxAnswerHeadBytes);

  auto past_cap = ParseAnswerHead(head_of_size(kMaxAnswerHeadBytes + 1), "GET");
  ASSERT_FALSE(past_cap.has_value());
  EXPECT_EQ(past_cap.error().message, cap_error);

  // A head that never ends fails once the cap is reached, not before.
  const std::string endless = start + std::string(kMaxAnswerHeadBytes, 'a');
  auto below = ParseAnswerHead(std::string_view(endless).substr(0, kMaxAnswerHeadBytes - 1), "GET");
  ASSERT_TRUE(below.has_value());
  EXPECT_FALSE(below->has_value());
  auto endless_parsed = ParseAnswerHead(endless, "GET");
  ASSERT_FALSE(endless_parsed.has_value());
  EXPECT_EQ(endless_parsed.error().message, cap_error);
}

// A head at the cap made of some 100,000 tiny fields, names falling and one
// repeated: every value is kept, in order, and the work stays near linear (a
// quadratic sort of this head would run for minutes).
TEST(ParseAnswerHead, AHeadOfTinyFieldsAtTheCap) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  std::size_t fields = 0;
  std::vector<std::string> repeated;  // the values of "R", as sent
  for (int n = 999999; head.size() + 16 < kMaxAnswerHeadBytes; --n, ++fields) {
    const std::string value = std::to_string(fields % 10);
    if (n % 7 == 0) repeated.push_back(value);
    head += (n % 7 == 0 ? std::string("R") : std::to_string(n)) + ":" + value + "\n";
  }
  head += "\n";
  auto parsed = ParseAnswerHead(head, "GET");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_TRUE(parsed->has_value());
  const Header& header = (*parsed)->head.header;
  std::size_t values = 0;
  std::string_view previous;
  bool ordered = true;
  for (const auto& [name, those] : header) {
    ordered = ordered && previous < name;
    previous = name;
    values += those.size();
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(values, fields);
  EXPECT_EQ(header.Get("R").ToVector(), repeated);
}

// ---- Transparent gzip -----------------------------------------------------

TEST(UndoGzipHeaders, Cases) {
  struct Case {
    Header header;
    bool undone;
    Header after;
  };
  const Case cases[] = {
      {{{"Content-Encoding", {"gzip"}}, {"Content-Length", {"20"}}, {"X", {"y"}}},
       true,
       {{"X", {"y"}}}},
      {{{"Content-Encoding", {"GZIP"}}}, true, {}},
      {{{"Content-Encoding", {"br"}}, {"Content-Length", {"20"}}},
       false,
       {{"Content-Encoding", {"br"}}, {"Content-Length", {"20"}}}},
      {{{"Content-Encoding", {"br", "gzip"}}}, false, {{"Content-Encoding", {"br", "gzip"}}}},
      {{{"Content-Encoding", {"gzip, br"}}}, false, {{"Content-Encoding", {"gzip, br"}}}},
      {{{"Content-Length", {"20"}}}, false, {{"Content-Length", {"20"}}}},
  };
  for (const Case& c : cases) {
    Header header = c.header;
    std::int64_t length = 20;
    EXPECT_EQ(UndoGzipHeaders(header, length), c.undone);
    EXPECT_EQ(header, c.after);
    EXPECT_EQ(length, c.undone ? -1 : 20);
  }
}

// ---- Chunked bodies -------------------------------------------------------

struct Decoded {
  std::string data;
  std::string rest;  // bytes after the body
  bool done = false;
  std::string error;
};

// Feeds input in pieces of the given size, as a transport would.
Decoded Decode(std::string_view input, std::size_t piece) {
  ChunkedDecoder decoder;
  Decoded out;
  std::size_t pos = 0;
  while (pos < input.size() && !decoder.Done()) {
    std::string_view chunk = input.substr(pos, piece);
    while (!chunk.empty() && !decoder.Done()) {
      auto step = decoder.Feed(chunk);
      if (!step) {
        out.error = step.error().message;
        return out;
      }
      EXPECT_TRUE(step->consumed > 0);
      if (step->consumed == 0) return out;
      out.data.append(step->data);
      chunk.remove_prefix(step->consumed);
      pos += step->consumed;
    }
  }
  out.done = decoder.Done();
  out.rest = std::string(input.substr(pos));
  return out;
}

TEST(ChunkedDecoder, Cases) {
  struct Case {
    std::string name;
    std::string input;
    std::string data;
    bool done = true;
    std::string rest;
    std::string error;
  };
  const std::string long_trailer = "0\r\n" + [] {
    std::string lines;
    for (int i = 0; i < 70; ++i) lines += "X-Pad: " + std::string(1000, 'p') + "\r\n";
    return lines;
  }() + "\r\n";
  const Case cases[] = {
      {.name = "one chunk", .input = "5\r\nhello\r\n0\r\n\r\n", .data = "hello"},
      {.name = "several chunks, hex sizes either case",
       .input = "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n000\r\n\r\n",
       .data = "0123456789abcdefghijk"},
      {.name = "extensions ignored",
       .input = "5;name=\"v;x\"\r\nhello\r\n6 ;x\r\n world\r\n0;last\r\n\r\n",
       .data = "hello world"},
      {.name = "bare LF line ends", .input = "5\nhello\n0\n\n", .data = "hello"},
      {.name = "trailers skipped, next answer left",
       .input = "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\nHTTP/1.1 200 OK\r\n",
       .data = "abc",
       .rest = "HTTP/1.1 200 OK\r\n"},
      {.name = "a trailer line of one byte is not blank", .input = "0\r\nx\r\n\r\n", .data = ""},
      {.name = "long size line of zeros",
       .input = std::string(4000, '0') + "1\r\nz\r\n0\r\n\r\n",
       .data = "z"},
      {.name = "largest size", .input = "ffffffffffffffff\r\nabc", .data = "abc", .done = false},
      {.name = "body cut short", .input = "5\r\nhel", .data = "hel", .done = false},
      {.name = "invalid hex",
       .input = "5x\r\nhello\r\n",
       .error = "malformed chunked encoding: invalid byte in chunk size"},
      {.name = "leading blank",
       .input = " 5\r\nhello\r\n",
       .error = "malformed chunked encoding: invalid byte in chunk size"},
      {.name = "negative size",
       .input = "-5\r\n",
       .error = "malformed chunked encoding: invalid byte in chunk size"},
      {.name = "empty size",
       .input = "\r\nhello",
       .error = "malformed chunked encoding: empty chunk size"},
      {.name = "extension without size",
       .input = ";x\r\n",
       .error = "malformed chunked encoding: empty chunk size"},
      {.name = "size overflows",
       .input = "10000000000000000\r\n",
       .error = "malformed chunked encoding: chunk size too large"},
      {.name = "data longer than its size",
       .input = "3\r\nhello\r\n",
       .data = "hel",
       .error = "malformed chunked encoding: missing line end after chunk data"},
      {.name = "CR without LF after data",
       .input = "3\r\nabc\rX",
       .data = "abc",
       .error = "malformed chunked encoding: missing line end after chunk data"},
      {.name = "size line too long",
       .input = std::string(5000, '0') + "\r\n",
       .error = "malformed chunked encoding: chunk size line exceeds 4096 bytes"},
      {.name = "size line too long without end",
       .input = std::string(5000, '1'),
       .error = "malformed chunked encoding: chunk size line exceeds 4096 bytes"},
      {.name = "trailer section too long",
       .input = long_trailer,
       .error = "malformed chunked encoding: trailer section exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Decoded got = Decode(c.input, piece);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.data, c.data);
      if (c.error.empty()) {
        EXPECT_EQ(got.done, c.done);
        EXPECT_EQ(got.rest, c.rest);
      }
    }
  }
}

TEST(ChunkedDecoder, DataIsAViewIntoTheInput) {
  const std::string input = "5\r\nhello\r\n0\r\n\r\n";
  ChunkedDecoder decoder;
  auto step = decoder.Feed(input);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->data, "hello");
  EXPECT_EQ(step->data.data(), input.data() + 3);
  EXPECT_EQ(step->consumed, 8u);
}

TEST(ChunkedDecoder, StaysDoneAndStaysFailed) {
  ChunkedDecoder done;
  ASSERT_TRUE(done.Feed("0\r\n\r\n").has_value());
  ASSERT_TRUE(done.Done());
  auto after = done.Feed("5\r\nhello");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->consumed, 0u);
  EXPECT_TRUE(after->data.empty());

  ChunkedDecoder failed;
  ASSERT_FALSE(failed.Feed("zz\r\n").has_value());
  auto again = failed.Feed("0\r\n\r\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "malformed chunked encoding: invalid byte in chunk size");
  EXPECT_FALSE(failed.Done());
}

}  // namespace
}  // namespace http
