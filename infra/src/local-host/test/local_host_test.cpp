// The local host against a fake function: its parsers on tables of inputs,
// then the real executable in both modes with results, error records, a
// function that ends, hangs or never polls, the demo access endpoint and the
// pass-through of a real one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "host_process.h"
#include "http_server.h"
#include "json/json.h"
#include "options.h"
#include "runtime_host.h"
#include "testing/scripted_endpoint.h"

namespace {

using hosttest::Environment;
using hosttest::RunToEnd;

const std::string kHost = LUMO_LOCAL_HOST;
const std::string kFake = LUMO_FAKE_FUNCTION;

// ---- Pure parts -------------------------------------------------------------

TEST(RequestHead, Table) {
  struct Case {
    std::string input;
    bool complete;  // a head came out
    bool fails;
    std::string method, target;
    std::int64_t length;
    bool chunked, close;
  };
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, false, "GET", "/a", 0, false, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, false, "POST", "/p", 5, false,
       false},
      {"POST /p HTTP/1.1\nTransfer-Encoding: chunked\n\n", true, false, "POST", "/p", 0, true,
       false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", true, false, "GET", "/", 0, false,
       true},
      {"GET / HTTP/1.0\r\n\r\n", true, false, "GET", "/", 0, false, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, "GET", "/", 0, false,
       false},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", false, false, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n", false, false, "", "", 0, false, false},
      {"GET / HTTP/2.0\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET /\r\n\r\n", false, true, "", "", 0, false, false},
      {"G(T / HTTP/1.1\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, true, "", "", 0,
       false, false},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false, true,
       "", "", 0, false, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", false, true, "", "", 0, false, false},
      {"GET / HTTP/1.1\r\nA: " + std::string(localhost::kMaxRequestHeadBytes, 'a'), false, true, "",
       "", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    auto parsed = localhost::ParseRequestHead(c.input);
    ASSERT_EQ(!parsed.has_value(), c.fails) << (parsed ? "" : parsed.error());
    if (c.fails) continue;
    ASSERT_EQ(parsed->has_value(), c.complete);
    if (!c.complete) continue;
    const auto& head = **parsed;
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.content_length, c.length);
    EXPECT_EQ(head.chunked, c.chunked);
    EXPECT_EQ(head.close, c.close);
    EXPECT_EQ(c.input.substr(head.consumed), c.input.ends_with("hello") ? "hello" : "");
  }
}

TEST(RequestHead, FieldLookupIgnoresCase) {
  auto parsed =
      localhost::ParseRequestHead("GET / HTTP/1.1\r\nX-Amz-Client-Context:  abc \r\n\r\n");
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->Field("x-amz-client-context"), "abc");
  EXPECT_EQ((*parsed)->Field("X-Missing"), std::nullopt);
}

