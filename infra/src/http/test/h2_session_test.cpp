#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "h2.h"
#include "http/http1.h"
#include "http/socket.h"
#include "http/status_text.h"
#include "testing/client_streams.h"
#include "testing/h2_server.h"

namespace {

using http::Answer;
using http::BodyForm;
using http::H2Session;
using http::Header;
using http::Request;
using lumotest::H2Fields;
using lumotest::H2ReceivedRequest;
using lumotest::H2Reply;
using lumotest::H2Server;
using lumotest::H2ServerOptions;
using namespace std::chrono_literals;

// A session over a plain loopback connection to server.
std::shared_ptr<H2Session> Connect(const H2Server& server) {
  http::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to the test server failed";
    return nullptr;
  }
  auto session = H2Session::Start(http::WrapSocket(std::move(socket)));
  if (!session) {
    ADD_FAILURE() << session.error().message;
    return nullptr;
  }
  return *session;
}

std::shared_ptr<const Request> MakeRequest(const H2Server& server, std::string path,
                                           std::string method = "GET",
                                           std::shared_ptr<const std::string> body = nullptr) {
  auto request = std::make_shared<Request>();
  request->method = std::move(method);
  request->url.scheme = "http";
  request->url.host = "127.0.0.1:" + std::to_string(server.port());
  request->url.path = std::move(path);
  request->body = std::move(body);
  return request;
}

// In pieces that do not divide the frame size.
std::string ReadAll(http::BodyStream& body) { return lumotest::ReadAll(body, 7000); }

// Answers every request with reply, whatever it asked for.
H2Server::Script Always(H2Reply reply) {
  return [reply](const H2ReceivedRequest&) { return reply; };
}

std::string PathOf(const H2ReceivedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == ":path") return value;
  }
  return "";
}

// A body of size bytes of fill that begins with the request's path.
std::string BodyNamingItsPath(const H2ReceivedRequest& request, std::size_t size, char fill) {
  std::string body(size, fill);
  const std::string path = PathOf(request);
  body.replace(0, path.size(), path);
  return body;
}

// threads callers, each asking per_thread times on paths of its own, each
// answer read whole; returns how many came back as BodyNamingItsPath made
// them, and fails the test with any caller's error.
int CallersGetTheirOwnAnswers(H2Session& session, const H2Server& server, int threads,
                              int per_thread, std::size_t size, char fill) {
  std::atomic<int> good{0};
  std::vector<std::string> errors(threads);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto answer = session.RoundTrip(MakeRequest(server, path));
        if (!answer) {
          errors[t] = answer.error().message;
          return;
        }
        const std::string body = ReadAll(*answer->body);
        if (body.size() == size && body.starts_with(path + fill)) ++good;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  return good.load();
}

H2Fields Interim() { return H2Fields{{":status", "103"}, {"link", "</style.css>; rel=preload"}}; }

std::vector<H2Fields> Interims(int count) { return std::vector<H2Fields>(count, Interim()); }

TEST(H2StatusText, PhrasesAndCodesWithout) {
  struct Case {
    int code;
    std::string_view text;
  } cases[] = {{100, "Continue"},
               {200, "OK"},
               {203, "Non-Authoritative Information"},
               {226, "IM Used"},
               {308, "Permanent Redirect"},
               {404, "Not Found"},
               {418, "I'm a teapot"},
               {451, "Unavailable For Legal Reasons"},
               {511, "Network Authentication Required"},
               {299, ""},
               {306, ""},
               {0, ""},
               {999, ""}};
  for (const auto& c : cases) EXPECT_EQ(http::StatusText(c.code), c.text) << c.code;
}

