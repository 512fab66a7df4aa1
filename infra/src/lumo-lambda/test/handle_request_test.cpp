// HandleRequest end to end against scripted loopback endpoints: the request
// on the wire, the text form of answers, every failure form, redirects,
// connection reuse and the number of open sockets over many invocations.
#include "handle_request.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "env/environment.h"
#include "lambda/context.h"
#include "testing/masked.h"
#include "testing/scripted_endpoint.h"

namespace {

using lumotest::Answer;
using lumotest::ReceivedRequest;
using lumotest::Reply;
using lumotest::ScriptedEndpoint;

std::expected<std::string, http::Error> Invoke() {
  return HandleRequest(lambda::Context{}, MyEvent{});
}

using lumotest::Masked;

std::string OkWithJson(const std::string& body = "{}") {
  return Answer("HTTP/1.1 200 OK", {{"Content-Type", "application/json"}}, body);
}

class HandleRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::Set("RBAC_URL", "");
    env::Set("RBAC_API_KEY", "");
  }
  static void Point(const std::string& url) { env::Set("RBAC_URL", url); }
};

TEST_F(HandleRequestTest, RendersTheAnswerOfAPlainEndpoint) {
  ScriptedEndpoint endpoint([](const ReceivedRequest&) { return Reply{OkWithJson("{}")}; });
  Point(endpoint.Url());
  auto text = Invoke();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(Masked(*text),
            "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] Content-Type:[application/json]] "
            "0xADDR 2 [] false false map[] 0xADDR <nil>}");
}

TEST_F(HandleRequestTest, SendsTheRequestByteForByte) {
  ScriptedEndpoint endpoint([](const ReceivedRequest&) { return Reply{OkWithJson()}; });
  const std::string host = "127.0.0.1:" + std::to_string(endpoint.port());
  struct Case {
    std::string url;
    std::string key;
    std::string expected_head_tail;  // after the Host line
    std::string expected_body;
  };
  const std::vector<Case> cases = {
      {endpoint.Url("/check?x=1"), "secret",
       "User-Agent: lumo-http/1.0\r\nContent-Length: 20\r\nContent-Type: application/json\r\n"
       "Accept-Encoding: gzip\r\n\r\n",
       R"({"ApiKey": "secret"})"},
      {endpoint.Url("/"), "",
       "User-Agent: lumo-http/1.0\r\nContent-Length: 14\r\nContent-Type: application/json\r\n"
       "Accept-Encoding: gzip\r\n\r\n",
       R"({"ApiKey": ""})"},
      {"http://us%20er:p%40ss@" + host + "/", "a\"b\\c\n",
       "User-Agent: lumo-http/1.0\r\nContent-Length: 23\r\nAuthorization: Basic "
       "dXMgZXI6cEBzcw==\r\n"
       "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n",
       R"({"ApiKey": "a\"b\\c\n"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Point(cases[i].url);
    env::Set("RBAC_API_KEY", cases[i].key);
    ASSERT_TRUE(Invoke().has_value());
    ASSERT_TRUE(endpoint.WaitForRequests(i + 1, std::chrono::seconds(5)));
    const ReceivedRequest request = endpoint.Requests()[i];
    const std::string target = cases[i].url.substr(cases[i].url.find('/', 8));
    EXPECT_EQ(request.head, "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                                cases[i].expected_head_tail);
    EXPECT_EQ(request.body, cases[i].expected_body);
  }
}

TEST_F(HandleRequestTest, TwoInvocationsSendIdenticalRequests) {
  ScriptedEndpoint endpoint([](const ReceivedRequest&) { return Reply{OkWithJson()}; });
  Point(endpoint.Url("/v1/access"));
  env::Set("RBAC_API_KEY", "k-123");
  ASSERT_TRUE(HandleRequest(lambda::Context{}, MyEvent{"x"}).has_value());
  ASSERT_TRUE(HandleRequest(lambda::Context{}, MyEvent{"other"}).has_value());
  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Raw(), requests[1].Raw());
}

TEST_F(HandleRequestTest, ReadsTheSettingsAtEveryCall) {
  ScriptedEndpoint first([](const ReceivedRequest&) { return Reply{OkWithJson()}; });
  ScriptedEndpoint second(
      [](const ReceivedRequest&) { return Reply{Answer("HTTP/1.1 404 Not Found", {}, "")}; });
  Point(first.Url());
  ASSERT_TRUE(Invoke().has_value());
  Point(second.Url());
  auto text = Invoke();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("&{404 Not Found 404 "));
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(second.Requests().size(), 1u);
}

