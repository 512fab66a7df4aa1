// Every fault a peer or the host can commit, one row each, against the real
// `bootstrap` under a fake host. A row ends in an error record that names the
// cause, or in the correct result, within the time limits; the process is
// then still alive and asking for the next invocation (or, when the host is
// what failed, it logs one line and exits with status 1); every invocation
// sent its request exactly once and got exactly one result; and no secret the
// function holds (the API key, the password of RBAC_URL, the proxy's
// password) shows in its standard error or in anything it posted.
//
// Rows against a scripted endpoint run three invocations on one kept-alive
// connection: a good one, the fault, a good one, so the fault meets a reused
// connection and the last shows that nothing of it stayed behind. Rows
// against a peer that is broken for good run two invocations that fail alike.
// Rows that involve names run in a network of their own with a fake name
// server on loopback; behind a proxy, the target's name must not reach it.
// Peers end their misbehaviour themselves in bounded time: the wait for an
// answer head has no limit of its own.
//
// A row that shows a fault of the function keeps its sound expectation, says
// what is wrong in known_fault and is named DISABLED_...; it runs with
// --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ascii/ascii.h"
#include "env/environment.h"
#include "json/json.h"
#include "testing/fake_name_server.h"
#include "testing/fake_proxy.h"
#include "testing/fake_runtime_host.h"
#include "testing/isolated_network.h"
#include "testing/loopback.h"
#include "testing/masked.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using lumotest::Answer;
using lumotest::Delivery;
using lumotest::FakeHost;
using lumotest::HostPost;
using lumotest::ReceivedRequest;
using lumotest::Reply;
using lumotest::ScriptedEndpoint;

// The secrets the function is given. None of them, nor the Basic credentials
// made of them, may appear in a log line or an error record.
const std::string kApiKey = "k-fault-7f3a9c";
const std::string kUrlUser = "svc";
const std::string kUrlPassword = "url-pw-51d2";
const std::string kProxyUser = "pxu";
const std::string kProxyPassword = "proxy-pw-93be";

const std::string kUrlUserinfo = kUrlUser + ":" + kUrlPassword + "@";
const std::string kProxyUserinfo = kProxyUser + ":" + kProxyPassword;

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned bits = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) bits |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) bits |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(bits >> 18) & 63];
    out += kDigits[(bits >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(bits >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[bits & 63] : '=';
  }
  return out;
}

const std::vector<std::string> kSecrets = {kApiKey, kUrlPassword, kProxyPassword,
                                           Base64(kUrlUser + ":" + kUrlPassword),
                                           Base64(kProxyUserinfo)};

constexpr std::string_view kAddress = R"(127\.0\.0\.1:\d+)";
const std::string kNext = R"(GET http://127\.0\.0\.1:\d+/2018-06-01/runtime/invocation/next: )";

using lumotest::Masked;

std::string RegexQuoted(std::string_view text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), kSpecial, R"(\$&)");
}

// What the endpoint answers when it behaves, and the text the host gets for it.
const std::string kGood = Answer("HTTP/1.1 200 OK", {{"Content-Type", "application/json"}}, "{}");
const std::string kGoodText =
    "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] Content-Type:[application/json]] 0xADDR 2 "
    "[] false false map[] 0xADDR <nil>}";

// One post the host must receive, in order.
struct Post {
  enum Kind {
    kResult,   // a result: text is its exact text form, addresses masked
    kFailure,  // an error record "Post <url>: cause": text is the cause, a regular expression
    kRecord,   // an error record of the runtime's own: text is the whole message, a regex
  };
  Kind kind;
  std::string text;
};

Post Result(std::string text = kGoodText) { return {Post::kResult, std::move(text)}; }
Post Failure(std::string cause) { return {Post::kFailure, std::move(cause)}; }
Post Record(std::string message) { return {Post::kRecord, std::move(message)}; }

// What a row starts: the servers it needs, held until the row ends, and how
// the function is pointed at them.
struct Setup {
  std::string url;                       // RBAC_URL
  std::vector<std::string> environment;  // proxy settings
  std::function<int()> requests;         // requests or connections the peer got; null: no peer
  std::function<void(FakeHost&)> host;   // the host's faults
  std::shared_ptr<void> servers;
};

enum class Lookups {
  kNotIsolated,
  kNone,  // isolated, and no name is looked up by the function itself
  kSome,  // isolated, and the fake name server is asked
};