TEST(H2Session, SendsTheHeaderBlockInOrder) {
  H2Server server(Always({}));
  ASSERT_NE(server.port(), 0);
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::string authority = "127.0.0.1:" + std::to_string(server.port());

  auto post = std::make_shared<Request>();
  post->method = "POST";
  post->url.scheme = "http";
  post->url.host = authority;
  post->url.path = "/v1/check";
  post->url.raw_query = "a=1";
  post->url.user = http::UserInfo{"user", "pa ss", true};
  post->header.Set("Content-Type", "application/json");
  post->header.Set("Referer", "http://127.0.0.1/start?x=1#top");
  post->body = std::make_shared<std::string>(R"({"ApiKey": "k"})");

  auto get = MakeRequest(server, "");

  struct Case {
    std::shared_ptr<const Request> request;
    H2Fields expected;
    std::string body;
  } cases[] = {
      {post,
       {{":method", "POST"},
        {":scheme", "http"},
        {":authority", authority},
        {":path", "/v1/check?a=1"},
        {"user-agent", std::string(http::kUserAgent)},
        {"content-length", "15"},
        {"authorization", "Basic dXNlcjpwYSBzcw=="},
        {"content-type", "application/json"},
        {"referer", "http://127.0.0.1/start?x=1#top"},
        {"accept-encoding", "gzip"}},
       R"({"ApiKey": "k"})"},
      {get,
       {{":method", "GET"},
        {":scheme", "http"},
        {":authority", authority},
        {":path", "/"},
        {"user-agent", std::string(http::kUserAgent)},
        {"accept-encoding", "gzip"}},
       ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto answer = session->RoundTrip(cases[i].request);
    ASSERT_TRUE(answer) << answer.error().message;
    auto received = server.Requests();
    ASSERT_EQ(received.size(), i + 1);
    EXPECT_EQ(received[i].headers, cases[i].expected) << i;
    EXPECT_EQ(received[i].body, cases[i].body) << i;
  }
}

TEST(H2Session, LargeUploadWaitsForTheServersWindow) {
  H2Server server(Always({}));
  auto session = Connect(server);
  ASSERT_TRUE(session);
  auto body = std::make_shared<std::string>(300000, 'u');
  for (std::size_t i = 0; i < body->size(); i += 997) (*body)[i] = char('a' + i % 26);
  auto answer = session->RoundTrip(MakeRequest(server, "/up", "POST", body));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, *body);
}

struct AnswerCase {
  std::string name;
  H2Reply reply;
  std::string status;
  int status_code;
  Header header;
  std::int64_t content_length;
  bool uncompressed = false;
  BodyForm body_form = BodyForm::kBoxedStream;
  Header trailer = {};
  std::string body = {};
};