TEST_F(HandleRequestTest, FailsBeforeAnyTrafficOnBadSettings) {
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", R"(Post : unsupported protocol scheme "")"},
      {"ftp://files.example/x", R"(Post ftp://files.example/x: unsupported protocol scheme "ftp")"},
      {"localhost:8080", R"(Post localhost:8080: unsupported protocol scheme "localhost")"},
      {"1.2.3.4:8080", "parse 1.2.3.4:8080: first path segment in URL cannot contain colon"},
      {"http://", "Post http:: http: no Host in request URL"},
      {"http://user:secret@host:bad/path#frag",
       R"(parse http://user:***@host:bad/path: invalid port ":bad" after host)"},
  };
  for (const Case& c : cases) {
    Point(c.url);
    auto text = Invoke();
    ASSERT_FALSE(text.has_value()) << c.url;
    EXPECT_EQ(text.error().message, c.message) << c.url;
  }
}

TEST_F(HandleRequestTest, ConnectionFailureNamesTheRedactedUrl) {
  Point("http://user:secret@127.0.0.1:1/path");
  auto text = Invoke();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message,
            "Post http://user:***@127.0.0.1:1/path: dial tcp 127.0.0.1:1: connect: connection "
            "refused");
  EXPECT_EQ(text.error().message.find("secret"), std::string::npos);
}

