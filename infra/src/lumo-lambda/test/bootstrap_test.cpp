// The real `bootstrap` executable under a fake host, with a scripted access
// endpoint: which events reach the handler, what goes out on the wire, how
// results and failures come back, workers, connection reuse and the fatal
// exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "testing/fake_runtime_host.h"
#include "testing/masked.h"
#include "testing/recorded.h"
#include "testing/scripted_endpoint.h"

namespace {

using lumotest::Answer;
using lumotest::Delivery;
using lumotest::FakeHost;
using lumotest::HostPost;
using lumotest::JsonBody;
using lumotest::NextMode;
using lumotest::ReceivedRequest;
using lumotest::Reply;
using lumotest::ResultText;
using lumotest::ScriptedEndpoint;
using lumotest::TextOf;

constexpr auto kEndpointWait = std::chrono::seconds(20);

// This build's executable, or the one LUMO_TEST_BOOTSTRAP names (another
// architecture's), started through LUMO_TEST_EMULATOR when that is set.
std::string Setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

class Bootstrap : public lumotest::FunctionProcess {
 public:
  explicit Bootstrap(std::vector<std::string> environment)
      : Bootstrap(Setting("LUMO_TEST_BOOTSTRAP", LUMO_BOOTSTRAP), Setting("LUMO_TEST_EMULATOR", ""),
                  std::move(environment)) {}

 private:
  Bootstrap(const std::string& program, const std::string& emulator,
            std::vector<std::string> environment)
      : FunctionProcess(
            emulator.empty() ? program : emulator,
            emulator.empty() ? std::vector<std::string>{} : std::vector<std::string>{program},
            std::move(environment)) {}
};

std::vector<std::string> Environment(const FakeHost& host, const std::string& url,
                                     std::vector<std::string> more = {}) {
  more.push_back(host.EnvironmentEntry());
  more.push_back("RBAC_URL=" + url);
  more.push_back("RBAC_API_KEY=k-123");
  return more;
}

// Addresses differ from run to run; the tests compare their shape.
using lumotest::Masked;

// The answer carries every byte that the result's JSON string must escape.
const std::string kNote = R"(a<b>&"c"\d)";

Reply NotedAnswer(const ReceivedRequest&) {
  return Reply{
      Answer("HTTP/1.1 200 OK", {{"Content-Type", "application/json"}, {"X-Note", kNote}}, "{}")};
}

const std::string kNotedText =
    "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] Content-Type:[application/json] "
    "X-Note:[" +
    kNote + "]] 0xADDR 2 [] false false map[] 0xADDR <nil>}";

// The JSON string the host must receive for an ASCII text.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

void ExpectNoStackOrExit(const HostPost& post) {
  const json::Value body = JsonBody(post);
  EXPECT_EQ(body.Find("stackTrace"), nullptr) << post.body;
  EXPECT_EQ(body.Find("shouldExit"), nullptr) << post.body;
}

TEST(Bootstrap, EventsThatReachTheHandlerAndEventsThatDoNot) {
  struct Case {
    Delivery delivery;
    bool reaches_handler;
    std::string message_part;  // for a failure: a part its message must hold
  };
  const std::vector<Case> cases = {
      {{R"({"name":"x"})", {}}, true, ""},
      {{"{}", {}}, true, ""},
      {{"null", {}}, true, ""},
      {{R"({"NAME":"y","other":[1,2]})", {}}, true, ""},
      {{"", {}}, false, ""},
      {{"[1]", {}}, false, ""},
      {{R"({"name":5})", {}}, false, "MyEvent.name"},
      {{R"({"name":"z"})", {{"Lambda-Runtime-Client-Context", "{broken"}}}, false, ""},
  };
  ScriptedEndpoint endpoint(NotedAnswer);
  FakeHost host;
  for (const Case& c : cases) host.Deliver(c.delivery);
  Bootstrap bootstrap(Environment(host, endpoint.Url("/check")));
  ASSERT_TRUE(host.WaitForPosts(cases.size()));
  const std::vector<HostPost> posts = host.Posts();
  std::size_t handled = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].delivery.payload);
    const std::string base = "/2018-06-01/runtime/invocation/req-" + std::to_string(i + 1);
    if (cases[i].reaches_handler) {
      ++handled;
      EXPECT_EQ(posts[i].path, base + "/response");
      EXPECT_EQ(Masked(ResultText(posts[i])), kNotedText);
      continue;
    }
    EXPECT_EQ(posts[i].path, base + "/error");
    const json::Value body = JsonBody(posts[i]);
    const std::string type = TextOf(body.Find("errorType"));
    EXPECT_NE(type, "<absent>");
    EXPECT_EQ(posts[i].Header("lambda-runtime-function-error-type"), type);
    EXPECT_NE(TextOf(body.Find("errorMessage")).find(cases[i].message_part), std::string::npos)
        << posts[i].body;
    ExpectNoStackOrExit(posts[i]);
  }
  // Each invocation's request is complete before its result is posted, so
  // these are all the requests there will be.
  const std::vector<ReceivedRequest> requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), handled);
  const std::string expected =
      "POST /check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) +
      "\r\nUser-Agent: lumo-http/1.0\r\nContent-Length: 19\r\nContent-Type: "
      "application/json\r\nAccept-Encoding: gzip\r\n\r\n{\"ApiKey\": \"k-123\"}";
  for (const ReceivedRequest& request : requests) EXPECT_EQ(request.Raw(), expected);
  EXPECT_EQ(bootstrap.Stderr(), "");
}

