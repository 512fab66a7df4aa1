// The invariants the client's connections keep, each tried by a peer that
// sets out to break it:
// - a written request goes out again only on proof the peer did not take it
//   in: a reset proves nothing, however many callers share the connection;
// - a session on which the peer broke the protocol is retired at once and
//   never handed out again, and a malformed HTTP/2 head is a failure;
// - the record's form follows the protocol of the connection, never the
//   version a status line names;
// - the dial and TLS limits hold to within a few milliseconds;
// - idle connections the peer closed leave the pool.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/transport.h"
#include "testing/client_streams.h"
#include "testing/h2_server.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/loopback.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using lumotest::H2Fields;
using lumotest::H2Frame;
using lumotest::H2LiteralBlock;
using lumotest::H2ReceivedRequest;
using lumotest::H2Reply;
using lumotest::ReadAll;
using lumotest::ReceivedRequest;
using lumotest::Reply;
using lumotest::ScriptedEndpoint;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process reads its trusted roots once, at the first handshake: trust the
// test authority before any test runs.
[[maybe_unused]] const auto* const kTrust = lumotest::TrustProcessCaBeforeTests();

http::TransportOptions Direct() {
  http::TransportOptions options;
  options.proxy_settings = nullptr;
  return options;
}

std::string PathOf(const H2ReceivedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == ":path") return value;
  }
  return {};
}

// --- A written request goes out again only on proof ------------------------

// Workers post bodies of their own, one after another, to an endpoint that
// reads every kResetEvery-th request in full and then resets its connection
// without a word. Those posts fail (the endpoint may have acted on them);
// none may reach the endpoint twice, whatever another worker's write or read
// on the same connection made of the reset.
constexpr int kWorkers = 8;
constexpr int kPostsPerWorker = 250;
constexpr int kResetEvery = 25;

struct Tally {
  int answered = 0;
  int failed = 0;
};