TEST_F(HandleRequestTest, RendersEveryKindOfAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expected;  // masked
  };
  const std::vector<Case> cases = {
      {"server error", Answer("HTTP/1.1 500 Internal Server Error", {}, ""),
       "&{500 Internal Server Error 500 HTTP/1.1 1 1 map[Content-Length:[0]] {} 0 [] false false "
       "map[] 0xADDR <nil>}"},
      {"no headers", "HTTP/1.1 204 No Content\r\n\r\n",
       "&{204 No Content 204 HTTP/1.1 1 1 map[] {} 0 [] false false map[] 0xADDR <nil>}"},
      {"sorted and repeated headers",
       Answer("HTTP/1.1 200 OK",
              {{"x-request-id", "r1"},
               {"Set-Cookie", "a=1"},
               {"date", "today"},
               {"Set-Cookie", "b=2"},
               {"Content-Type", "text/plain; charset=utf-8"}},
              "ok"),
       "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] Content-Type:[text/plain; charset=utf-8] "
       "Date:[today] Set-Cookie:[a=1 b=2] X-Request-Id:[r1]] 0xADDR 2 [] false false map[] "
       "0xADDR <nil>}"},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: expires, x-sum\r\n"
       "Content-Length: 9\r\n\r\n2\r\nok\r\n0\r\nExpires: never\r\n\r\n",
       "&{200 OK 200 HTTP/1.1 1 1 map[] 0xADDR -1 [chunked] false false map[Expires:[] X-Sum:[]] "
       "0xADDR <nil>}"},
      {"gzip undone",
       Answer("HTTP/1.1 200 OK", {{"Content-Encoding", "GZIP"}, {"Vary", "Accept-Encoding"}},
              std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00"
                          "\x00\x00",
                          20)),
       "&{200 OK 200 HTTP/1.1 1 1 map[Vary:[Accept-Encoding]] 0xADDR -1 [] false true map[] "
       "0xADDR <nil>}"},
      {"HTTP/1.0 with keep-alive", Answer("HTTP/1.0 200 OK", {{"Connection", "keep-alive"}}, "hi"),
       "&{200 OK 200 HTTP/1.0 1 0 map[Connection:[keep-alive] Content-Length:[2]] 0xADDR 2 [] "
       "false false map[] 0xADDR <nil>}"},
      {"HTTP/1.0 closes", Answer("HTTP/1.0 200 OK", {}, "hi"),
       "&{200 OK 200 HTTP/1.0 1 0 map[Content-Length:[2]] 0xADDR 2 [] true false map[] 0xADDR "
       "<nil>}"},
      {"close removed over 1.1", Answer("HTTP/1.1 200 OK", {{"Connection", "close"}}, "hi"),
       "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2]] 0xADDR 2 [] true false map[] 0xADDR "
       "<nil>}"},
      {"pragma", Answer("HTTP/1.1 200 OK", {{"Pragma", "no-cache"}}, ""),
       "&{200 OK 200 HTTP/1.1 1 1 map[Cache-Control:[no-cache] Content-Length:[0] "
       "Pragma:[no-cache]] {} 0 [] false false map[] 0xADDR <nil>}"},
      {"trailer without chunking", Answer("HTTP/1.1 200 OK", {{"Trailer", "Expires"}}, "hi"),
       "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] Trailer:[Expires]] 0xADDR 2 [] false "
       "false map[] 0xADDR <nil>}"},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
           Answer("HTTP/1.1 200 OK", {}, ""),
       "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[0]] {} 0 [] false false map[] 0xADDR "
       "<nil>}"},
      {"switching protocols carries no body",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       "&{101 Switching Protocols 101 HTTP/1.1 1 1 map[Connection:[Upgrade] Upgrade:[h2c]] {} 0 [] "
       "false false map[] 0xADDR <nil>}"},
      {"status text copied as received",
       Answer("HTTP/1.1   201 Créé  sans   souci", {{"X-Note", "a  b"}}, ""),
       "&{201 Créé  sans   souci 201 HTTP/1.1 1 1 map[Content-Length:[0] X-Note:[a  b]] {} 0 [] "
       "false false map[] 0xADDR <nil>}"},
  };
  for (const Case& c : cases) {
    ScriptedEndpoint endpoint([&](const ReceivedRequest&) { return Reply{c.answer, true}; });
    Point(endpoint.Url());
    auto text = Invoke();
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message;
    EXPECT_EQ(Masked(*text), c.expected) << c.name;
  }
}

TEST_F(HandleRequestTest, MalformedAnswersFailWithTheCause) {
  struct Case {
    std::string answer;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1\r\n\r\n", R"(malformed HTTP response "HTTP/1.1")"},
      {"HTTP/1.1 2000 OK\r\n\r\n", R"(malformed HTTP status code "2000")"},
      {"HTTQ/1.1 200 OK\r\n\r\n", R"(malformed HTTP version "HTTQ/1.1")"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       R"(unsupported transfer encoding: "gzip")"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\n\r\n",
       "too many 1xx informational responses"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    ScriptedEndpoint endpoint([&](const ReceivedRequest&) { return Reply{c.answer, true}; });
    Point(endpoint.Url());
    auto text = Invoke();
    ASSERT_FALSE(text.has_value()) << c.answer;
    EXPECT_EQ(text.error().message, "Post " + endpoint.Url() + ": " + c.cause);
  }
}

// Answers a redirect chain: /r1 -> /r2 -> ... -> /rN, then 200.
Reply Chain(const ReceivedRequest& request, int redirects, int code) {
  const std::string line = request.RequestLine();
  const auto start = line.find("/r") + 2;
  const int step = start == 1 ? 0 : std::stoi(line.substr(start));
  if (step < redirects) {
    return Reply{Answer("HTTP/1.1 " + std::to_string(code) + " Moved",
                        {{"Location", "/r" + std::to_string(step + 1)}}, "moved")};
  }
  return Reply{OkWithJson()};
}

TEST_F(HandleRequestTest, FollowsRedirectsAsTheirCodesSay) {
  for (const int code : {301, 302, 303, 307, 308}) {
    ScriptedEndpoint endpoint([&](const ReceivedRequest& r) { return Chain(r, 1, code); });
    Point("http://u:p@127.0.0.1:" + std::to_string(endpoint.port()) + "/r0?q=1#top");
    env::Set("RBAC_API_KEY", "k");
    auto text = Invoke();
    ASSERT_TRUE(text.has_value()) << code;
    EXPECT_TRUE(text->starts_with("&{200 OK")) << code;
    const auto requests = endpoint.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection) << "short body drained, reused";
    const std::string host = "127.0.0.1:" + std::to_string(endpoint.port());
    const std::string referer = "Referer: http://" + host + "/r0?q=1#top\r\n";
    if (code == 307 || code == 308) {
      EXPECT_EQ(requests[1].head,
                "POST /r1 HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: lumo-http/1.0\r\nContent-Length: 15\r\n"
                    "Authorization: Basic dTpw\r\nContent-Type: application/json\r\n" +
                    referer + "Accept-Encoding: gzip\r\n\r\n");
      EXPECT_EQ(requests[1].body, R"({"ApiKey": "k"})");
    } else {
      EXPECT_EQ(requests[1].head,
                "GET /r1 HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: lumo-http/1.0\r\n"
                    "Authorization: Basic dTpw\r\nContent-Type: application/json\r\n" +
                    referer + "Accept-Encoding: gzip\r\n\r\n");
      EXPECT_EQ(requests[1].body, "");
    }
  }
}