TEST(Bootstrap, ResultIsTheTextFormAsAnEscapedJsonString) {
  ScriptedEndpoint endpoint(NotedAnswer);
  FakeHost host;
  host.Deliver({R"({"name":"x"})", {}});
  Bootstrap bootstrap(Environment(host, endpoint.Url()));
  ASSERT_TRUE(host.WaitForPosts(1));
  const HostPost post = host.Posts()[0];
  const std::string text = ResultText(post);
  EXPECT_TRUE(text.starts_with("&{200 OK 200 HTTP/1.1 ")) << text;
  EXPECT_TRUE(text.ends_with(" <nil>}")) << text;
  EXPECT_EQ(Masked(text), kNotedText);
  // On the wire: the exact escaping of the decoded text, and no raw <, > or &.
  EXPECT_EQ(post.body, Quoted(text));
  EXPECT_TRUE(post.body.starts_with(R"("\u0026{200 OK 200 HTTP/1.1 )")) << post.body;
  EXPECT_TRUE(post.body.ends_with(R"( \u003cnil\u003e}")")) << post.body;
  EXPECT_NE(post.body.find(R"(X-Note:[a\u003cb\u003e\u0026\"c\"\\d])"), std::string::npos);
  EXPECT_EQ(post.body.find_first_of("<>&"), std::string::npos) << post.body;
  EXPECT_EQ(post.Header("content-type"), "application/json");
}

TEST(Bootstrap, RefusedConnectionIsAnErrorRecordAndTheProcessServesOn) {
  const int port = lumotest::ClosedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  FakeHost host;
  host.Deliver({R"({"name":"a"})", {}});
  host.Deliver({"{}", {}});
  Bootstrap bootstrap(Environment(host, url));
  ASSERT_TRUE(host.WaitForPosts(2));
  const std::string message = "Post " + url + ": dial tcp 127.0.0.1:" + std::to_string(port) +
                              ": connect: connection refused";
  for (const HostPost& post : host.Posts()) {
    EXPECT_TRUE(post.path.ends_with("/error")) << post.path;
    EXPECT_EQ(post.Header("lambda-runtime-function-error-type"), "Error");
    const json::Value body = JsonBody(post);
    EXPECT_EQ(TextOf(body.Find("errorType")), "Error");
    EXPECT_EQ(TextOf(body.Find("errorMessage")), message);
    ExpectNoStackOrExit(post);
  }
  EXPECT_EQ(host.Connections(), 1);
  EXPECT_EQ(bootstrap.Stderr(), "");
}

// Holds each request until `expected` are in flight at once (within a
// bound), and says in a header whether they were.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}
  Reply operator()(const ReceivedRequest&) {
    arrived_.Add(true);
    const bool together = arrived_.WaitFor(expected_, std::chrono::seconds(10));
    return Reply{Answer("HTTP/1.1 200 OK", {{"X-Together", together ? "yes" : "no"}}, "")};
  }

 private:
  const std::size_t expected_;
  lumotest::Recorded<bool> arrived_;
};

TEST(Bootstrap, WorkersServeInvocationsAtOnce) {
  constexpr int kWorkers = 3;
  Rendezvous rendezvous(kWorkers);
  ScriptedEndpoint endpoint([&](const ReceivedRequest& r) { return rendezvous(r); });
  FakeHost host;
  for (int i = 0; i < kWorkers; ++i) host.Deliver({R"({"name":"w"})", {}});
  Bootstrap bootstrap(Environment(host, endpoint.Url(),
                                  {"AWS_LAMBDA_MAX_CONCURRENCY=" + std::to_string(kWorkers)}));
  ASSERT_TRUE(host.WaitForPosts(kWorkers));
  std::vector<std::string> paths;
  for (const HostPost& post : host.Posts()) {
    EXPECT_TRUE(post.path.ends_with("/response")) << post.path;
    EXPECT_EQ(Masked(ResultText(post)),
              "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[0] X-Together:[yes]] {} 0 [] false "
              "false map[] 0xADDR <nil>}");
    paths.push_back(post.path);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());  // one result per invocation
  EXPECT_EQ(host.Connections(), kWorkers);
  EXPECT_EQ(endpoint.AcceptedConnections(), kWorkers);
}

TEST(Bootstrap, WarmInvocationsKeepTheirConnections) {
  constexpr int kInvocations = 50;
  ScriptedEndpoint endpoint(NotedAnswer);
  FakeHost host;
  for (int i = 0; i < kInvocations; ++i) host.Deliver({R"({"name":"warm"})", {}});
  Bootstrap bootstrap(Environment(host, endpoint.Url()));
  ASSERT_TRUE(host.WaitForPosts(kInvocations));
  for (const HostPost& post : host.Posts()) {
    ASSERT_TRUE(post.path.ends_with("/response")) << post.path;
    ASSERT_EQ(Masked(ResultText(post)), kNotedText);
  }
  ASSERT_TRUE(endpoint.WaitForRequests(kInvocations, kEndpointWait));
  const std::vector<ReceivedRequest> requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kInvocations));
  for (const ReceivedRequest& request : requests) EXPECT_EQ(request.Raw(), requests[0].Raw());
  EXPECT_EQ(endpoint.AcceptedConnections(), 1);
  EXPECT_EQ(host.Connections(), 1);
}

