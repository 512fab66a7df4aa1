// HandleRequest against https endpoints on loopback, with a throwaway CA as
// the process's trust store: the TLS field, connection reuse without new
// handshakes, and verification failures in the "Post url: cause" form.
#include <gtest/gtest.h>

#include "env/environment.h"
#include "handle_request.h"
#include "lambda/context.h"
#include "testing/h2_server.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/masked.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using lumotest::Masked;

// The process loads its trust store once, at the first handshake: trust the
// test authority before any test runs.
class TestRoots : public ::testing::Environment {
 public:
  void SetUp() override { Ca(); }
  static const lumotest::TestCa& Ca() { return lumotest::ProcessTrustedCa(); }
};
const auto* const kRoots = ::testing::AddGlobalTestEnvironment(new TestRoots);

using lumotest::AnswerEveryRequest;

lumotest::TlsServerOptions ServerFor(const std::vector<std::string>& names,
                                     const std::vector<std::string>& ips,
                                     const lumotest::TestCa& ca = TestRoots::Ca()) {
  lumotest::TlsServerOptions options;
  lumotest::CertOptions cert;
  cert.dns_names = names;
  cert.ip_addresses = ips;
  options.identity = ca.Issue(cert);
  options.alpn = {"http/1.1"};
  return options;
}

const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

std::expected<std::string, http::Error> InvokeAt(const std::string& url) {
  env::Set("RBAC_URL", url);
  env::Set("RBAC_API_KEY", "k");
  return HandleRequest(lambda::Context{}, MyEvent{});
}

TEST(HandleRequestTlsTest, AnswerOverTlsEndsWithTheTlsStateAndReusesTheConnection) {
  lumotest::TlsServer server(ServerFor({"localhost"}, {"127.0.0.1"}), AnswerEveryRequest(kOk));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/check";
    for (int i = 0; i < 5; ++i) {
      auto text = InvokeAt(url);
      ASSERT_TRUE(text.has_value()) << text.error().message;
      EXPECT_EQ(Masked(*text),
                "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] Content-Type:[application/json]] "
                "0xADDR 2 [] false false map[] 0xADDR 0xADDR}");
    }
  }
  EXPECT_EQ(server.CompletedHandshakes(), 2) << "one per host, then reused";
  const auto handshakes = server.Handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[0].server_name, "localhost");
  EXPECT_EQ(handshakes[1].server_name, "") << "no SNI for an IP literal";
}

TEST(HandleRequestTlsTest, VerificationFailuresNameTheirCause) {
  const lumotest::TestCa stranger("Somebody Else");
  lumotest::TlsServer unknown(ServerFor({"localhost"}, {}, stranger), AnswerEveryRequest(kOk));
  lumotest::TlsServer wrong_name(ServerFor({"other.example"}, {}), AnswerEveryRequest(kOk));
  lumotest::TlsServer no_ip(ServerFor({"localhost"}, {}), AnswerEveryRequest(kOk));
  lumotest::PlainPeer not_tls("HTTP/1.1 400 Bad Request\r\n\r\n");
  struct Case {
    std::string url;
    std::string cause_start;
  };
  const std::vector<Case> cases = {
      {"https://localhost:" + std::to_string(unknown.port()) + "/",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"https://localhost:" + std::to_string(wrong_name.port()) + "/",
       "tls: failed to verify certificate: x509: certificate is valid for other.example, not "
       "localhost"},
      {"https://127.0.0.1:" + std::to_string(no_ip.port()) + "/",
       "tls: failed to verify certificate: x509:"},
      {"https://127.0.0.1:" + std::to_string(not_tls.port()) + "/", "tls: "},
  };
  for (const Case& c : cases) {
    auto text = InvokeAt(c.url);
    ASSERT_FALSE(text.has_value()) << c.url;
    EXPECT_TRUE(text.error().message.starts_with("Post " + c.url + ": " + c.cause_start))
        << text.error().message;
  }
  EXPECT_EQ(unknown.CompletedHandshakes() + wrong_name.CompletedHandshakes() +
                no_ip.CompletedHandshakes(),
            0);
}

using H2Endpoint = lumotest::H2TlsEndpoint;