TEST_F(HandleRequestTest, StopsAtTheTenthRedirect) {
  ScriptedEndpoint nine([](const ReceivedRequest& r) { return Chain(r, 9, 302); });
  Point(nine.Url("/r0"));
  auto text = Invoke();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(nine.Requests().size(), 10u);

  ScriptedEndpoint ten([](const ReceivedRequest& r) { return Chain(r, 10, 302); });
  Point(ten.Url("/r0"));
  text = Invoke();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "Post /r10: stopped after 10 redirects");
  EXPECT_EQ(ten.Requests().size(), 10u);
}

TEST_F(HandleRequestTest, RedirectsWithoutUsableLocation) {
  ScriptedEndpoint endpoint([](const ReceivedRequest& r) {
    const std::string line = r.RequestLine();
    if (line.find("/missing302") != std::string::npos)
      return Reply{Answer("HTTP/1.1 302 Found", {}, "")};
    if (line.find("/missing307") != std::string::npos) {
      return Reply{Answer("HTTP/1.1 307 Temporary Redirect", {}, "")};
    }
    return Reply{Answer("HTTP/1.1 301 Moved Permanently", {{"Location", "http://[::1"}}, "")};
  });
  Point(endpoint.Url("/missing302"));
  auto text = Invoke();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message,
            "Post " + endpoint.Url("/missing302") + ": 302 response missing Location header");

  Point(endpoint.Url("/missing307"));
  text = Invoke();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("&{307 Temporary Redirect 307 "));

  Point(endpoint.Url("/bad"));
  text = Invoke();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "Post " + endpoint.Url("/bad") +
                                      R"(: failed to parse Location header "http://[::1": )"
                                      R"(parse http://[::1: missing ']' in host)");
}

TEST_F(HandleRequestTest, CredentialsStayWithTheirHostAcrossRedirects) {
  ScriptedEndpoint target([](const ReceivedRequest&) { return Reply{OkWithJson()}; });
  ScriptedEndpoint origin([&](const ReceivedRequest&) {
    return Reply{
        Answer("HTTP/1.1 302 Found",
               {{"Location", "http://localhost:" + std::to_string(target.port()) + "/next"}}, "")};
  });
  Point("http://user:pw@127.0.0.1:" + std::to_string(origin.port()) + "/start");
  ASSERT_TRUE(Invoke().has_value());
  ASSERT_EQ(target.Requests().size(), 1u);
  const std::string head = target.Requests()[0].head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos);
  EXPECT_NE(
      head.find("\r\nReferer: http://127.0.0.1:" + std::to_string(origin.port()) + "/start\r\n"),
      std::string::npos)
      << "the user part is left out of the Referer";
}