TEST(Options, Table) {
  using localhost::Mode;
  struct Case {
    std::vector<std::string> args;
    std::string error_part;  // empty: parses
    Mode mode;
    int port;
    long timeout_ms;
    std::vector<std::string> function;
  };
  const std::vector<Case> cases = {
      {{"--", "/f"}, "", Mode::kServe, 9000, 30'000, {"/f"}},
      {{"serve", "--port", "0", "--", "/f", "a"}, "", Mode::kServe, 0, 30'000, {"/f", "a"}},
      {{"invoke", "--timeout", "5", "--event", "-", "--", "chroot", "/d", "/bootstrap"},
       "",
       Mode::kInvoke,
       9000,
       5'000,
       {"chroot", "/d", "/bootstrap"}},
      {{"invoke", "--", "/f", "--port", "1"},
       "",
       Mode::kInvoke,
       9000,
       30'000,
       {"/f", "--port", "1"}},
      {{"invoke"}, "no function given", Mode::kInvoke, 0, 0, {}},
      {{"invoke", "--"}, "no function given", Mode::kInvoke, 0, 0, {}},
      {{"--port", "65536", "--", "/f"}, "--port", Mode::kServe, 0, 0, {}},
      {{"--port", "x", "--", "/f"}, "--port", Mode::kServe, 0, 0, {}},
      {{"--timeout", "0", "--", "/f"}, "--timeout", Mode::kServe, 0, 0, {}},
      {{"--timeout", "1.5", "--", "/f"}, "--timeout", Mode::kServe, 0, 0, {}},
      {{"--frobnicate", "1", "--", "/f"}, "unknown option", Mode::kServe, 0, 0, {}},
      {{"--port"}, "missing value", Mode::kServe, 0, 0, {}},
      {{"serve", "--event", "e.json", "--", "/f"}, "--event is for invoke", Mode::kServe, 0, 0, {}},
      {{"--function-name", "", "--", "/f"}, "--function-name", Mode::kServe, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = localhost::ParseOptions(c.args);
    if (!c.error_part.empty()) {
      ASSERT_FALSE(options);
      EXPECT_NE(options.error().find(c.error_part), std::string::npos) << options.error();
      continue;
    }
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->mode, c.mode);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->timeout.count(), c.timeout_ms);
    EXPECT_EQ(options->function, c.function);
  }
}

TEST(Base64, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"eyJhIjoxfQ==", R"({"a":1})"},
      {"eyJhIjoxfQ", R"({"a":1})"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YWJjZ", std::nullopt},  // a lone sextet
      {"YW J", std::nullopt},
      {"YW-J", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(localhost::DecodeBase64(input), expected) << input;
  }
}

TEST(ErrorRecords, FromReportedBody) {
  EXPECT_EQ(localhost::ErrorRecordFrom(R"({"errorMessage":"m","errorType":"E"})", "X"),
            R"({"errorMessage":"m","errorType":"E"})");
  EXPECT_EQ(localhost::ErrorRecordFrom("plain words", "Kind"),
            R"({"errorMessage":"plain words","errorType":"Kind"})");
  EXPECT_EQ(
      localhost::ErrorRecordFrom("", ""),
      R"({"errorMessage":"the function reported an error without a record","errorType":"Unknown"})");
  EXPECT_EQ(localhost::ErrorRecordFrom("[1]", "K"), R"({"errorMessage":"[1]","errorType":"K"})");

  EXPECT_TRUE(localhost::AsksToExit(R"({"errorMessage":"m","shouldExit":true})"));
  EXPECT_FALSE(localhost::AsksToExit(R"({"errorMessage":"m","shouldExit":false})"));
  EXPECT_FALSE(localhost::AsksToExit(R"({"errorMessage":"m","shouldExit":"true"})"));
  EXPECT_FALSE(localhost::AsksToExit(R"({"errorMessage":"m"})"));
  EXPECT_FALSE(localhost::AsksToExit("not json"));
}

// ---- Invoke mode --------------------------------------------------------------

std::vector<std::string> Invoke(std::vector<std::string> options,
                                std::vector<std::string> function_args = {}) {
  std::vector<std::string> argv = {kHost, "invoke"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.push_back(kFake);
  argv.insert(argv.end(), function_args.begin(), function_args.end());
  return argv;
}

TEST(InvokeMode, OutcomesAndExitCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    int exit_code;
    std::string out;       // exact standard output, when not empty
    std::string out_part;  // a part of it, when not empty
    std::string err_part;  // a part of standard error, when not empty
  };
  const std::vector<Case> cases = {
      {"result from stdin", Invoke({"--event", "-"}), R"({"name":"x"})", 0, "{\"name\":\"x\"}\n",
       "", ""},
      {"default event", Invoke({}), "", 0, "{}\n", "", ""},
      {"empty event passes as it is", Invoke({"--event", "-"}), "", 0, "\n", "", ""},
      {"error record", Invoke({"--event", "-"}), "!error", 1,
       "{\"errorMessage\":\"the event was refused\",\"errorType\":\"Error\"}\n", "", ""},
      {"crash record", Invoke({"--event", "-"}), "!crash", 1, "", "\"shouldExit\":true", ""},
      {"start-up failure", Invoke({}, {"init-error"}), "", 1,
       "{\"errorMessage\":\"cannot load configuration\",\"errorType\":\"InitError\"}\n", "", ""},
      {"answer over the limit", Invoke({"--event", "-"}), "!big", 1, "",
       "Function.ResponseSizeTooLarge", ""},
      {"ends during the invocation", Invoke({"--event", "-"}), "!exit 3", 2, "", "",
       "ended with exit status 3 before answering"},
      {"ends before polling", Invoke({}, {"exit-at-start", "4"}), "", 2, "", "",
       "ended with exit status 4 before asking for an invocation"},
      {"never polls", Invoke({"--timeout", "1"}, {"never-poll"}), "", 2, "", "",
       "did not ask for an invocation within 1.00 seconds"},
      {"never answers", Invoke({"--timeout", "1", "--event", "-"}), "!hang", 2, "", "",
       "did not answer within 1.00 seconds"},
      {"no such function",
       {kHost, "invoke", "--", "/nonexistent/bootstrap"},
       "",
       2,
       "",
       "",
       "cannot start /nonexistent/bootstrap"},
      {"no function", {kHost, "invoke"}, "", 2, "", "", "usage:"},
      {"missing event file", Invoke({"--event", "/nonexistent/event.json"}), "", 2, "", "",
       "cannot open the event file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = RunToEnd(c.argv, Environment({}, {"RBAC_URL", "RBAC_API_KEY"}), c.input);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.err;
    if (!c.out.empty()) {
      EXPECT_EQ(ran.out, c.out);
    }
    if (!c.out_part.empty()) {
      EXPECT_NE(ran.out.find(c.out_part), std::string::npos) << ran.out;
    }
    if (!c.err_part.empty()) {
      EXPECT_NE(ran.err.find(c.err_part), std::string::npos) << ran.err;
    }
  }
}

TEST(InvokeMode, EventFromFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("local_host_event_" + std::to_string(getpid()) + ".json");
  {
    std::ofstream file(path, std::ios::binary);
    file << "{\"name\": \"from a file\"}\n";
  }
  const auto ran = RunToEnd(Invoke({"--event", path.string()}), Environment({}, {"RBAC_URL"}));
  std::filesystem::remove(path);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"name\": \"from a file\"}\n\n");
}

TEST(InvokeMode, InvocationContextReachesTheFunction) {
  const auto ran = RunToEnd(Invoke({"--event", "-", "--function-name", "access-check",
                                    "--client-context", R"({"client":{"app":"t"}})",
                                    "--cognito-identity", R"({"cognitoIdentityId":"id-1"})"}),
                            Environment({"AWS_REGION=eu-west-1"}, {"RBAC_URL"}), "!context");
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  auto parsed = json::Parse(ran.out);
  ASSERT_TRUE(parsed) << ran.out;
  auto text = [&](std::string_view key) {
    const json::Value* v = parsed->Find(key);
    return v && v->AsString() ? *v->AsString() : std::string("<missing>");
  };
  EXPECT_EQ(text("request_id").size(), 36u) << text("request_id");
  EXPECT_EQ(text("arn"), "arn:aws:lambda:eu-west-1:000000000000:function:access-check");
  EXPECT_EQ(text("function_name"), "access-check");
  EXPECT_EQ(text("client_context"), R"({"client":{"app":"t"}})");
  EXPECT_EQ(text("cognito"), R"({"cognitoIdentityId":"id-1"})");
  EXPECT_TRUE(text("trace").starts_with("Root=1-")) << text("trace");
  EXPECT_NE(text("trace").find(";Parent="), std::string::npos);
  // The deadline lies ahead by about the timeout (30 s by default).
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const long long deadline = std::atoll(text("deadline").c_str());
  EXPECT_GT(deadline, now_ms);
  EXPECT_LE(deadline, now_ms + 31'000);
}

TEST(InvokeMode, StopsAndReapsTheFunctionOnExit) {
  const auto pid_file =
      std::filesystem::temp_directory_path() / ("local_host_pid_" + std::to_string(getpid()));
  const auto ran =
      RunToEnd(Invoke({"--timeout", "1"}, {"never-poll"}),
               Environment({"FAKE_FUNCTION_PID_FILE=" + pid_file.string()}, {"RBAC_URL"}));
  EXPECT_EQ(ran.exit_code, 2);
  std::ifstream file(pid_file);
  pid_t pid = 0;
  file >> pid;
  std::filesystem::remove(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(hosttest::ProcessExists(pid));
}

// ---- The access endpoint the function is given -------------------------------

TEST(AccessEndpoint, DemoWhenNoneIsConfigured) {
  struct Case {
    std::string name;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    std::string event;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"demo answers",
       {},
       {"RBAC_URL", "RBAC_API_KEY"},
       "!access",
       "{\"allowed\":true,\"role\":\"demo\"}\n"},
      {"empty URL counts as unset",
       {"RBAC_URL="},
       {"RBAC_API_KEY"},
       "!access",
       "{\"allowed\":true,\"role\":\"demo\"}\n"},
      {"demo key", {}, {"RBAC_URL", "RBAC_API_KEY"}, "!env RBAC_API_KEY", "\"demo-key\"\n"},
      {"own key kept", {"RBAC_API_KEY=mine"}, {"RBAC_URL"}, "!env RBAC_API_KEY", "\"mine\"\n"},
      {"empty key kept", {"RBAC_API_KEY="}, {"RBAC_URL"}, "!env RBAC_API_KEY", "\"\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = RunToEnd(Invoke({"--event", "-"}), Environment(c.add, c.remove), c.event);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.out);
  }
}

TEST(AccessEndpoint, ConfiguredOnePassesThrough) {
  lumotest::ScriptedEndpoint endpoint([](const lumotest::ReceivedRequest&) {
    return lumotest::Reply{
        lumotest::Answer("HTTP/1.1 403 Forbidden", {{"Content-Type", "application/json"}},
                         R"({"allowed":false})"),
        true};
  });
  const std::string url = endpoint.Url("/check");
  const auto env = Environment({"RBAC_URL=" + url, "RBAC_API_KEY=k-123"});
  auto ran = RunToEnd(Invoke({"--event", "-"}), env, "!access");
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"allowed\":false}\n");
  ASSERT_TRUE(endpoint.WaitForRequests(1, std::chrono::seconds(10)));
  const auto requests = endpoint.Requests();
  EXPECT_EQ(requests[0].RequestLine(), "POST /check HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"ApiKey":"k-123"})");
  EXPECT_EQ(ran.err.find("demo"), std::string::npos) << ran.err;

  ran = RunToEnd(Invoke({"--event", "-"}), env, "!env RBAC_URL");
  EXPECT_EQ(ran.out, "\"" + url + "\"\n");
}

// ---- Serve mode -----------------------------------------------------------------

constexpr std::string_view kInvocations = "/2015-03-31/functions/function/invocations";

int PidOf(const hosttest::HttpAnswer& answer) {
  auto parsed = json::Parse(answer.body);
  if (!parsed || !parsed->Find("pid")) return 0;
  const auto* number = std::get_if<json::Number>(&parsed->Find("pid")->data);
  return number ? std::atoi(number->text.c_str()) : 0;
}

TEST(ServeMode, InvocationsOverHttp) {
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  auto post = [&](const std::string& body, const std::string& fields = "") {
    return hosttest::Request(host.port(), "POST", std::string(kInvocations), body, fields);
  };

  auto answer = post(R"({"name":"x"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"name":"x"})");
  EXPECT_EQ(answer.fields["content-type"], "application/json");
  EXPECT_FALSE(answer.fields.contains("x-amz-function-error"));

  answer = post("!error");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.fields["x-amz-function-error"], "Unhandled");
  EXPECT_EQ(answer.body, R"({"errorMessage":"the event was refused","errorType":"Error"})");

  // Any function name in the path reaches the one function.
  answer = hosttest::Request(host.port(), "POST", "/2015-03-31/functions/other/invocations",
                             "!context", "X-Amz-Client-Context: eyJhIjoxfQ==\r\n");
  EXPECT_EQ(answer.status, 200);
  auto context = json::Parse(answer.body);
  ASSERT_TRUE(context) << answer.body;
  ASSERT_TRUE(context->Find("client_context"));
  EXPECT_EQ(*context->Find("client_context")->AsString(), R"({"a":1})");
  const int first = PidOf(answer);
  ASSERT_GT(first, 0);

  // The same process serves the next invocation.
  EXPECT_EQ(PidOf(post("!context")), first);

  // After a crash record the host ends the process and starts a new one.
  answer = post("!crash");
  EXPECT_EQ(answer.fields["x-amz-function-error"], "Unhandled");
  EXPECT_NE(answer.body.find("\"shouldExit\":true"), std::string::npos);
  const int second = PidOf(post("!context"));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(hosttest::ProcessExists(first));

  // A function that ends is reported, and restarted for the next invocation.
  answer = post("!exit 3");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.fields["x-amz-function-error"], "Unhandled");
  auto record = json::Parse(answer.body);
  ASSERT_TRUE(record) << answer.body;
  EXPECT_EQ(*record->Find("errorType")->AsString(), "Runtime.ExitError");
  EXPECT_NE(answer.body.find("exit status 3"), std::string::npos);
  const int third = PidOf(post("!context"));
  EXPECT_GT(third, 0);
  EXPECT_NE(third, second);

  EXPECT_EQ(hosttest::Request(host.port(), "GET", std::string(kInvocations), "").status, 405);
  EXPECT_EQ(hosttest::Request(host.port(), "POST", "/other", "").status, 404);
  EXPECT_EQ(post("{}", "X-Amz-Client-Context: not base64!\r\n").status, 400);

  EXPECT_EQ(host.Stop(), 0);
  EXPECT_FALSE(hosttest::ProcessExists(third));
}

TEST(ServeMode, TimedOutInvocationRestartsTheFunction) {
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--timeout", "1", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  auto answer = hosttest::Request(host.port(), "POST", std::string(kInvocations), "!hang");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.fields["x-amz-function-error"], "Unhandled");
  EXPECT_NE(answer.body.find("Task timed out after 1.00 seconds"), std::string::npos)
      << answer.body;
  answer = hosttest::Request(host.port(), "POST", std::string(kInvocations), "after");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "after");
  EXPECT_EQ(host.Stop(), 0);
}

TEST(ServeMode, PortInUseIsReported) {
  hosttest::ServingHost first({kHost, "serve", "--port", "0", "--", kFake},
                              Environment({}, {"RBAC_URL"}));
  ASSERT_GT(first.port(), 0);
  const auto ran = RunToEnd({kHost, "serve", "--port", std::to_string(first.port()), "--", kFake},
                            Environment({}, {"RBAC_URL"}));
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_NE(ran.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(first.Stop(), 0);
}

}  // namespace