TEST(HandleRequestTlsTest, RendersHttp2Answers) {
  struct Case {
    std::string name;
    lumotest::H2Reply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"json answer",
       {.headers = {{":status", "200"},
                    {"content-type", "application/json"},
                    {"content-length", "2"}},
        .body = "{}"},
       "&{200 OK 200 HTTP/2.0 2 0 map[Content-Length:[2] Content-Type:[application/json]] "
       "{0xADDR} 2 [] false false map[] 0xADDR 0xADDR}"},
      {"code without phrase, headers end the stream",
       {.headers = {{":status", "299"}, {"x-b", "2"}, {"x-a", "1"}, {"x-b", "3"}},
        .end_stream_on_headers = true},
       "&{299  299 HTTP/2.0 2 0 map[X-A:[1] X-B:[2 3]] {0xADDR} 0 [] false false map[] 0xADDR "
       "0xADDR}"},
      {"gzip and trailers",
       {.headers = {{":status", "500"},
                    {"content-encoding", "gzip"},
                    {"content-length", "3"},
                    {"trailer", "x-checksum, expires"}},
        .body = "abc",
        .trailers = {{"x-checksum", "1"}}},
       "&{500 Internal Server Error 500 HTTP/2.0 2 0 map[] 0xADDR -1 [] false true "
       "map[Expires:[] X-Checksum:[]] 0xADDR 0xADDR}"},
      {"interim answers skipped",
       {.interim = {{{":status", "103"}, {"link", "</a>"}}},
        .headers = {{":status", "204"}},
        .end_stream_on_headers = true},
       "&{204 No Content 204 HTTP/2.0 2 0 map[] {0xADDR} 0 [] false false map[] 0xADDR 0xADDR}"},
  };
  for (const Case& c : cases) {
    H2Endpoint endpoint([&](const lumotest::H2ReceivedRequest&) { return c.reply; });
    auto text = InvokeAt(endpoint.Url("/check"));
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message;
    EXPECT_EQ(Masked(*text), c.expected) << c.name;
  }
}

TEST(HandleRequestTlsTest, Http2RequestCarriesTheSameFieldsAndTheSessionIsReused) {
  H2Endpoint endpoint([](const lumotest::H2ReceivedRequest&) {
    return lumotest::H2Reply{.headers = {{":status", "200"}, {"content-length", "5"}},
                             .body = "hello"};
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(InvokeAt(endpoint.Url("/v1?x=1")).has_value());
  EXPECT_EQ(endpoint.tls.CompletedHandshakes(), 1);
  EXPECT_EQ(endpoint.h2.Connections(), 1);
  const auto requests = endpoint.h2.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const lumotest::H2Fields expected = {
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", "localhost:" + std::to_string(endpoint.tls.port())},
      {":path", "/v1?x=1"},
      {"user-agent", "lumo-http/1.0"},
      {"content-length", "15"},
      {"content-type", "application/json"},
      {"accept-encoding", "gzip"}};
  EXPECT_EQ(requests[0].headers, expected);
  EXPECT_EQ(requests[0].body, R"({"ApiKey": "k"})");
  // Bodies that had ended are not reset, though nobody read them: servers
  // count resets, and a warm function must not run into their limit.
  EXPECT_TRUE(endpoint.h2.Resets().empty());
}

TEST(HandleRequestTlsTest, RedirectFromHttp2ToHttp1) {
  lumotest::ScriptedEndpoint plain([](const lumotest::ReceivedRequest&) {
    return lumotest::Reply{lumotest::Answer("HTTP/1.1 200 OK", {}, "")};
  });
  H2Endpoint endpoint([&](const lumotest::H2ReceivedRequest&) {
    return lumotest::H2Reply{.headers = {{":status", "307"}, {"location", plain.Url("/next")}},
                             .end_stream_on_headers = true};
  });
  auto text = InvokeAt(endpoint.Url("/start"));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(Masked(*text),
            "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[0]] {} 0 [] false false map[] 0xADDR "
            "<nil>}");
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_TRUE(plain.Requests()[0].head.starts_with("POST /next HTTP/1.1\r\n"));
  EXPECT_EQ(plain.Requests()[0].head.find("Referer"), std::string::npos)
      << "no Referer from https to http";
}

}  // namespace
