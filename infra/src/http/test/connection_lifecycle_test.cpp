// The life of a connection around one request, seen from outside the client:
// when a request may go out a second time, how long releasing an unread body
// may take, when a warm HTTP/2 session is still fit for a request, which
// streams end with a reset, and how many connections concurrent callers keep.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/transport.h"
#include "testing/client_streams.h"
#include "testing/h2_server.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using lumotest::Answer;
using lumotest::H2ConnectionEnd;
using lumotest::H2Reply;
using lumotest::ReadAll;
using lumotest::ReceivedRequest;
using lumotest::Reply;
using lumotest::ScriptedEndpoint;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above what a bounded step takes, even under the sanitizers, and far
// below the half minute an unbounded one can take.
constexpr auto kPrompt = 1s;
constexpr auto kServerLimit = 5s;

// The process reads its trusted roots once, at the first handshake: trust the
// test authority before any test runs.
[[maybe_unused]] const auto* const kTrust = lumotest::TrustProcessCaBeforeTests();

http::TransportOptions Direct() {
  http::TransportOptions options;
  options.proxy_settings = nullptr;
  return options;
}

http::Request Get(const std::string& url) {
  http::Request request;
  request.method = "GET";
  request.url = *http::ParseUrl(url);
  return request;
}

std::size_t CountPath(const std::vector<ReceivedRequest>& requests, const std::string& path) {
  std::size_t n = 0;
  for (const auto& request : requests) {
    if (request.RequestLine().find(" " + path + " ") != std::string::npos) ++n;
  }
  return n;
}

const std::string kOk = Answer("HTTP/1.1 200 OK", {}, "ok");

// --- Sending a request again -------------------------------------------------

enum class Ending { kClose, kReset, kIdleDrop };

struct ResendCase {
  std::string name;
  std::string method;
  Ending ending;  // how the endpoint treats the request on the reused connection
  bool succeeds;
  std::size_t times_received;
  std::chrono::milliseconds idle{0};  // between the drop and the request
};

// Warms a connection with one answered request, then sends c.method /vanish
// on it, which the endpoint ends the connection for (on the first connection
// only).
void SendOnAConnectionThatEnds(const ResendCase& c) {
  ScriptedEndpoint endpoint([&](const ReceivedRequest& request) {
    const bool vanish = request.RequestLine().find(" /vanish ") != std::string::npos;
    if (vanish && request.connection == 1 && c.ending != Ending::kIdleDrop) {
      return Reply{.close_after = c.ending == Ending::kClose,
                   .reset_after = c.ending == Ending::kReset};
    }
    return Reply{kOk};
  });
  http::Client client(Direct());
  {
    auto warm = client.Post(endpoint.Url("/warm"), "text/plain", "first");
    ASSERT_TRUE(warm.has_value()) << warm.error().message;
    EXPECT_EQ(ReadAll(*warm->body), "ok");
  }  // the connection goes back to the pool
  if (c.ending == Ending::kIdleDrop) endpoint.DropConnections();
  std::this_thread::sleep_for(c.idle);

  auto answer = c.method == "GET" ? client.Do(Get(endpoint.Url("/vanish")))
                                  : client.Post(endpoint.Url("/vanish"), "text/plain", "once");
  EXPECT_EQ(CountPath(endpoint.Requests(), "/vanish"), c.times_received);
  if (!c.succeeds) {
    ASSERT_FALSE(answer.has_value()) << answer->status;
    EXPECT_TRUE(answer.error().message.starts_with("Post " + endpoint.Url("/vanish") + ": "))
        << answer.error().message;
    return;
  }
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status_code, 200);
  EXPECT_EQ(ReadAll(*answer->body), "ok");
  EXPECT_EQ(endpoint.Requests().back().connection, 2) << "sent on a new connection";
}

// The endpoint reads a request on a reused connection in full and then ends
// the connection without a word. The request may have been acted on, so only
// a GET goes out again; a POST fails once, with its error. A connection the
// endpoint closed while it was idle is looked at before it is used, however
// recently, so the request goes out on a new connection, whatever its method.
TEST(ResendTest, OnlyRequestsThatCannotHaveDoneHarmGoOutAgain) {
  const std::vector<ResendCase> cases = {
      {"POST read in full, then closed", "POST", Ending::kClose, false, 1},
      {"POST read in full, then reset", "POST", Ending::kReset, false, 1},
      {"GET read in full, then closed", "GET", Ending::kClose, true, 2},
      {"GET read in full, then reset", "GET", Ending::kReset, true, 2},
      {"POST right after the idle connection was dropped", "POST", Ending::kIdleDrop, true, 1},
      {"POST a while after the idle connection was dropped", "POST", Ending::kIdleDrop, true, 1,
       300ms},
  };
  for (const ResendCase& c : cases) {
    SCOPED_TRACE(c.name);
    SendOnAConnectionThatEnds(c);
  }
}