TEST(Bootstrap, LosingTheHostLogsAndExitsWithStatusOne) {
  struct Case {
    std::string name;
    NextMode mode;
    int mode_from;  // -1: no host at all; -2: no host setting
  };
  const std::vector<Case> cases = {
      {"unreachable at start", NextMode::kServe, -1},
      {"no host setting", NextMode::kServe, -2},
      {"500 at start", NextMode::kStatus500, 0},
      {"reset after one invocation", NextMode::kReset, 1},
      {"500 after one invocation", NextMode::kStatus500, 1},
  };
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(NotedAnswer);
    FakeHost host;
    host.SetNextMode(c.mode, c.mode_from);
    host.Deliver({R"({"name":"first"})", {}});
    std::vector<std::string> environment = Environment(host, endpoint.Url());
    if (c.mode_from == -1) {
      environment[0] = "AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(lumotest::ClosedPort());
    }
    if (c.mode_from == -2) environment.erase(environment.begin());
    Bootstrap bootstrap(environment);
    EXPECT_EQ(bootstrap.WaitForExit(), 1);
    const std::string err = bootstrap.Stderr();
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(err.ends_with("\n")) << err;
    std::istringstream lines(err);
    for (std::string one; std::getline(lines, one);) {
      EXPECT_TRUE(std::regex_match(one, line)) << one;
    }
    EXPECT_EQ(err.find("k-123"), std::string::npos) << err;
    if (c.mode_from == 1) {
      ASSERT_EQ(host.Posts().size(), 1u);  // the first invocation was served
      EXPECT_EQ(Masked(ResultText(host.Posts()[0])), kNotedText);
      EXPECT_EQ(endpoint.Requests().size(), 1u);
    } else {
      EXPECT_TRUE(host.Posts().empty());
      EXPECT_TRUE(endpoint.Requests().empty());
    }
  }
}

}  // namespace