Tally PostFromWorkers(http::Client& client, const std::string& url) {
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPostsPerWorker; ++i) {
        const std::string body = "post-" + std::to_string(w) + "-" + std::to_string(i);
        auto answer = client.Post(url, "text/plain", body);
        if (!answer) {
          ++failed;
          continue;
        }
        ++answered;
        // A reset meant for another stream on the connection may cut this
        // body short; the post was answered all the same.
        std::array<char, 256> rest;
        while (true) {
          auto n = answer->body->Read(rest);
          if (!n || *n == 0) break;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return {answered.load(), failed.load()};
}

// Bodies that reached the endpoint more than once, with their counts.
std::map<std::string, int> Duplicates(const std::vector<std::string>& bodies) {
  std::map<std::string, int> seen;
  for (const auto& body : bodies) ++seen[body];
  std::erase_if(seen, [](const auto& entry) { return entry.second < 2; });
  return seen;
}

TEST(SentOnceTest, ResetAfterReadingIsNoProofOverHttp2) {
  std::atomic<int> received{0};
  lumotest::H2TlsEndpoint endpoint([&](const H2ReceivedRequest&) {
    return ++received % kResetEvery == 0 ? H2Reply{.reset_connection = true}
                                         : H2Reply{.body = "ok"};
  });
  http::Client client(Direct());
  const Tally tally = PostFromWorkers(client, endpoint.Url("/post"));
  std::vector<std::string> bodies;
  for (const auto& request : endpoint.h2.Requests()) bodies.push_back(request.body);
  EXPECT_EQ(Duplicates(bodies), (std::map<std::string, int>{}));
  EXPECT_EQ(tally.answered + tally.failed, kWorkers * kPostsPerWorker);
  EXPECT_GE(tally.failed, 1);
  EXPECT_LE(bodies.size(), static_cast<std::size_t>(kWorkers * kPostsPerWorker));
}

TEST(SentOnceTest, ResetAfterReadingIsNoProofOverHttp1) {
  std::atomic<int> received{0};
  ScriptedEndpoint endpoint([&](const ReceivedRequest&) {
    return ++received % kResetEvery == 0 ? Reply{.reset_after = true}
                                         : Reply{lumotest::Answer("HTTP/1.1 200 OK", {}, "ok")};
  });
  http::Client client(Direct());
  const Tally tally = PostFromWorkers(client, endpoint.Url("/post"));
  std::vector<std::string> bodies;
  for (const auto& request : endpoint.Requests()) bodies.push_back(request.body);
  EXPECT_EQ(Duplicates(bodies), (std::map<std::string, int>{}));
  EXPECT_EQ(tally.answered + tally.failed, kWorkers * kPostsPerWorker);
  EXPECT_GE(tally.failed, 1);
}

// --- A session the peer broke is retired -----------------------------------

// A header block of fields, as one HEADERS frame and as many CONTINUATION
// frames as the frame size asks for.
std::string HeaderFrames(std::int32_t stream, const H2Fields& fields, bool end_stream) {
  constexpr std::uint8_t kHeaders = 0x1, kContinuation = 0x9;
  constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
  const std::string block = H2LiteralBlock(fields);
  constexpr std::size_t kPiece = 16384;
  std::string out;
  for (std::size_t at = 0; at == 0 || at < block.size(); at += kPiece) {
    const bool last = at + kPiece >= block.size();
    std::uint8_t flags = last ? kEndHeaders : 0;
    if (at == 0 && end_stream) flags |= kEndStream;
    out += H2Frame(at == 0 ? kHeaders : kContinuation, flags, stream,
                   std::string_view(block).substr(at, kPiece));
  }
  return out;
}

H2Reply Raw(std::function<std::string(std::int32_t)> frames) { return {.raw = std::move(frames)}; }

H2Reply RawHead(H2Fields fields) {
  return Raw([fields](std::int32_t stream) { return HeaderFrames(stream, fields, true); });
}

struct BrokenCase {
  std::string name;
  H2Reply reply;
  std::string cause;  // after "Post <url>: "
};

std::vector<BrokenCase> BrokenCases() {
  H2Fields huge = {{":status", "200"}};
  for (int i = 0; i < 100; ++i)
    huge.emplace_back("x-big-" + std::to_string(i), std::string(60 << 10, 'v'));
  return {
      {"a header block past the cap, over some 375 CONTINUATION frames",
       Raw([huge](std::int32_t stream) { return HeaderFrames(stream, huge, false); }),
       "server response headers exceeded 1048576 bytes; aborted"},
      {"CONTINUATION frames without end", Raw([](std::int32_t stream) {
         std::string out = H2Frame(0x1, 0, stream, H2LiteralBlock({{":status", "200"}}));
         for (int i = 0; i < 1000; ++i)
           out += H2Frame(0x9, 0, stream, H2LiteralBlock({{"x", "y"}}));
         return out;
       }),
       "http2: Too many CONTINUATION frames following a HEADER frame"},
      {"a second status", RawHead({{":status", "200"}, {":status", "403"}}),
       "malformed response from server: duplicate status pseudo header"},
      {"a pseudo-header after a field", RawHead({{"x-a", "1"}, {":status", "200"}}),
       "malformed response from server: pseudo header after regular header fields"},
      {"an upper-case name", RawHead({{":status", "200"}, {"X-Upper", "1"}}),
       "malformed response from server: invalid header field name \"X-Upper\""},
      {"a connection-specific field", RawHead({{":status", "200"}, {"connection", "keep-alive"}}),
       "malformed response from server: connection-specific header field \"connection\""},
      {"a DATA frame over the frame size limit",
       Raw([](std::int32_t stream) { return H2Frame(0x0, 0, stream, std::string(20000, 'x')); }),
       "http2: too large frame size (FRAME_SIZE_ERROR)"},
      {"a window update past 2^31-1",
       Raw([](std::int32_t) { return H2Frame(0x8, 0, 0, std::string("\x7f\xff\xff\xff", 4)); }),
       "http2: Flow control error (FLOW_CONTROL_ERROR)"},
      {"a PING on a stream",
       Raw([](std::int32_t stream) { return H2Frame(0x6, 0, stream, std::string(8, '\0')); }),
       "http2: Protocol error (PROTOCOL_ERROR)"},
  };
}

// Each broken answer fails its request with a cause that names it (never
// "connection closed", as if the server had closed) and retires the
// session: a GOAWAY goes to the server, the connection closes, and the next
// request, sent at once (well inside the moment in which a session is handed
// out without a look), goes out on a new connection and is answered.
TEST(RetiredSessionTest, AProtocolFailureRetiresTheSession) {
  const std::vector<BrokenCase> cases = BrokenCases();
  std::atomic<std::size_t> index{0};
  lumotest::H2TlsEndpoint endpoint([&](const H2ReceivedRequest& request) {
    return PathOf(request) == "/bad" ? cases[index.load()].reply : H2Reply{.body = "fine"};
  });
  http::Client client(Direct());
  {
    auto warm = client.Post(endpoint.Url("/fine"), "text/plain", "x");
    ASSERT_TRUE(warm) << warm.error().message;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const BrokenCase& c = cases[i];
    SCOPED_TRACE(c.name);
    index = i;
    const int connections = endpoint.h2.Connections();
    const std::size_t goaways = endpoint.h2.Goaways().size();
    auto failed = client.Post(endpoint.Url("/bad"), "text/plain", "x");
    ASSERT_FALSE(failed) << failed->status;
    const std::string prefix = "Post " + endpoint.Url("/bad") + ": ";
    EXPECT_TRUE(failed.error().message.starts_with(prefix + c.cause)) << failed.error().message;
    EXPECT_NE(failed.error().message, prefix + "http2: connection closed");
    auto fine = client.Post(endpoint.Url("/fine"), "text/plain", "x");
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(ReadAll(*fine->body), "fine");
    EXPECT_EQ(endpoint.h2.Connections(), connections + 1) << "the next request on a new connection";
    // The endpoint holds the new connection alone once the old one closed.
    for (int wait = 0; wait < 500 && endpoint.OpenConnections() > 1; ++wait) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(endpoint.OpenConnections(), 1) << "the retired connection closed";
    // A server busy writing a huge block may close before it reads the GOAWAY.
    if (i > 0) {
      EXPECT_GT(endpoint.h2.Goaways().size(), goaways) << "the retired session said GOAWAY";
    }
  }
}

// --- The record's form follows the connection ------------------------------

TEST(RecordFormTest, AStatusLineNamingAnotherVersionChangesNothing) {
  struct Case {
    std::string status_line;
    std::vector<std::string> fields;
    bool uncompressed;
  } cases[] = {
      {"HTTP/2.0 200 OK", {"Content-Type: application/json"}, false},
      {"HTTP/9.9 200 OK", {"Content-Type: application/json"}, false},
      {"HTTP/2.0 200 OK", {"Content-Encoding: GZIP"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    std::string head = c.status_line + "\r\n";
    for (const auto& field : c.fields) head += field + "\r\n";
    ScriptedEndpoint endpoint([&](const ReceivedRequest&) {
      return Reply{.bytes = head + "\r\n{}", .close_after = true};
    });
    http::Client client(Direct());
    auto answer = client.Post(endpoint.Url("/"), "application/json", "{}");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->proto, c.status_line.substr(0, 8));
    EXPECT_EQ(answer->body_form, http::BodyForm::kStream) << "a bare address, not a record";
    EXPECT_EQ(answer->uncompressed, c.uncompressed);
    EXPECT_EQ(answer->content_length, -1);
  }
}

// --- Time limits hold ------------------------------------------------------

// How far past its limit a failure may come.
constexpr auto kLimitSlack = 50ms;

// A listener whose accept queue is full: connects to it wait for a SYN-ACK
// that never comes.
struct FullListener {
  http::Socket socket;
  int port = 0;
  std::vector<http::Socket> queued;
};

FullListener ListenWithFullQueue() {
  FullListener full;
  full.socket = http::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(full.socket.fd(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(full.socket.fd(), 0), 0);
  ::getsockname(full.socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  full.port = ntohs(address.sin_port);
  for (int i = 0; i < 4; ++i) {
    http::Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    full.queued.push_back(std::move(client));
  }
  return full;
}

// Limits of a few seconds, where the kernel's coarse timers for long
// timeouts fire a tenth of a second and more late.
TEST(TimeLimitTest, TheDialAndTlsLimitsHold) {
  const FullListener full = ListenWithFullQueue();
  // Connects complete in the kernel's queue; nobody ever accepts or answers.
  const lumotest::LoopbackListener mute = lumotest::ListenOnLoopback();
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds dial_limit;
    std::chrono::milliseconds tls_limit;
    std::chrono::milliseconds limit;
    std::string cause;
  } cases[] = {
      {"dial against a full accept queue", "http://127.0.0.1:" + std::to_string(full.port) + "/",
       2300ms, 10s, 2300ms, "i/o timeout"},
      {"TLS against a server that never speaks",
       "https://127.0.0.1:" + std::to_string(mute.port) + "/", 30s, 2300ms, 2300ms,
       "tls: handshake timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::TransportOptions options = Direct();
    options.dial_limit = c.dial_limit;
    options.tls_limit = c.tls_limit;
    http::Client client(options);
    const auto start = Clock::now();
    auto answer = client.Post(c.url, "text/plain", "x");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find(c.cause), std::string::npos) << answer.error().message;
    EXPECT_GE(took, c.limit);
    EXPECT_LE(took, c.limit + kLimitSlack)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took - c.limit).count()
        << " ms late";
  }
}

// --- Idle connections the peer closed leave the pool -----------------------

TEST(IdlePoolTest, ConnectionsThePeerClosedAreLetGo) {
  constexpr int kHosts = 40;
  std::vector<std::unique_ptr<ScriptedEndpoint>> endpoints;
  for (int i = 0; i < kHosts; ++i) {
    endpoints.push_back(std::make_unique<ScriptedEndpoint>([](const ReceivedRequest&) {
      return Reply{lumotest::Answer("HTTP/1.1 200 OK", {}, "ok")};
    }));
  }
  http::Transport transport(Direct());
  const auto post = [&](const ScriptedEndpoint& endpoint) {
    auto request = std::make_shared<http::Request>();
    request->method = "POST";
    request->url = *http::ParseUrl(endpoint.Url("/"));
    request->body = std::make_shared<const std::string>("x");
    auto answer = transport.RoundTrip(request);
    ASSERT_TRUE(answer) << answer.error().message;
    ReadAll(*answer->body);
  };
  for (const auto& endpoint : endpoints) post(*endpoint);
  EXPECT_EQ(transport.pool().IdleCount(), static_cast<std::size_t>(kHosts));
  for (const auto& endpoint : endpoints) endpoint->DropConnections();
  // The pool looks at what it keeps at most once a second.
  std::this_thread::sleep_for(1100ms);
  post(*endpoints.front());
  EXPECT_EQ(transport.pool().IdleCount(), 1u);
}

}  // namespace