// --- Releasing an unread body ------------------------------------------------

struct ReleaseCase {
  std::string name;
  std::string head;  // sent at once
  std::string drip;  // then this, a byte at a time
  std::chrono::milliseconds drip_every;
  int next_connection;  // the connection the following request goes out on
};

void ReleaseUnread(const ReleaseCase& c) {
  ScriptedEndpoint endpoint([&](const ReceivedRequest& request) {
    if (request.RequestLine().starts_with("POST /slow ")) {
      return Reply{.bytes = c.head, .drip = c.drip, .drip_every = c.drip_every};
    }
    return Reply{kOk};
  });
  http::Client client(Direct());
  Clock::time_point released;
  {
    auto answer = client.Post(endpoint.Url("/slow"), "text/plain", "");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status_code, 200);
    released = Clock::now();
  }  // destroying the answer releases the connection
  EXPECT_LT(Clock::now() - released, kPrompt);

  auto next = client.Post(endpoint.Url("/next"), "text/plain", "");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(ReadAll(*next->body), "ok");
  EXPECT_EQ(endpoint.Requests().back().connection, c.next_connection);
  EXPECT_EQ(endpoint.AcceptedConnections(), c.next_connection);
}

// The head arrives at once and the rest of the body trickles in, a byte at a
// time. Releasing the answer unread is bounded by a small budget; past it the
// connection is closed, and the next request goes out on a new one. A short
// rest that has already arrived is drained and the connection reused.
TEST(ReleaseTest, ReleasingAnUnreadBodyIsBounded) {
  std::string endless;
  for (int i = 0; i < 2000; ++i) endless += "1\r\nx\r\n";
  const std::vector<ReleaseCase> cases = {
      {"300 announced bytes at one per 100 ms", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n",
       std::string(300, 'x'), 100ms, 2},
      {"chunks that never end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", endless,
       10ms, 2},
      {"a short rest already sent", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", 0ms,
       1},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseUnread(c);
  }
}

// Between redirects the client releases the redirect's body the same way, so
// a redirect whose body trickles in is followed at once, on a new connection.
TEST(ReleaseTest, ARedirectWhoseBodyTricklesIsFollowedPromptly) {
  ScriptedEndpoint endpoint([](const ReceivedRequest& request) {
    if (request.RequestLine().starts_with("POST /start ")) {
      return Reply{.bytes = "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 300\r\n\r\n",
                   .drip = std::string(300, 'x'),
                   .drip_every = 100ms};
    }
    return Reply{kOk};
  });
  http::Client client(Direct());
  const auto started = Clock::now();
  auto answer = client.Post(endpoint.Url("/start"), "text/plain", "");
  EXPECT_LT(Clock::now() - started, kPrompt);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status_code, 200);
  EXPECT_EQ(ReadAll(*answer->body), "ok");
  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].RequestLine(), "GET /moved HTTP/1.1");
  EXPECT_EQ(requests[1].connection, 2);
}

// --- HTTP/2 over TLS -----------------------------------------------------------

using H2Endpoint = lumotest::H2TlsEndpoint;

std::string PathOf(const lumotest::H2ReceivedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == ":path") return value;
  }
  return "";
}

// A short answer: the header block, then the body with END_STREAM in a DATA
// frame of its own.
H2Reply Short() {
  return H2Reply{.headers = {{":status", "200"}, {"content-length", "2"}}, .body = "ok"};
}

struct ReuseCase {
  std::string name;
  H2ConnectionEnd end;                // how the server ends the first connection after its answer
  bool read_body;                     // whether the first answer's body is read before release
  std::chrono::milliseconds idle{0};  // after the server ended it, before the next request
};

void SendAfterTheServerEnded(const ReuseCase& c) {
  H2Endpoint endpoint([&](const lumotest::H2ReceivedRequest& request) {
    H2Reply reply = Short();
    if (request.connection == 0) reply.end_connection = c.end;
    return reply;
  });
  http::Client client(Direct());
  {
    auto first = client.Post(endpoint.Url("/first"), "text/plain", "");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(first->proto, "HTTP/2.0");
    if (c.read_body) {
      EXPECT_EQ(ReadAll(*first->body), "ok");
    }
  }
  ASSERT_TRUE(endpoint.tls.WaitForFinished(1, kServerLimit)) << "the server ended the connection";
  std::this_thread::sleep_for(c.idle);

  auto second = client.Post(endpoint.Url("/second"), "text/plain", "");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->status_code, 200);
  EXPECT_EQ(ReadAll(*second->body), "ok");
  EXPECT_EQ(endpoint.tls.CompletedHandshakes(), 2);
  const auto requests = endpoint.h2.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);
}