TEST(H2Session, AnswerRecord) {
  H2Reply gzip;
  gzip.headers = {{":status", "200"}, {"content-encoding", "gzip"}, {"content-length", "4"}};
  gzip.body = "\x1f\x8b..";
  H2Reply upper_gzip = gzip;
  upper_gzip.headers[1].second = "GZIP";
  H2Reply gzip_no_body = gzip;
  gzip_no_body.end_stream_on_headers = true;
  H2Reply gzip_second = gzip;
  gzip_second.headers = {
      {":status", "200"}, {"content-encoding", "br"}, {"content-encoding", "gzip"}};

  const AnswerCase cases[] = {
      {"ok with length",
       {.headers = {{":status", "200"}, {"content-length", "2"}, {"content-type", "text/plain"}},
        .body = "ok"},
       "200 OK",
       200,
       Header{{"Content-Length", {"2"}}, {"Content-Type", {"text/plain"}}},
       2,
       false,
       BodyForm::kBoxedStream,
       {},
       "ok"},
      {"not found",
       {.headers = {{":status", "404"}}, .body = "nope"},
       "404 Not Found",
       404,
       {},
       -1,
       false,
       BodyForm::kBoxedStream,
       {},
       "nope"},
      {"code without phrase", {.headers = {{":status", "299"}}}, "299 ", 299, {}, -1},
      {"no content ends the stream",
       {.headers = {{":status", "204"}}, .end_stream_on_headers = true},
       "204 No Content",
       204,
       {},
       0},
      {"headers ending the stream mean length 0",
       {.headers = {{":status", "200"}, {"content-length", "5"}}, .end_stream_on_headers = true},
       "200 OK",
       200,
       Header{{"Content-Length", {"5"}}},
       0},
      {"empty body after the headers", {.headers = {{":status", "200"}}}, "200 OK", 200, {}, -1},
      {"duplicate content-length",
       {.headers = {{":status", "200"}, {"content-length", "3"}, {"content-length", "3"}},
        .body = "abc"},
       "200 OK",
       200,
       Header{{"Content-Length", {"3", "3"}}},
       -1,
       false,
       BodyForm::kBoxedStream,
       {},
       "abc"},
      {"signed content-length",
       {.headers = {{":status", "200"}, {"content-length", "+3"}}, .body = "abc"},
       "200 OK",
       200,
       Header{{"Content-Length", {"+3"}}},
       -1,
       false,
       BodyForm::kBoxedStream,
       {},
       "abc"},
      {"gzip undone", gzip, "200 OK", 200, {}, -1, true, BodyForm::kStream, {}, "\x1f\x8b.."},
      {"GZIP kept",
       upper_gzip,
       "200 OK",
       200,
       Header{{"Content-Encoding", {"GZIP"}}, {"Content-Length", {"4"}}},
       4,
       false,
       BodyForm::kBoxedStream,
       {},
       "\x1f\x8b.."},
      {"gzip without body kept", gzip_no_body, "200 OK", 200,
       Header{{"Content-Encoding", {"gzip"}}, {"Content-Length", {"4"}}}, 0},
      {"gzip as second coding kept",
       gzip_second,
       "200 OK",
       200,
       Header{{"Content-Encoding", {"br", "gzip"}}},
       -1,
       false,
       BodyForm::kBoxedStream,
       {},
       "\x1f\x8b.."},
      {"trailers announced",
       {.headers = {{":status", "200"}, {"trailer", "x-checksum, grpc-status"}, {"trailer", "x-b"}},
        .body = "data",
        .trailers = {{"x-checksum", "abc"}, {"grpc-status", "0"}, {"x-b", "1"}}},
       "200 OK",
       200,
       {},
       -1,
       false,
       BodyForm::kBoxedStream,
       Header{{"Grpc-Status", {}}, {"X-B", {}}, {"X-Checksum", {}}},
       "data"},
      {"duplicates in order, names canonical",
       {.headers = {{":status", "200"},
                    {"set-cookie", "b=2"},
                    {"x-request-id", "r1"},
                    {"set-cookie", "a=1"}}},
       "200 OK",
       200,
       Header{{"Set-Cookie", {"b=2", "a=1"}}, {"X-Request-Id", {"r1"}}},
       -1},
      {"interim answers skipped",
       {.interim = {{{":status", "100"}}, Interim()}, .headers = {{":status", "201"}}},
       "201 Created",
       201,
       {},
       -1},
      {"five interim answers still pass",
       {.interim = Interims(5), .headers = {{":status", "200"}}},
       "200 OK",
       200,
       {},
       -1},
  };

  auto by_path = [&](const H2ReceivedRequest& r) {
    for (const auto& [name, value] : r.headers) {
      if (name == ":path") return cases[std::stoul(value.substr(1))].reply;
    }
    return H2Reply{};
  };
  H2Server server(by_path);
  auto session = Connect(server);
  ASSERT_TRUE(session);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const AnswerCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto request = MakeRequest(server, "/" + std::to_string(i));
    auto answer = session->RoundTrip(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->status_code, c.status_code);
    EXPECT_EQ(answer->proto, "HTTP/2.0");
    EXPECT_EQ(answer->proto_major, 2);
    EXPECT_EQ(answer->proto_minor, 0);
    EXPECT_EQ(answer->header, c.header);
    EXPECT_EQ(answer->content_length, c.content_length);
    EXPECT_TRUE(answer->transfer_encoding.empty());
    EXPECT_FALSE(answer->close);
    EXPECT_EQ(answer->uncompressed, c.uncompressed);
    EXPECT_EQ(answer->body_form, c.body_form);
    EXPECT_EQ(answer->trailer, c.trailer);
    EXPECT_EQ(answer->request, request);
    EXPECT_EQ(answer->tls, nullptr);
    ASSERT_NE(answer->body, nullptr);
    EXPECT_EQ(ReadAll(*answer->body), c.body);
  }
  EXPECT_EQ(server.Connections(), 1);
}

H2Fields HugeHeaderList() {
  H2Fields fields = {{":status", "200"}};
  for (int i = 0; i < 20; ++i)
    fields.emplace_back("x-big-" + std::to_string(i), std::string(60000, 'v'));
  return fields;
}

