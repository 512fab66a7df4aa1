// The client's own contract beyond the function's use of it: the answer's
// request record after redirects, IPv6 literals, and concurrent use.
#include "http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/client_streams.h"
#include "testing/scripted_endpoint.h"

namespace {

using lumotest::Answer;
using lumotest::ReceivedRequest;
using lumotest::Reply;
using lumotest::ScriptedEndpoint;

// Transport options with proxy_settings cleared, as used by every client in this file.
http::TransportOptions Direct() {
  http::TransportOptions options;
  options.proxy_settings = nullptr;
  return options;
}

// A POST answered with 303 is followed by a GET. The answer's request must describe that GET: no
// body, Location resolved against /first with its query and fragment kept, and Referer naming the
// first URL.
TEST(ClientTest, TheAnswerRecordsTheLastRequestSent) {
  ScriptedEndpoint endpoint([](const ReceivedRequest& request) {
    if (request.RequestLine().starts_with("POST /first")) {
      return Reply{Answer("HTTP/1.1 303 See Other", {{"Location", "second?x=%41#frag"}}, "")};
    }
    return Reply{Answer("HTTP/1.1 200 OK", {}, "done")};
  });
  http::Client client(Direct());
  auto answer = client.Post(endpoint.Url("/first"), "application/json", "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_NE(answer->request, nullptr);
  EXPECT_EQ(answer->request->method, "GET");
  EXPECT_EQ(answer->request->url.String(), endpoint.Url("/second?x=%41#frag"));
  EXPECT_EQ(answer->request->body, nullptr);
  EXPECT_EQ(http::HeaderValue(answer->request->header, "Referer"), endpoint.Url("/first"));
  // Exactly two requests: the redirect is followed once.
  ASSERT_EQ(endpoint.Requests().size(), 2u);
  // The fragment stays off the wire, and %41 goes out still escaped rather than as "A".
  EXPECT_EQ(endpoint.Requests()[1].RequestLine(), "GET /second?x=%41 HTTP/1.1");
}

// The endpoint listens on [::1]. The Host field must name the bracketed literal with its port.
TEST(ClientTest, Ipv6LiteralsAreDialedAndNamedInHost) {
  ScriptedEndpoint endpoint(
      [](const ReceivedRequest&) { return Reply{Answer("HTTP/1.1 200 OK", {}, "")}; },
      /*ipv6=*/true);
  http::Client client(Direct());
  auto answer = client.Post(endpoint.Url("/"), "application/json", "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_EQ(endpoint.Requests().size(), 1u);
  // Matching with the surrounding CRLFs requires the whole field line, not just a prefix of a
  // longer value.
  EXPECT_NE(endpoint.Requests()[0].head.find("\r\nHost: [::1]:" + std::to_string(endpoint.port()) +
                                             "\r\n"),
            std::string::npos);
}

// Six threads each post 20 bodies to /a, which answers 307 to /b. /b echoes the body, so a
// matching length shows that the body was resent on the redirect.
TEST(ClientTest, ConcurrentRedirectsOnOneClient) {
  ScriptedEndpoint endpoint([](const ReceivedRequest& request) {
    if (request.RequestLine().starts_with("POST /a")) {
      return Reply{Answer("HTTP/1.1 307 Temporary Redirect", {{"Location", "/b"}}, "")};
    }
    return Reply{Answer("HTTP/1.1 200 OK", {}, request.body)};
  });
  http::Client client(Direct());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto answer = client.Post(endpoint.Url("/a"), "text/plain", body);
        if (answer && answer->status_code == 200 &&
            answer->content_length == static_cast<std::int64_t>(body.size())) {
          ++ok;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 6 threads × 20 posts = 120; every post must succeed.
  EXPECT_EQ(ok.load(), 120);
  // 240 requests, counting redirects, over at most 12 connections.
  EXPECT_LE(endpoint.AcceptedConnections(), 12) << "connections are reused, not one per request";
}

}  // namespace

namespace {

// Ports above 65535 must fail with "invalid port" before any dial, instead of wrapping to 0
// (65536) or 3 (65539). 99999999999 also exceeds a 32-bit int.
TEST(ClientTest, PortsPastTheRangeAreRefusedNotWrapped) {
  http::TransportOptions options;
  options.proxy_settings = nullptr;
  http::Client client(options);
  for (const std::string port : {"65536", "65539", "99999999999"}) {
    auto answer = client.Post("http://127.0.0.1:" + port + "/", "application/json", "{}");
    ASSERT_FALSE(answer.has_value()) << port;
    EXPECT_EQ(answer.error().message,
              "Post http://127.0.0.1:" + port + "/: dial tcp 127.0.0.1:" + port + ": invalid port");
  }
}

using lumotest::ReadAll;

// Alternates a chunked answer with a chunk extension and a trailer, and a 5000-byte plain body.
// The hex chunk sizes 3 and 0x11 = 17 give "abc" plus 17 letters, 20 bytes in all.
TEST(ClientTest, BodiesReadToTheEndAndTheConnectionIsReused) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n11\r\n"
      "defghijklmnopqrst\r\n0\r\nTrailer-A: 1\r\n\r\n";
  ScriptedEndpoint endpoint([&](const ReceivedRequest& request) {
    if (request.RequestLine().starts_with("POST /chunked")) return Reply{chunked};
    return Reply{Answer("HTTP/1.1 200 OK", {}, std::string(5000, 'z'))};
  });
  http::TransportOptions options;
  options.proxy_settings = nullptr;
  http::Client client(options);
  // Pieces of 1 byte cross every chunk boundary; even 4096 takes two reads of the 5000-byte body.
  for (const std::size_t piece : {1u, 7u, 4096u}) {
    auto answer = client.Post(endpoint.Url("/chunked"), "text/plain", "");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ReadAll(*answer->body, piece), "abcdefghijklmnopqrst") << piece;
    answer = {};  // releases the connection before the next request
    answer = client.Post(endpoint.Url("/long"), "text/plain", "");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ReadAll(*answer->body, piece), std::string(5000, 'z')) << piece;
  }
  // Six answers over one connection: each body read to its end, chunked trailer included, lets the
  // connection be used again.
  EXPECT_EQ(endpoint.AcceptedConnections(), 1) << "bodies read to the end keep the connection";
}

}  // namespace