struct Row {
  std::string name;
  std::function<Setup()> start;
  std::vector<Delivery> deliveries;
  std::vector<Post> posts;
  int requests = 0;   // what Setup::requests counts once the posts are in
  std::string fatal;  // the cause the process ends with (a regex); empty: it serves on
  Lookups lookups = Lookups::kNotIsolated;
  bool vanish = false;  // the host goes away after the first post
  // The last invocation is handed out only this long after the others are
  // done, so whatever a peer sends meanwhile has arrived before it.
  std::chrono::milliseconds pause_before_last{0};
  std::chrono::seconds limit = 20s;
  // A fault of the function this row shows: the row keeps its sound
  // expectation and is disabled until the fault is fixed.
  std::string known_fault;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

Delivery Event() { return {R"({"name":"x"})", {}}; }
std::vector<Delivery> Events(int n) { return std::vector<Delivery>(n, Event()); }

std::string Loopback(const std::string& scheme, int port, const std::string& path = "/") {
  return scheme + "://" + kUrlUserinfo + "127.0.0.1:" + std::to_string(port) + path;
}

std::string ProxyUrl(const std::string& scheme, int port) {
  return scheme + "://" + kProxyUserinfo + "@127.0.0.1:" + std::to_string(port);
}

// The target behind a proxy: a name the function must not look up itself.
const std::string kProxiedHttps = "https://" + kUrlUserinfo + "rbac.example/v1/access";
const std::string kProxiedHttp = "http://" + kUrlUserinfo + "rbac.example/v1/access";

// A peer serving url; each invocation makes one connection to it.
template <class Peer>
Setup Serving(std::shared_ptr<Peer> peer, std::string url, std::vector<std::string> env = {}) {
  return Setup{
      std::move(url), std::move(env), [peer] { return peer->AcceptedConnections(); }, {}, peer};
}

// An endpoint that answers well, except its second request, which gets fault.
std::function<Setup()> SecondGets(Reply fault) {
  return [fault] {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto endpoint = std::make_shared<ScriptedEndpoint>(
        [fault, count](const ReceivedRequest&) { return ++*count == 2 ? fault : Reply{kGood}; });
    const std::string url = Loopback("http", endpoint->port(), "/v1/access");
    return Setup{url,
                 {},
                 [endpoint] { return static_cast<int>(endpoint->Requests().size()); },
                 {},
                 endpoint};
  };
}

[[maybe_unused]] Row KnownFault(Row row, std::string fault) {
  row.known_fault = std::move(fault);
  return row;
}

// A good invocation, the fault on the kept connection, a good one.
Row EndpointRow(std::string name, Reply fault, Post outcome) {
  return Row{std::move(name),
             SecondGets(std::move(fault)),
             Events(3),
             {Result(), std::move(outcome), Result()},
             3};
}

// A peer broken for good: two invocations, both failing with cause.
Row BrokenRow(std::string name, std::function<Setup()> start, std::string cause,
              Lookups lookups = Lookups::kNotIsolated) {
  Row row{std::move(name), std::move(start), Events(2), {Failure(cause), Failure(cause)}, 2};
  row.lookups = lookups;
  return row;
}

// A well-behaved endpoint, and a host with fault.
std::function<Setup()> HostFault(std::function<void(FakeHost&)> fault) {
  return [fault] {
    auto endpoint =
        std::make_shared<ScriptedEndpoint>([](const ReceivedRequest&) { return Reply{kGood}; });
    return Setup{Loopback("http", endpoint->port()),
                 {},
                 [endpoint] { return static_cast<int>(endpoint->Requests().size()); },
                 fault,
                 endpoint};
  };
}

// The host answers the second `next` in a way that ends the process.
Row FatalNextRow(std::string name, std::function<void(FakeHost&)> fault, std::string cause) {
  return Row{std::move(name), HostFault(std::move(fault)), Events(2), {Result()}, 1, kNext + cause};
}

// The second delivery carries a fault the runtime reports as that
// invocation's error; the third is served as usual.
Row BadDeliveryRow(std::string name, Delivery bad, std::string message) {
  return Row{std::move(name),
             HostFault({}),
             {Event(), std::move(bad), Event()},
             {Result(), Record(std::move(message)), Result()},
             2};
}

// The host refuses the second result; the process serves on.
Row RefusedResultRow(std::string name, std::string status) {
  return Row{std::move(name),
             HostFault([status](FakeHost& host) { host.AnswerPostWith(1, status); }),
             Events(3),
             {Result(), Result(), Result()},
             3};
}

Delivery WithDeadline(std::string deadline) {
  return {R"({"name":"x"})", {{"Lambda-Runtime-Deadline-Ms", std::move(deadline)}}};
}

std::string Repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr std::size_t kHeadCap = 1 << 20;

const std::string kUnparsed =
    R"(parse http://svc:\*\*\*@127\.0\.0\.1:port/: invalid port ":port" after host)";
const std::string kStale = Answer("HTTP/1.1 200 OK", {{"X-Stale", "yes"}}, "");

std::vector<Row> Rows() {
  using lumotest::FakeHttpProxy;
  using lumotest::FakeHttpProxyOptions;
  using lumotest::FakeSocks5Proxy;
  using lumotest::FakeSocks5ProxyOptions;
  using lumotest::NextMode;
  using lumotest::PlainPeer;
  using lumotest::TlsServer;
  const std::string addresses = std::string(kAddress) + "->" + std::string(kAddress);
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  const std::string reset = "read tcp " + addresses + ": read: connection reset by peer";
  const std::string big_value(kHeadCap - 1024, 'v');
  const std::string socks = "socks connect tcp " + std::string(kAddress) + "->rbac\\.example:80: ";
  // The proxy is gone by the time the password goes out: the write, or the
  // read after it, says so.
  const std::string closed_midway = "(proxy closed the connection|(read|write) tcp " + addresses +
                                    ": (read|write): (broken pipe|connection reset by peer))";
  Row silent = BrokenRow(
      "a silent peer behind https",
      [] {
        auto peer = std::make_shared<PlainPeer>(std::nullopt);
        return Serving(peer, Loopback("https", peer->port()));
      },
      "tls: handshake timeout");
  silent.limit = 40s;  // the handshake's limit of 10 s, twice
  Row trickle = EndpointRow("a stray answer trickling in after the answer",
                            Reply{.bytes = kGood, .drip = kStale, .drip_every = 1ms}, Result());
  trickle.pause_before_last = 300ms;  // the stray answer takes some 50 ms
  Row vanish{"the host vanishing", HostFault({}), Events(1), {Result()}, 1, kNext + ".+"};
  vanish.vanish = true;
  // Every worker loses the host at once; one of them says so.
  Row vanish_workers = vanish;
  vanish_workers.name = "the host vanishing under four workers";
  vanish_workers.start = [] {
    Setup setup = HostFault({})();
    setup.environment.push_back("AWS_LAMBDA_MAX_CONCURRENCY=4");
    return setup;
  };

  return {
      // --- The endpoint ends the connection ----------------------------------------
      EndpointRow("reset before any byte", Reply{.reset_after = true}, Failure(reset)),
      EndpointRow("close before any byte", Reply{.close_after = true}, Failure("EOF")),
      EndpointRow("reset mid-head", Reply{.bytes = ok_head + "Content-Le", .reset_after = true},
                  Failure(reset)),
      EndpointRow("close mid-head", Reply{.bytes = ok_head + "Content-Le", .close_after = true},
                  Failure("unexpected EOF")),
      // The body is never read: its head is the answer.
      EndpointRow(
          "reset mid-body",
          Reply{.bytes = ok_head + "Content-Length: 100\r\n\r\npartial", .reset_after = true},
          Result("&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[100]] 0xADDR 100 [] false "
                 "false map[] 0xADDR <nil>}")),
      EndpointRow(
          "close mid-body",
          Reply{.bytes = ok_head + "Content-Length: 100\r\n\r\npartial", .close_after = true},
          Result("&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[100]] 0xADDR 100 [] false "
                 "false map[] 0xADDR <nil>}")),
      EndpointRow("truncated chunked body",
                  Reply{.bytes = ok_head + "Transfer-Encoding: chunked\r\n\r\n10\r\nhel",
                        .close_after = true},
                  Result("&{200 OK 200 HTTP/1.1 1 1 map[] 0xADDR -1 [chunked] false false map[] "
                         "0xADDR <nil>}")),

      // --- The answer head is slow, large or malformed -------------------------------
      EndpointRow("slow drip of the head",
                  Reply{.drip = kGood, .drip_every = 20ms, .drip_limit = 10s}, Result()),
      EndpointRow("a large head within the cap",
                  Reply{Answer("HTTP/1.1 200 OK", {{"X-Big", big_value}}, "")},
                  Result("&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[0] X-Big:[" + big_value +
                         "]] {} 0 [] false false map[] 0xADDR <nil>}")),
      EndpointRow("an oversize head",
                  Reply{Answer("HTTP/1.1 200 OK", {{"X-Big", std::string(kHeadCap, 'v')}}, "")},
                  Failure("server response headers exceeded 1048576 bytes; aborted")),
      // Endless streams stop after three times the cap: a client that does not
      // enforce it fails differently.
      EndpointRow("an endless header stream",
                  Reply{.bytes = ok_head + Repeated("X-More: more\r\n", 3 * kHeadCap / 14),
                        .close_after = true},
                  Failure("server response headers exceeded 1048576 bytes; aborted")),
      EndpointRow(
          "an endless status line",
          Reply{.bytes = "HTTP/1.1 200 " + std::string(3 * kHeadCap, 'x'), .close_after = true},
          Failure("server response headers exceeded 1048576 bytes; aborted")),
      EndpointRow("an endless stream of 1xx",
                  Reply{.bytes = Repeated("HTTP/1.1 100 Continue\r\n\r\n", 3 * kHeadCap / 25),
                        .close_after = true},
                  Failure("too many 1xx informational responses")),
      EndpointRow("garbage for a status line",
                  Reply{.bytes = "\x16\x03\x01garbage\r\n\r\n", .close_after = true},
                  Failure(R"(malformed HTTP response "\\x16\\x03\\x01garbage")")),
      EndpointRow("garbage for a header line",
                  Reply{.bytes = ok_head + "no colon here\r\n\r\n", .close_after = true},
                  Failure("malformed MIME header line: no colon here")),
      EndpointRow("conflicting lengths",
                  Reply{.bytes = ok_head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
                        .close_after = true},
                  Failure(".+")),
      // Bytes past the end of an answer belong to no request: the connection
      // they came on must not serve the next one.
      EndpointRow("stray bytes right after the answer", Reply{kGood + kStale}, Result()),
      trickle,
      EndpointRow("NUL bytes in the status line",
                  Reply{.bytes = "HTTP/1.1 2\0\0 OK\r\n\r\n"s, .close_after = true},
                  Failure(R"(malformed HTTP status code "2\\x00\\x00")")),
      EndpointRow("NUL bytes in a header value",
                  Reply{"HTTP/1.1 200 OK\r\nX-Nul: a\0b\r\nContent-Length: 0\r\n\r\n"s},
                  Result("&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[0] X-Nul:[a\0b]] {} 0 [] "
                         "false false map[] 0xADDR <nil>}"s)),

      // --- The peer speaks another protocol, or none, or is not there ----------------
      BrokenRow(
          "a non-TLS peer behind https",
          [] {
            auto peer = std::make_shared<PlainPeer>("HTTP/1.1 400 Bad Request\r\n\r\n");
            return Serving(peer, Loopback("https", peer->port()));
          },
          "tls: first record does not look like a TLS handshake"),
      silent,
      // The server gives up on the first bytes and closes with the rest unread.
      BrokenRow(
          "a TLS peer behind http",
          [] {
            auto server = std::make_shared<TlsServer>(lumotest::TlsServerOptions{
                lumotest::ProcessTrustedCa().Issue({.ip_addresses = {"127.0.0.1"}})});
            return Serving(server, Loopback("http", server->port()));
          },
          "(" + reset + "|EOF|malformed HTTP response \".*\")"),
      BrokenRow(
          "nothing listening", [] { return Setup{Loopback("http", lumotest::ClosedPort())}; },
          "dial tcp " + std::string(kAddress) + ": connect: connection refused"),
      BrokenRow(
          "a name that does not resolve",
          [] { return Setup{"http://" + kUrlUserinfo + "nosuch.example:8080/"}; },
          "dial tcp: lookup nosuch.example: no such host", Lookups::kSome),
      // A URL that does not parse fails before any request, with the parser's error.
      Row{"a URL that does not parse",
          [] { return Setup{"http://" + kUrlUserinfo + "127.0.0.1:port/"}; },
          Events(2),
          {Record(kUnparsed), Record(kUnparsed)}},

      // Without "//" the parser takes what follows the scheme as opaque text,
      // not as user, password and host; the password must not show all the same.
      Row{"credentials in a URL without a scheme",
          [] { return Setup{kUrlUser + ":" + kUrlPassword + "@127.0.0.1:1/"}; },
          Events(1),
          {Record(R"(Post svc:\*\*\*@127\.0\.0\.1:1/: unsupported protocol scheme "svc")")}},
      Row{"credentials in a URL without its slashes",
          [] { return Setup{"http:" + kUrlUserinfo + "127.0.0.1:1/"}; },
          Events(1),
          {Record(R"(Post http:svc:\*\*\*@127\.0\.0\.1:1/: http: no Host in request URL)")}},

      // --- Proxies -------------------------------------------------------------------
      BrokenRow(
          "CONNECT refused with 403",
          [] {
            auto proxy = std::make_shared<FakeHttpProxy>(
                FakeHttpProxyOptions{.refuse_status = "403 Forbidden"});
            return Serving(proxy, kProxiedHttps,
                           {"HTTPS_PROXY=" + ProxyUrl("http", proxy->port())});
          },
          "proxy refused CONNECT: 403 Forbidden", Lookups::kNone),
      BrokenRow(
          "CONNECT refused with 407",
          [] {
            auto proxy = std::make_shared<FakeHttpProxy>(
                FakeHttpProxyOptions{.required_proxy_authorization = "Basic b3RoZXI6b3RoZXI="});
            return Serving(proxy, kProxiedHttps,
                           {"HTTPS_PROXY=" + ProxyUrl("http", proxy->port())});
          },
          "proxy refused CONNECT: 407 Proxy Authentication Required", Lookups::kNone),
      BrokenRow(
          "CONNECT answered with a close",
          [] {
            auto proxy = std::make_shared<ScriptedEndpoint>(
                [](const ReceivedRequest&) { return Reply{.close_after = true}; });
            return Serving(proxy, kProxiedHttps,
                           {"HTTPS_PROXY=" + ProxyUrl("http", proxy->port())});
          },
          "proxyconnect tcp: proxy closed the connection during CONNECT", Lookups::kNone),
      BrokenRow(
          "an http proxy not listening",
          [] {
            return Setup{kProxiedHttps,
                         {"HTTPS_PROXY=" + ProxyUrl("http", lumotest::ClosedPort())}};
          },
          "proxyconnect tcp: dial tcp " + std::string(kAddress) + ": connect: connection refused",
          Lookups::kNone),
      BrokenRow(
          "a SOCKS5 proxy not listening",
          [] {
            return Setup{kProxiedHttp,
                         {"HTTP_PROXY=" + ProxyUrl("socks5", lumotest::ClosedPort())}};
          },
          socks + "dial tcp " + std::string(kAddress) + ": connect: connection refused",
          Lookups::kNone),
      BrokenRow(
          "SOCKS5 closed at the greeting",
          [] {
            auto proxy = std::make_shared<PlainPeer>("");
            return Serving(proxy, kProxiedHttp,
                           {"HTTP_PROXY=" + ProxyUrl("socks5", proxy->port())});
          },
          socks + "proxy closed the connection", Lookups::kNone),
      BrokenRow(
          "SOCKS5 answering another version",
          [] {
            auto proxy = std::make_shared<PlainPeer>("\x04\x00"s);
            return Serving(proxy, kProxiedHttp,
                           {"HTTP_PROXY=" + ProxyUrl("socks5", proxy->port())});
          },
          socks + "unexpected protocol version 4", Lookups::kNone),
      BrokenRow(
          "SOCKS5 accepting no method",
          [] {
            auto proxy = std::make_shared<PlainPeer>("\x05\xff"s);
            return Serving(proxy, kProxiedHttp,
                           {"HTTP_PROXY=" + ProxyUrl("socks5", proxy->port())});
          },
          socks + "no acceptable authentication methods", Lookups::kNone),
      BrokenRow(
          "SOCKS5 rejecting the password",
          [] {
            auto proxy = std::make_shared<FakeSocks5Proxy>(
                FakeSocks5ProxyOptions{.username = kProxyUser, .password = "other"});
            return Serving(proxy, kProxiedHttp,
                           {"HTTP_PROXY=" + ProxyUrl("socks5", proxy->port())});
          },
          socks + "username/password authentication failed", Lookups::kNone),
      BrokenRow(
          "SOCKS5 closed after the password",
          [] {
            auto proxy = std::make_shared<PlainPeer>("\x05\x02\x01\x00"s);
            return Serving(proxy, kProxiedHttp,
                           {"HTTP_PROXY=" + ProxyUrl("socks5", proxy->port())});
          },
          socks + closed_midway, Lookups::kNone),
      BrokenRow(
          "SOCKS5 refusing the CONNECT",
          [] {
            auto proxy = std::make_shared<FakeSocks5Proxy>(FakeSocks5ProxyOptions{
                .username = kProxyUser, .password = kProxyPassword, .reply_code = 2});
            return Serving(proxy, kProxiedHttp,
                           {"HTTP_PROXY=" + ProxyUrl("socks5", proxy->port())});
          },
          socks + "connection not allowed by ruleset", Lookups::kNone),

      // --- The host ------------------------------------------------------------------
      FatalNextRow(
          "next answering 500", [](FakeHost& host) { host.SetNextMode(NextMode::kStatus500, 1); },
          "the runtime API answered 500 Internal Server Error"),
      FatalNextRow(
          "next answering 404",
          [](FakeHost& host) {
            host.AnswerNextWithBytes("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1);
          },
          "the runtime API answered 404 Not Found"),
      FatalNextRow(
          "next answering garbage",
          [](FakeHost& host) { host.AnswerNextWithBytes("\x01garbage\r\n\r\n", 1); },
          R"(malformed HTTP response "\\x01garbage")"),
      FatalNextRow(
          "next with a truncated body",
          [](FakeHost& host) {
            host.AnswerNextWithBytes(
                "HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: req-2\r\n"
                "Content-Length: 40\r\n\r\n{\"name\":",
                1);
          },
          "unexpected EOF"),
      FatalNextRow(
          "next closed mid-answer",
          [](FakeHost& host) {
            host.AnswerNextWithBytes("HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Req", 1);
          },
          "unexpected EOF"),
      Row{"next without a request id",
          HostFault({}),
          {Event(), Delivery{R"({"name":"x"})", {}, {"Lambda-Runtime-Aws-Request-Id"}}},
          {Result()},
          1,
          kNext + "the answer carries no valid request id"},
      BadDeliveryRow("a deadline that is no number", WithDeadline("soon"),
                     R"(invalid invocation deadline "soon": not milliseconds)"),
      BadDeliveryRow("a deadline past 64 bits", WithDeadline("99999999999999999999"),
                     R"(invalid invocation deadline "99999999999999999999": not milliseconds)"),
      BadDeliveryRow("a deadline past the clock's range", WithDeadline("9223372036854775807"),
                     R"(invalid invocation deadline "9223372036854775807": out of range)"),
      BadDeliveryRow("an event over 6 MB", {R"({"name":")" + std::string(7 << 20, 'x') + "\"}", {}},
                     "the invocation's event exceeds 6553600 bytes"),
      RefusedResultRow("a result refused with 413", "413 Request Entity Too Large"),
      RefusedResultRow("a result refused with 500", "500 Internal Server Error"),
      vanish,
      vanish_workers,
  };
}

class FaultTable : public ::testing::TestWithParam<Row> {};

// The test authority's certificate is written once, by the test process, and
// the bootstrap told where it is.
[[maybe_unused]] const auto* const kTrust = lumotest::TrustProcessCaBeforeTests();

std::string TrustEntry() { return "SSL_CERT_FILE=" + env::Get("SSL_CERT_FILE"); }

void ExpectNoSecret(std::string_view where, const std::string& text) {
  for (const std::string& secret : kSecrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows a secret: " << text;
  }
}

void ExpectPost(const HostPost& post, std::size_t index, const Post& expected,
                const std::string& failure_prefix) {
  SCOPED_TRACE("post " + std::to_string(index));
  const std::string base = "/2018-06-01/runtime/invocation/req-" + std::to_string(index + 1);
  const json::Value body = lumotest::JsonBody(post);
  if (expected.kind == Post::kResult) {
    EXPECT_EQ(post.path, base + "/response");
    EXPECT_EQ(Masked(lumotest::TextOf(&body)), expected.text);
    return;
  }
  EXPECT_EQ(post.path, base + "/error");
  EXPECT_EQ(lumotest::TextOf(body.Find("errorType")), "Error") << post.body;
  EXPECT_EQ(post.Header("lambda-runtime-function-error-type"), "Error");
  EXPECT_EQ(body.Find("stackTrace"), nullptr) << post.body;
  EXPECT_EQ(body.Find("shouldExit"), nullptr) << post.body;
  const std::string message = lumotest::TextOf(body.Find("errorMessage"));
  const std::string pattern =
      expected.kind == Post::kFailure ? failure_prefix + expected.text : expected.text;
  EXPECT_TRUE(std::regex_match(message, std::regex(pattern)))
      << "message: " << message << "\npattern: " << pattern;
}

void RunRow(const Row& row) {
  const Setup setup = row.start();
  auto host = std::make_unique<FakeHost>();
  if (setup.host) setup.host(*host);
  const bool paused = row.pause_before_last.count() > 0;
  for (std::size_t i = 0; i + (paused ? 1 : 0) < row.deliveries.size(); ++i) {
    host->Deliver(row.deliveries[i]);
  }
  std::vector<std::string> environment = {host->EnvironmentEntry(), "RBAC_URL=" + setup.url,
                                          "RBAC_API_KEY=" + kApiKey, TrustEntry()};
  environment.insert(environment.end(), setup.environment.begin(), setup.environment.end());
  lumotest::FunctionProcess bootstrap(LUMO_BOOTSTRAP, {}, environment);

  if (paused) {
    EXPECT_TRUE(host->WaitForPosts(row.posts.size() - 1, row.limit));
    std::this_thread::sleep_for(row.pause_before_last);
    host->Deliver(row.deliveries.back());
  }
  std::vector<HostPost> posts;
  if (row.vanish) {
    ASSERT_TRUE(host->WaitForPosts(row.posts.size(), row.limit));
    posts = host->Posts();
    host.reset();
  } else if (row.fatal.empty()) {
    EXPECT_TRUE(host->WaitForPosts(row.posts.size(), row.limit));
    // Asking for the next invocation once more: alive, and done with the last.
    EXPECT_TRUE(host->WaitForNextRequests(static_cast<int>(row.deliveries.size()) + 1, row.limit));
    EXPECT_EQ(bootstrap.WaitForExit(0ms), -1) << "the process ended";
  }
  if (!row.fatal.empty()) {
    EXPECT_EQ(bootstrap.WaitForExit(row.limit), 1);
  }
  if (host) posts = host->Posts();

  ASSERT_EQ(posts.size(), row.posts.size());
  std::string redacted = setup.url;
  if (const auto at = redacted.find(kUrlPassword); at != std::string::npos) {
    redacted.replace(at, kUrlPassword.size(), "***");
  }
  const std::string failure_prefix = "Post " + RegexQuoted(redacted) + ": ";
  for (std::size_t i = 0; i < posts.size(); ++i) {
    ExpectPost(posts[i], i, row.posts[i], failure_prefix);
    ExpectNoSecret("a post", posts[i].body);
  }
  if (setup.requests) {
    EXPECT_EQ(setup.requests(), row.requests) << "requests that reached the peer";
  }

  const std::string err = bootstrap.Stderr();
  ExpectNoSecret("standard error", err);
  if (row.fatal.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + row.fatal + "\n")))
        << err;
  }
}

TEST_P(FaultTable, EndsInARecordOrTheResultAndTheProcessServesOn) {
  const Row& row = GetParam();
  if (!row.known_fault.empty()) RecordProperty("known_fault", row.known_fault);
  SCOPED_TRACE(row.known_fault);
  if (row.lookups == Lookups::kNotIsolated) return RunRow(row);
  lumotest::ExpectPassesInIsolatedNetwork(
      [&]() -> std::expected<void, std::string> {
        lumotest::FakeNameServer names({.records = {{"*.test", "127.0.0.1"}}});
        RunRow(row);
        if (row.lookups == Lookups::kNone) {
          EXPECT_EQ(names.QueryCount(), 0) << "the target's name is the proxy's to look up";
        } else {
          EXPECT_GE(names.QueryCount(), 1) << "the name went to the fake name server";
        }
        return {};
      },
      row.limit + 30s);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name = info.param.known_fault.empty() ? "" : "DISABLED_";
  for (const char c : info.param.name) {
    name += ascii::IsAlnum(c) ? c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