// A malformed answer fails its request with its cause and retires the
// session: it takes no more requests, and one offered to it is refused as
// unsent, so that it can go out on another connection.
TEST(H2Session, MalformedAnswersRetireTheSession) {
  struct Case {
    std::string name;
    H2Reply reply;
    std::string error;
  } cases[] = {
      {"six interim answers", {.interim = Interims(6)}, "too many 1xx informational responses"},
      {"no status",
       {.headers = {{"content-type", "text/plain"}}},
       "malformed response from server: missing status pseudo header"},
      {"text status",
       {.headers = {{":status", "OK"}}},
       "malformed response from server: malformed non-numeric status pseudo header"},
      {"signed status",
       {.headers = {{":status", "+20"}}},
       "malformed response from server: malformed non-numeric status pseudo header"},
      {"interim ends the stream",
       {.headers = {{":status", "103"}}, .end_stream_on_headers = true},
       "malformed response from server: 1xx informational response ended the stream"},
      {"header list over the cap",
       {.headers = HugeHeaderList()},
       "server response headers exceeded 1048576 bytes; aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Server server(Always(c.reply));
    auto session = Connect(server);
    ASSERT_TRUE(session);
    auto failed = session->RoundTrip(MakeRequest(server, "/bad"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_FALSE(session->CanTakeRequest());
    auto next = session->RoundTrip(MakeRequest(server, "/next"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, http::ErrorKind::kNotSent);
    EXPECT_TRUE(server.WaitForClosedConnections(1, 5s));
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(H2Session, BodyBeyondTheWindowsIsReadToTheEnd) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  H2Server server(Always({.body = big}));
  auto session = Connect(server);
  ASSERT_TRUE(session);
  for (int round = 0; round < 2; ++round) {
    auto answer = session->RoundTrip(MakeRequest(server, "/big"));
    ASSERT_TRUE(answer) << answer.error().message;
    std::string got = ReadAll(*answer->body);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    std::array<char, 16> after;
    auto end = answer->body->Read(after);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
  }
  EXPECT_TRUE(server.Resets().empty());
}

TEST(H2Session, UnreadBodyResetsItsStreamAndTheSessionGoesOn) {
  H2Server server([](const H2ReceivedRequest& r) {
    for (const auto& [name, value] : r.headers) {
      if (name == ":path" && value == "/endless") {
        return H2Reply{.body = "partial", .keep_open = true};
      }
      if (name == ":path" && value == "/big") return H2Reply{.body = std::string(2 << 20, 'b')};
    }
    return H2Reply{.body = "next"};
  });
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::int32_t endless_id = 0;
  {
    auto answer = session->RoundTrip(MakeRequest(server, "/endless"));
    ASSERT_TRUE(answer) << answer.error().message;
    std::array<char, 4> some;
    auto n = answer->body->Read(some);
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0u);
    endless_id = server.Requests().at(0).stream_id;
  }
  ASSERT_TRUE(server.WaitForResets(1, 5s));
  auto resets = server.Resets();
  EXPECT_EQ(resets[0].stream_id, endless_id);
  EXPECT_EQ(resets[0].code, std::uint32_t{NGHTTP2_CANCEL});

  // Bodies dropped after their first bytes must give their share of the
  // connection window back, or the session stalls well before the end.
  for (int i = 0; i < 20; ++i) {
    auto answer = session->RoundTrip(MakeRequest(server, "/big"));
    ASSERT_TRUE(answer) << answer.error().message;
    std::array<char, 1> one;
    ASSERT_TRUE(answer->body->Read(one));
  }

  auto next = session->RoundTrip(MakeRequest(server, "/next"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(ReadAll(*next->body), "next");
  EXPECT_EQ(server.Connections(), 1);
}

// A body released before its end while another caller holds the I/O turn is
// left to the session, not slept on by its caller: the holder, still waiting
// for its own answer, resets it once the drain time is over, and the session
// goes on with the next requests.
TEST(H2Session, BodyReleasedWhileAnotherReadsIsResetByTheSession) {
  H2Server server([](const H2ReceivedRequest& r) {
    for (const auto& [name, value] : r.headers) {
      if (name == ":path" && value == "/endless") {
        return H2Reply{.body = "partial", .keep_open = true};
      }
      if (name == ":path" && value == "/waits") {
        return H2Reply{.body = "waited", .defer_until_requests = 4, .defer_limit = 20s};
      }
    }
    return H2Reply{.body = "next"};
  });
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::atomic<bool> waiter_done{false};
  std::string waited;
  std::thread waiter([&] {
    auto answer = session->RoundTrip(MakeRequest(server, "/waits"));
    waited = answer ? ReadAll(*answer->body) : answer.error().message;
    waiter_done = true;
  });
  ASSERT_TRUE(server.WaitForRequests(1, 5s));  // the waiter holds the turn from here
  std::int32_t endless_id = 0;
  {
    auto answer = session->RoundTrip(MakeRequest(server, "/endless"));
    ASSERT_TRUE(answer) << answer.error().message;
    std::array<char, 4> some;
    ASSERT_TRUE(answer->body->Read(some));
    for (const auto& request : server.Requests()) {
      for (const auto& [name, value] : request.headers) {
        if (name == ":path" && value == "/endless") endless_id = request.stream_id;
      }
    }
  }
  auto next = session->RoundTrip(MakeRequest(server, "/next"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(ReadAll(*next->body), "next");
  // Three requests in: the waiter's answer is still held back, yet the
  // released stream is reset by the session it drives.
  ASSERT_TRUE(server.WaitForResets(1, 5s));
  EXPECT_FALSE(waiter_done.load());
  auto last = session->RoundTrip(MakeRequest(server, "/next"));
  ASSERT_TRUE(last) << last.error().message;
  waiter.join();
  EXPECT_EQ(waited, "waited");
  const auto resets = server.Resets();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].stream_id, endless_id);
  EXPECT_EQ(resets[0].code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_TRUE(session->CanTakeRequest());
  EXPECT_EQ(server.Connections(), 1);
}

TEST(H2Session, FinishedBodyIsNotReset) {
  H2Server server(Always({.body = "done"}));
  auto session = Connect(server);
  ASSERT_TRUE(session);
  {
    auto answer = session->RoundTrip(MakeRequest(server, "/a"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(ReadAll(*answer->body), "done");
  }
  // A second round trip orders the check after anything the first could send.
  auto second = session->RoundTrip(MakeRequest(server, "/b"));
  ASSERT_TRUE(second);
  for (const auto& reset : server.Resets()) {
    EXPECT_NE(reset.stream_id, server.Requests().at(0).stream_id);
  }
}

TEST(H2Session, ConcurrentRequestsShareOneConnection) {
  constexpr int kThreads = 4;
  // No answer goes out before all requests are open at once.
  H2Server server([](const H2ReceivedRequest& r) {
    return H2Reply{.body = "for " + PathOf(r), .defer_until_requests = kThreads};
  });
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto answer = session->RoundTrip(MakeRequest(server, "/t" + std::to_string(i)));
      if (!answer) {
        results[i] = answer.error().message;
        return;
      }
      results[i] = answer->status + " " + ReadAll(*answer->body);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], "200 OK for /t" + std::to_string(i));
  EXPECT_EQ(server.Connections(), 1);
  std::set<std::int32_t> ids;
  for (const auto& r : server.Requests()) ids.insert(r.stream_id);
  EXPECT_EQ(ids.size(), std::size_t{kThreads});
}

// Many callers taking turns at the socket while they read their bodies.
TEST(H2Session, ManyThreadsReadBodiesOnOneSession) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  H2Server server([](const H2ReceivedRequest& r) {
    return H2Reply{.body = BodyNamingItsPath(r, 150000, 'x')};
  });
  auto session = Connect(server);
  ASSERT_TRUE(session);
  EXPECT_EQ(CallersGetTheirOwnAnswers(*session, server, kThreads, kPerThread, 150000, 'x'),
            kThreads * kPerThread);
  EXPECT_EQ(server.Connections(), 1);
}

// Short answers that come in whole while their callers sleep give their
// window back as they are handed out: more bytes than the connection's
// window go through, each caller gets its own answer, and the session never
// stalls.
TEST(H2Session, WholeAnswersOfSleepingCallersGiveTheWindowBack) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;  // 8 × 300 × 8 KiB: 19 MiB, beyond the 16 MiB window
  // Each answer waits until every caller has its next request out, so all
  // but the one driving the session sleep while theirs come in.
  std::atomic<std::size_t> seen{0};
  H2Server server([&seen](const H2ReceivedRequest& r) {
    const std::size_t all = std::size_t{kThreads} * kPerThread;
    return H2Reply{.body = BodyNamingItsPath(r, 8 << 10, 'w'),
                   .defer_until_requests = std::min(all, ++seen + kThreads - 1)};
  });
  auto session = Connect(server);
  ASSERT_TRUE(session);
  EXPECT_EQ(CallersGetTheirOwnAnswers(*session, server, kThreads, kPerThread, 8 << 10, 'w'),
            kThreads * kPerThread);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(server.Resets().empty());
}

// Callers that sleep while their streams' news comes in are handed what the
// I/O turn's holder decided for them, each their own: a whole answer, a head
// whose body is still coming in, or the stream's failure. The session goes on.
TEST(H2Session, OutcomesDecidedForSleepingCallersAreTheirOwn) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 45;
  constexpr std::size_t kWhole = 100, kStreamed = 300000;  // beyond a frame and a read
  // The kind of answer a request gets, by the number its path ends in.
  const auto kind = [](const std::string& path) {
    return std::stoi(path.substr(path.rfind('/') + 1)) % 3;
  };
  // As above, all but the caller driving the session sleep while theirs come in.
  std::atomic<std::size_t> seen{0};
  H2Server server([&](const H2ReceivedRequest& r) {
    const std::size_t due = std::min(std::size_t{kThreads} * kPerThread, ++seen + kThreads - 1);
    switch (kind(PathOf(r))) {
      case 0:
        return H2Reply{.body = BodyNamingItsPath(r, kWhole, 'w'), .defer_until_requests = due};
      case 1:
        return H2Reply{.body = BodyNamingItsPath(r, kStreamed, 's'), .defer_until_requests = due};
      default:  // reset before any answer (INTERNAL_ERROR)
        return H2Reply{.defer_until_requests = due, .raw = [](std::int32_t id) {
                         return lumotest::H2Frame(NGHTTP2_RST_STREAM, 0, id,
                                                  std::string("\0\0\0\2", 4));
                       }};
    }
  });
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread && wrong[t].empty(); ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto answer = session->RoundTrip(MakeRequest(server, path));
        if (kind(path) == 2) {
          if (answer || answer.error().kind != http::ErrorKind::kUnanswered) {
            wrong[t] = path + ": not the stream's reset";
          }
          continue;
        }
        if (!answer) {
          wrong[t] = path + ": " + answer.error().message;
          continue;
        }
        const std::string body = ReadAll(*answer->body);
        const std::size_t size = kind(path) == 0 ? kWhole : kStreamed;
        if (body.size() != size || !body.starts_with(path + (kind(path) == 0 ? 'w' : 's'))) {
          wrong[t] = path + ": another answer's body";
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& w : wrong) EXPECT_EQ(w, "");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(session->State().open);
}

// Once the SETTINGS are in, a hook set afterwards is told at once, though
// another caller holds the I/O turn while it waits for its answer: the pool's
// callers wait for that news before they dial another session.
TEST(H2Session, SettledIsToldAtOnceWhileAnotherCallerHoldsTheTurn) {
  H2Server server(Always({.body = "late", .defer_until_requests = 2}));
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::thread holder([&] {
    auto answer = session->RoundTrip(MakeRequest(server, "/held"));
    EXPECT_TRUE(answer.has_value());
  });
  // Its stream is open and another may follow: the server's limit is known.
  for (int looks = 0; looks < 1000 && server.Requests().empty(); ++looks) {
    std::this_thread::sleep_for(2ms);
  }
  for (int looks = 0; looks < 1000 && !session->State().can_take_request; ++looks) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(server.Requests().size(), 1u);
  std::atomic<bool> told{false};
  session->WhenSettled([&] { told = true; });
  EXPECT_TRUE(told.load());
  // A second request lets the server answer both.
  auto second = session->RoundTrip(MakeRequest(server, "/second"));
  EXPECT_TRUE(second.has_value());
  holder.join();
}

TEST(H2Session, PeerStreamLimitStopsNewRequests) {
  H2ServerOptions options;
  options.max_concurrent_streams = 1;
  H2Server server(Always({.body = "open", .keep_open = true}), options);
  auto session = Connect(server);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->CanTakeRequest());
  {
    auto answer = session->RoundTrip(MakeRequest(server, "/one"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(session->CanTakeRequest());
  }
  EXPECT_TRUE(session->CanTakeRequest());
}

// Promises are made without the session's lock: hammered from many threads
// while one caller drives the session, they never exceed the server's limit,
// only one is made before its SETTINGS came, and none once the session has
// ended, whichever way it ends.
TEST(H2Session, PromisesStayWithinTheLimitWhileTheSessionSettlesAndEnds) {
  constexpr int kLimit = 3;
  constexpr int kHammers = 8;
  constexpr int kRequests = 200;
  struct Case {
    std::string name;
    H2Reply ending;  // the answer to the last request
    bool answered;   // the last request gets its answer
  } cases[] = {
      {"GOAWAY", {.body = "last", .goaway_last_stream_id = 0x7fffffff}, true},
      {"connection closed",
       {.body = "last", .end_connection = lumotest::H2ConnectionEnd::kClose, .end_after = 0ms},
       true},
      {"retired for a malformed answer", {.headers = {{":status", "OK"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2ServerOptions options;
    options.max_concurrent_streams = kLimit;
    H2Server server(
        [&c](const H2ReceivedRequest& r) {
          for (const auto& [name, value] : r.headers) {
            if (name == ":path" && value == "/end") return c.ending;
          }
          return H2Reply{.body = "ok"};
        },
        options);
    auto session = Connect(server);
    ASSERT_TRUE(session);

    // Before the SETTINGS are taken in, one stream in all is promised.
    std::atomic<int> early{0};
    {
      std::vector<std::jthread> hammers;
      for (int t = 0; t < kHammers; ++t) {
        hammers.emplace_back([&] {
          for (int i = 0; i < 200; ++i) {
            if (session->TryReserve() == http::H2Promise::kPromised) ++early;
          }
        });
      }
    }
    EXPECT_EQ(early.load(), 1);
    for (int i = 0; i < early.load(); ++i) session->Unreserve();

    // held never counts more than the hammers have taken (it rises after a
    // promise and falls before it is given back). While the driving caller
    // holds a promise of its own, they may take one stream less.
    std::atomic<int> held{0};
    std::atomic<int> most{0};
    int most_beside_driver = 0;
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    std::atomic<int> late{0};  // promises asked for after the end was seen
    std::vector<std::jthread> hammers;
    for (int t = 0; t < kHammers; ++t) {
      hammers.emplace_back([&] {
        while (!stop.load()) {
          const bool after_end = ended.load();
          if (session->TryReserve() != http::H2Promise::kPromised) {
            std::this_thread::yield();
            continue;
          }
          if (after_end) ++late;
          const int now = ++held;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::yield();
          --held;
          session->Unreserve();
        }
      });
    }
    int answered = 0;
    for (int i = 0; i <= kRequests; ++i) {
      const bool last = i == kRequests;
      if (session->TryReserve() != http::H2Promise::kPromised) {
        --i;  // every stream is taken by the hammers for the moment
        std::this_thread::yield();
        continue;
      }
      for (int look = 0; look < 20; ++look) {
        most_beside_driver = std::max(most_beside_driver, held.load());
        std::this_thread::yield();
      }
      auto answer = session->RoundTrip(MakeRequest(server, last ? "/end" : "/ok"), true);
      if (answer) {
        ReadAll(*answer->body);
        ++answered;
      }
    }
    EXPECT_EQ(answered, kRequests + (c.answered ? 1 : 0));
    // A close is seen by the next look at the session.
    for (int looks = 0; looks < 500 && session->Probe().open; ++looks) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(session->State().open);
    ended = true;
    std::this_thread::sleep_for(20ms);
    stop = true;
    hammers.clear();
    EXPECT_LE(most.load(), kLimit);
    EXPECT_LE(most_beside_driver, kLimit - 1);
    EXPECT_GE(most.load(), 2) << "the server's limit was never used";
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(session->TryReserve(), http::H2Promise::kClosed);
  }
}

TEST(H2Session, GoawayFailsLaterStreamsAndStopsNewRequests) {
  // The first request is answered only after the second arrives, behind a
  // GOAWAY that names the first as the last one processed.
  H2Server server([](const H2ReceivedRequest& r) {
    for (const auto& [name, value] : r.headers) {
      if (name == ":path" && value == "/first") {
        return H2Reply{
            .body = "first", .defer_until_requests = 2, .goaway_last_stream_id = r.stream_id};
      }
    }
    return H2Reply{.no_answer = true};
  });
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::expected<Answer, http::Error> first = std::unexpected(http::Error{"not run"});
  std::thread first_thread([&] { first = session->RoundTrip(MakeRequest(server, "/first")); });
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  auto second = session->RoundTrip(MakeRequest(server, "/second"));
  first_thread.join();

  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("GOAWAY"), std::string::npos) << second.error().message;
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, "200 OK");
  EXPECT_EQ(ReadAll(*first->body), "first");
  EXPECT_FALSE(session->CanTakeRequest());
  auto third = session->RoundTrip(MakeRequest(server, "/third"));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().message.find("GOAWAY"), std::string::npos) << third.error().message;
}

// A request that arrives while another caller holds the I/O turn is handed to
// that caller to submit; once a GOAWAY has come it is refused at once, and
// the server never sees it.
TEST(H2Session, RequestHandedToTheTurnsHolderAfterGoawayIsRefused) {
  H2ServerOptions options;
  options.idle_limit = 1s;  // then the server hangs up on the first request
  H2Server server(
      [](const H2ReceivedRequest& r) {
        // A GOAWAY that names this stream as the last, and no answer.
        return H2Reply{.raw = [](std::int32_t id) {
          const std::string payload{static_cast<char>((id >> 24) & 0x7f),
                                    static_cast<char>((id >> 16) & 0xff),
                                    static_cast<char>((id >> 8) & 0xff),
                                    static_cast<char>(id & 0xff),
                                    0,
                                    0,
                                    0,
                                    0};
          return lumotest::H2Frame(0x7, 0, 0, payload);
        }};
        (void)r;
      },
      options);
  auto session = Connect(server);
  ASSERT_TRUE(session);
  std::atomic<bool> first_done{false};
  std::jthread first([&] {
    (void)session->RoundTrip(MakeRequest(server, "/first"));
    first_done = true;
  });
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  for (int looks = 0; looks < 500 && session->State().open; ++looks) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(session->State().open);
  ASSERT_FALSE(first_done.load());  // the first caller still holds the turn

  auto second = session->RoundTrip(MakeRequest(server, "/second"));
  EXPECT_FALSE(first_done.load());  // refused without waiting for the first
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, http::ErrorKind::kRefused);
  EXPECT_NE(second.error().message.find("GOAWAY"), std::string::npos) << second.error().message;
  first.join();
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(H2Session, ServerClosingFailsTheWaitingRequest) {
  H2ServerOptions options;
  options.idle_limit = 100ms;  // the server hangs up on the unanswered request
  H2Server server(Always({.no_answer = true}), options);
  auto session = Connect(server);
  ASSERT_TRUE(session);
  auto answer = session->RoundTrip(MakeRequest(server, "/never"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "http2: server closed the connection");
  EXPECT_FALSE(session->CanTakeRequest());
}

TEST(H2Session, IdleCloseByTheServerIsNoticed) {
  H2ServerOptions options;
  options.idle_limit = 50ms;
  H2Server server(Always({.body = "once"}), options);
  auto session = Connect(server);
  ASSERT_TRUE(session);
  {
    auto answer = session->RoundTrip(MakeRequest(server, "/once"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(ReadAll(*answer->body), "once");
  }
  ASSERT_TRUE(server.WaitForClosedConnections(1, 5s));
  // The close is on its way through loopback; give it a bounded moment.
  for (int i = 0; i < 200 && session->CanTakeRequest(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(session->CanTakeRequest());
  auto again = session->RoundTrip(MakeRequest(server, "/again"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "http2: server closed the connection");
}

}  // namespace