TEST_F(HandleRequestTest, CredentialsFollowAnAbsoluteRedirectToTheSameHost) {
  ScriptedEndpoint endpoint([&](const ReceivedRequest& r) {
    if (r.RequestLine().find(" /start ") == std::string::npos) return Reply{OkWithJson()};
    return Reply{
        Answer("HTTP/1.1 307 Temporary Redirect",
               {{"Location", "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/b"}}, "")};
  });
  Point("http://user:pw@127.0.0.1:" + std::to_string(endpoint.port()) + "/start");
  ASSERT_TRUE(Invoke().has_value());
  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].head.find("\r\nAuthorization: Basic dXNlcjpwdw==\r\n"), std::string::npos)
      << requests[1].head;
}

TEST_F(HandleRequestTest, RequestLinesKeepTheirThreeParts) {
  ScriptedEndpoint endpoint([](const ReceivedRequest& r) {
    if (r.RequestLine().starts_with("POST")) {
      return Reply{Answer("HTTP/1.1 302 Found", {{"Location", "/next%20page?a b"}}, "")};
    }
    return Reply{OkWithJson()};
  });
  Point(endpoint.Url("/start?x y"));
  ASSERT_TRUE(Invoke().has_value());
  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].RequestLine(), "POST /start?x%20y HTTP/1.1");
  EXPECT_EQ(requests[1].RequestLine(), "GET /next%20page?a%20b HTTP/1.1");
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST_F(HandleRequestTest, ManyInvocationsKeepTheSocketCountFlat) {
  const std::string long_body(10000, 'x');
  ScriptedEndpoint short_answers([](const ReceivedRequest&) { return Reply{OkWithJson("{}")}; });
  ScriptedEndpoint long_answers(
      [&](const ReceivedRequest&) { return Reply{Answer("HTTP/1.1 200 OK", {}, long_body)}; });
  ScriptedEndpoint chunked_answers([](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"};
  });

  Point(short_answers.Url());
  ASSERT_TRUE(Invoke().has_value());
  const int baseline = OpenDescriptors();
  for (int i = 0; i < 200; ++i) {
    for (ScriptedEndpoint* endpoint : {&short_answers, &long_answers, &chunked_answers}) {
      Point(endpoint->Url());
      ASSERT_TRUE(Invoke().has_value());
    }
  }
  // The endpoint's side of each closed connection goes away on its own thread.
  for (int i = 0; i < 200 && long_answers.OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(long_answers.OpenConnections(), 0);
  // The baseline had the short endpoint's connection (both ends); the chunked
  // endpoint's kept connection adds its two ends, nothing else may remain.
  EXPECT_LE(OpenDescriptors(), baseline + 2);
  EXPECT_EQ(short_answers.AcceptedConnections(), 1) << "kept alive and reused";
  EXPECT_EQ(chunked_answers.AcceptedConnections(), 1) << "drained and reused";
  EXPECT_EQ(long_answers.AcceptedConnections(), 200) << "too long to drain: closed";
}

TEST_F(HandleRequestTest, AnIdleConnectionDroppedByTheServerIsReplaced) {
  ScriptedEndpoint endpoint([](const ReceivedRequest&) { return Reply{OkWithJson()}; });
  Point(endpoint.Url());
  ASSERT_TRUE(Invoke().has_value());
  endpoint.DropConnections();
  auto text = Invoke();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(endpoint.AcceptedConnections(), 2);
}

TEST_F(HandleRequestTest, ConcurrentInvocationsShareTheClient) {
  ScriptedEndpoint endpoint([](const ReceivedRequest&) { return Reply{OkWithJson()}; });
  Point(endpoint.Url());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) ok += Invoke().has_value() ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(endpoint.Requests().size(), 200u);
  EXPECT_LE(endpoint.AcceptedConnections(), 200);
}

}  // namespace