// The server answers the first request and soon after ends the connection.
// By the time of the next request, the client has frames it has not read yet
// (the previous answer's DATA, perhaps more) in front of the end. An idle
// session is looked at before it is used, however recently: it takes in what
// waits, sees the end, and the request goes to a new connection.
TEST(Http2ReuseTest, ASessionTheServerEndedIsNotUsed) {
  const std::vector<ReuseCase> cases = {
      {"GOAWAY after an answer left unread", H2ConnectionEnd::kGoaway, false},
      {"closed after an answer left unread", H2ConnectionEnd::kClose, false},
      {"PING and GOAWAY after an answer read to the end", H2ConnectionEnd::kPingThenGoaway, true},
      {"closed, and idle a while before the next request", H2ConnectionEnd::kClose, false, 300ms},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    SendAfterTheServerEnded(c);
  }
}

// Answers released unread whose END_STREAM has arrived, or is right behind the
// header block, are over: no RST_STREAM for them. A server that counts resets
// (and ends the connection after a thousand) keeps serving the one connection.
TEST(Http2ResetTest, StreamsThatEndedAreNotReset) {
  constexpr int kRequests = 1100;
  H2Endpoint endpoint([](const lumotest::H2ReceivedRequest&) { return Short(); },
                      {.goaway_after_resets = 1000});
  http::Client client(Direct());
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto answer = client.Post(endpoint.Url("/unread"), "text/plain", "");
    if (!answer) {
      ADD_FAILURE() << "request " << i << ": " << answer.error().message;
      break;
    }
    ++answered;
  }  // each answer is released unread at the end of its turn
  EXPECT_EQ(answered, kRequests);
  // Frames travel in order: once this answer is in, the server has seen every
  // frame the client sent before it.
  auto last = client.Post(endpoint.Url("/last"), "text/plain", "");
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(ReadAll(*last->body), "ok");
  // A release waits only a few milliseconds for the end of its stream, so a
  // loaded machine that holds the server back between its two frames may cost
  // the odd reset; resetting every stream is the fault.
  EXPECT_LE(endpoint.h2.Resets().size(), 10u);
  EXPECT_EQ(endpoint.h2.Connections(), 1);
  EXPECT_EQ(endpoint.tls.CompletedHandshakes(), 1);
}

// A body that never ends is still reset, once, with CANCEL, and its release
// does not wait for it; the session serves the next request.
TEST(Http2ResetTest, ABodyThatNeverEndsIsResetPromptly) {
  H2Endpoint endpoint([](const lumotest::H2ReceivedRequest& request) {
    if (PathOf(request) == "/open") {
      return H2Reply{.headers = {{":status", "200"}}, .body = "partial", .keep_open = true};
    }
    return Short();
  });
  http::Client client(Direct());
  Clock::time_point released;
  {
    auto open = client.Post(endpoint.Url("/open"), "text/plain", "");
    ASSERT_TRUE(open.has_value()) << open.error().message;
    released = Clock::now();
  }
  EXPECT_LT(Clock::now() - released, kPrompt);
  ASSERT_TRUE(endpoint.h2.WaitForResets(1, kServerLimit));
  auto next = client.Post(endpoint.Url("/next"), "text/plain", "");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(ReadAll(*next->body), "ok");
  const auto resets = endpoint.h2.Resets();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].stream_id, 1);
  EXPECT_EQ(resets[0].code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(endpoint.h2.Connections(), 1);
}

// --- The pool under concurrent callers ---------------------------------------

// Workers that each send one request after another to one kept-alive endpoint
// each keep a connection: the pool holds as many idle connections per host as
// are in use at once, so no worker has to open a new one.
TEST(PoolTest, EveryConcurrentWorkerKeepsItsConnection) {
  constexpr int kWorkers = 8;
  constexpr int kRequestsEach = 100;
  ScriptedEndpoint endpoint([](const ReceivedRequest&) { return Reply{kOk}; });
  http::Client client(Direct());
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        auto answer = client.Post(endpoint.Url("/"), "text/plain", "");
        if (answer && ReadAll(*answer->body) == "ok") ++ok;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(ok.load(), kWorkers * kRequestsEach);
  EXPECT_LE(endpoint.AcceptedConnections(), kWorkers);
}

}  // namespace
