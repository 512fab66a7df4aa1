// The local host against a fake function (and the real one where only it
// shows a behaviour): its parsers and line formats on tables of inputs, then
// the real executable in both modes as a user meets it: its command line,
// results, error records, a function that ends, hangs or never polls, the
// per-invocation log lines, time limits, the demo access endpoint and the
// pass-through of a real one, environment files, the invocation endpoint's
// answers, stopping by Ctrl-C and restarting on a rebuild.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <tuple>

#include "env_file.h"
#include "host_process.h"
#include "http_server.h"
#include "invocation_log.h"
#include "invoke_endpoint.h"
#include "json/json.h"
#include "options.h"
#include "runtime_host.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"

namespace {

using hosttest::Environment;
using hosttest::RunToEnd;

const std::string kHost = LUMO_LOCAL_HOST;
const std::string kFake = LUMO_FAKE_FUNCTION;
const std::string kBootstrap = LUMO_BOOTSTRAP;

// A plain substring test. An empty part is always found, so callers that treat an empty
// expectation as 'nothing at all' check for emptiness first.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- Pure parts -------------------------------------------------------------

TEST(RequestHead, Table) {
  // The parser's result has two levels. fails means the outer expected holds an error. complete is
  // false both for a refused head and for one still waiting for its blank line.
  struct Case {
    std::string input;
    bool complete;  // a head came out
    bool fails;
    std::string method, target;
    std::int64_t length;
    bool chunked, close;
  };
  // The first six parse. Bare LF line ends are accepted. The Connection list is matched per token
  // and without case, so 'keep-alive, Close' still closes. HTTP/1.0 closes unless it asks for
  // keep-alive. The next two lack the blank line, so they are incomplete and not judged yet, even
  // with no request line. The rest are refused, the last one being a head longer than
  // kMaxRequestHeadBytes that still has no end.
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
    // ParseRequestHead yields an expected of an optional head: the error side for a refusal, an
    // empty optional for a head that needs more bytes.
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
    // consumed is the offset just past the blank line. Only the body case leaves text behind, the
    // five bytes 'hello' that its Content-Length names.
    EXPECT_EQ(c.input.substr(head.consumed), c.input.ends_with("hello") ? "hello" : "");
  }
}

// Field looks names up without regard to case and trims the value: both spaces before 'abc' and
// the one after it are gone. A name that is absent gives nullopt, not an empty string.
TEST(RequestHead, FieldLookupIgnoresCase) {
  auto parsed =
      localhost::ParseRequestHead("GET / HTTP/1.1\r\nX-Amz-Client-Context:  abc \r\n\r\n");
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->Field("x-amz-client-context"), "abc");
  EXPECT_EQ((*parsed)->Field("X-Missing"), std::nullopt);
}

TEST(Options, Table) {
  using localhost::Mode;
  // timeout_s is the flag as given, or 0 when absent, to match value_or(0) below. function holds
  // everything after '--'.
  struct Case {
    std::vector<std::string> args;
    std::string error_part;  // empty: parses
    Mode mode;
    int port;
    long timeout_s;  // as given; 0 when not
    std::vector<std::string> function;
  };
  // Port 9000 is the default. Options after '--' belong to the function, so '--port 1' or '--help'
  // there are its own arguments. The port must fit 16 bits (65536 is refused), the timeout must be
  // whole seconds from 1 to 900, and concurrency must be 1 to 64. An option of one mode given in
  // the other is refused by name, and a flag that wants a value may not stand last.
  const std::vector<Case> cases = {
      {{"--", "/f"}, "", Mode::kServe, 9000, 0, {"/f"}},
      {{"serve", "--port", "0", "--", "/f", "a"}, "", Mode::kServe, 0, 0, {"/f", "a"}},
      {{"serve", "--port=0", "--timeout=7", "--", "/f"}, "", Mode::kServe, 0, 7, {"/f"}},
      {{"invoke", "--timeout", "5", "--event", "-", "--", "chroot", "/d", "/bootstrap"},
       "",
       Mode::kInvoke,
       9000,
       5,
       {"chroot", "/d", "/bootstrap"}},
      {{"invoke", "--", "/f", "--port", "1"}, "", Mode::kInvoke, 9000, 0, {"/f", "--port", "1"}},
      {{"invoke", "--", "/f", "--help"}, "", Mode::kInvoke, 9000, 0, {"/f", "--help"}},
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
      {{"frobnicate", "--", "/f"}, "unknown command: frobnicate", Mode::kServe, 0, 0, {}},
      {{"invoke", "extra", "--", "/f"}, "unexpected argument extra", Mode::kInvoke, 0, 0, {}},
      {{"invoke", "--event"}, "missing value for --event", Mode::kInvoke, 0, 0, {}},
      {{"invoke", "--data", "--", "/f"}, "missing value for --data", Mode::kInvoke, 0, 0, {}},
      {{"serve", "--timeout"}, "missing value for --timeout", Mode::kServe, 0, 0, {}},
      {{"--demo=yes", "--", "/f"}, "--demo takes no value", Mode::kServe, 0, 0, {}},
      {{"invoke", "--event", "e.json", "--data", "{}", "--", "/f"},
       "--event and --data",
       Mode::kInvoke,
       0,
       0,
       {}},
      {{"invoke", "--port", "1", "--", "/f"}, "--port is for serve", Mode::kInvoke, 0, 0, {}},
      {{"invoke", "--watch", "--", "/f"}, "--watch is for serve", Mode::kInvoke, 0, 0, {}},
      {{"serve", "--data", "{}", "--", "/f"}, "--data is for invoke", Mode::kServe, 0, 0, {}},
      {{"serve", "--client-context", "{}", "--", "/f"},
       "X-Amz-Client-Context",
       Mode::kServe,
       0,
       0,
       {}},
      {{"--timeout", "900", "--", "/f"}, "", Mode::kServe, 9000, 900, {"/f"}},
      {{"--timeout", "901", "--", "/f"},
       "--timeout 901 is over Lambda's limit of 900 seconds",
       Mode::kServe,
       0,
       0,
       {}},
      {{"--concurrency", "0", "--", "/f"},
       "--concurrency wants a number from 1 to 64",
       Mode::kServe,
       0,
       0,
       {}},
      {{"--concurrency", "65", "--", "/f"}, "--concurrency wants", Mode::kServe, 0, 0, {}},
      {{"invoke", "--concurrency", "2", "--", "/f"},
       "--concurrency is for serve",
       Mode::kInvoke,
       0,
       0,
       {}},
      {{"--env", "NOVALUE", "--", "/f"}, "--env wants NAME=VALUE", Mode::kServe, 0, 0, {}},
      {{"--env", "=x", "--", "/f"}, "--env wants NAME=VALUE", Mode::kServe, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = localhost::ParseOptions(c.args);
    // A refusal only has to contain error_part, so several cases share a short fragment such as
    // '--port'.
    if (!c.error_part.empty()) {
      ASSERT_FALSE(options);
      EXPECT_NE(options.error().find(c.error_part), std::string::npos) << options.error();
      continue;
    }
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->mode, c.mode);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->timeout.value_or(std::chrono::seconds(0)).count(), c.timeout_s);
    EXPECT_EQ(options->function, c.function);
  }
}

TEST(Options, SettingsOfEachMode) {
  // Every serve setting at once. '--env A=1=2' splits at the first '=', keeping '1=2' as the
  // value, and '--env=B=' gives B an empty value. env keeps the order given.
  auto serve = localhost::ParseOptions({"--host", "0.0.0.0", "--watch", "--demo", "--quiet",
                                        "--env-file", "vars.env", "--concurrency", "4",
                                        "--clean-env", "--env", "A=1=2", "--env=B=", "--", "/f"});
  ASSERT_TRUE(serve) << serve.error();
  EXPECT_EQ(serve->mode, localhost::Mode::kServe);
  EXPECT_EQ(serve->host, "0.0.0.0");
  EXPECT_TRUE(serve->watch && serve->demo && serve->quiet && serve->clean_env);
  EXPECT_EQ(serve->env_file, "vars.env");
  EXPECT_EQ(serve->concurrency, 4u);
  const std::vector<std::pair<std::string, std::string>> env = {{"A", "1=2"}, {"B", ""}};
  EXPECT_EQ(serve->env, env);

  auto invoke = localhost::ParseOptions({"invoke", "--data", R"({"name":"x"})", "--", "/f"});
  ASSERT_TRUE(invoke) << invoke.error();
  EXPECT_EQ(invoke->data, R"({"name":"x"})");
  EXPECT_EQ(invoke->host, "127.0.0.1");
  EXPECT_FALSE(invoke->demo || invoke->quiet || invoke->watch || invoke->clean_env);
  EXPECT_EQ(invoke->concurrency, 1u);
}

TEST(Options, HelpAndVersionWhereverTheyStand) {
  using localhost::Action;
  // Help and version win wherever they stand before '--', even after other options. After '--'
  // they are the function's argument and the host runs.
  const std::vector<std::pair<std::vector<std::string>, Action>> cases = {
      {{"--help"}, Action::kHelp},
      {{"-h"}, Action::kHelp},
      {{"invoke", "--help"}, Action::kHelp},
      {{"serve", "--port", "1", "-h"}, Action::kHelp},
      {{"--version"}, Action::kVersion},
      {{"invoke", "--version"}, Action::kVersion},
      {{"invoke", "--", "/f", "--help"}, Action::kRun},  // the function's own argument
  };
  for (const auto& [args, action] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto options = localhost::ParseOptions(args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->action, action);
  }
}

TEST(Options, TimeoutFromFlagVariableOrDefault) {
  using std::chrono::seconds;
  struct Case {
    std::optional<seconds> flag;
    std::optional<std::string_view> variable;
    long expected_ms;  // 0: an error naming the variable
  };
  // expected_ms 0 marks a refusal, and every other value is milliseconds. The variable is read
  // only when no flag is given, so 'junk' under a 2 s flag still passes. With neither, the limit
  // is 60 s. The variable takes whole seconds from 1 to 900, so '', '0', '1.5', '901' and '-3' are
  // all refused.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 60'000},
      {std::nullopt, "5", 5'000},
      {seconds(2), "5", 2'000},
      {seconds(2), "junk", 2'000},  // the flag decides; the variable is not read
      {std::nullopt, "", 0},
      {std::nullopt, "0", 0},
      {std::nullopt, "1.5", 0},
      {std::nullopt, "900", 900'000},
      {std::nullopt, "901", 0},
      {std::nullopt, "-3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable.value_or("<unset>")));
    auto timeout = localhost::ResolveTimeout(c.flag, c.variable);
    if (c.expected_ms == 0) {
      ASSERT_FALSE(timeout);
      // Every refusal must name the variable, since with no flag that variable is the only source
      // of the bad value.
      EXPECT_TRUE(Has(timeout.error(), "AWS_LAMBDA_FUNCTION_TIMEOUT")) << timeout.error();
      continue;
    }
    ASSERT_TRUE(timeout) << timeout.error();
    EXPECT_EQ(timeout->count(), c.expected_ms);
  }
}

TEST(EnvFile, Forms) {
  using Variables = localhost::Variables;
  struct Case {
    std::string name;
    std::string content;
    std::string function_name;
    Variables expected;
  };
  // In dotenv form, spaces around the value are trimmed, blank and '#' lines are skipped and
  // 'export' is dropped. '#' opens a comment only after a blank. Single quotes are literal, double
  // quotes take escapes, quoted values may span lines, and '$' is never expanded. A repeated name
  // keeps its last value at that later place, so A=1, B=2, A=3 gives B then A.
  const std::vector<Case> cases = {
      {"dotenv basics",
       "A=1\nB = two words \n\n# a comment\nexport C=3\n",
       "function",
       {{"A", "1"}, {"B", "two words"}, {"C", "3"}}},
      {"CRLF line ends", "A=1\r\nB=2\r\n", "function", {{"A", "1"}, {"B", "2"}}},
      {"comments after a blank only",
       "A=x #note\nB=x#y\nC=\n",
       "function",
       {{"A", "x"}, {"B", "x#y"}, {"C", ""}}},
      {"single quotes are literal", "A='a \\n $B # c'\n", "function", {{"A", "a \\n $B # c"}}},
      {"double quotes know escapes",
       "A=\"a\\nb\\t\\\"c\\\" \\\\ \\$d\" # done\n",
       "function",
       {{"A", "a\nb\t\"c\" \\ $d"}}},
      {"quoted values span lines",
       "A=\"one\ntwo\"\nB=3",
       "function",
       {{"A", "one\ntwo"}, {"B", "3"}}},
      {"nothing is expanded", "A=${HOME}\nB=$A\n", "function", {{"A", "${HOME}"}, {"B", "$A"}}},
      {"a later name wins", "A=1\nB=2\nA=3\n", "function", {{"B", "2"}, {"A", "3"}}},
      {"JSON for every function",
       R"({"Parameters":{"A":"1","N":42,"T":true}})",
       "function",
       {{"A", "1"}, {"N", "42"}, {"T", "true"}}},
      {"JSON: the function's own object wins wherever it stands",
       R"({"access":{"B":"own"},"Parameters":{"A":"all","B":"all"},"other":{"C":"x"}})",
       "access",
       {{"A", "all"}, {"B", "own"}}},
      {"JSON after blank lines", "\n  {\"Parameters\":{}}", "function", {}},
      {"JSON as aws lambda --environment takes it",
       R"({"Variables":{"RBAC_URL":"https://a.example/check","RBAC_API_KEY":"k"}})",
       "function",
       {{"RBAC_URL", "https://a.example/check"}, {"RBAC_API_KEY", "k"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = localhost::ParseEnvFile(c.content, c.function_name);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->variables, c.expected);
  }
}

TEST(EnvFile, FaultsNameTheLineButNeverAValue) {
  const std::string secret = "sk-live-0123456789";
  // The secret stands in every input and must be absent from every message. Each message is
  // compared in full: it names a line number, a variable or a JSON path, never a value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {secret + "\n", "line 1: expected NAME=value"},
      {"A=1\n\n" + secret + "=x\n", "line 3: expected NAME=value"},
      {"A=1\nB=\"" + secret + "\n", "line 2: the quoted value of B does not end"},
      {"A='" + secret + "' trailing\n", "line 1: unexpected text after the quoted value of A"},
      {"1A=" + secret + "\n", "line 1: expected NAME=value"},
      {"{\"Parameters\":{\"KEY\":\"" + secret + "\",}}", "not valid JSON"},
      {"{\"Parameters\":[\"" + secret + "\"]}", "Parameters is not an object"},
      {"{\"Parameters\":{\"KEY\":[\"" + secret + "\"]}}",
       "Parameters.KEY: a value is a string, a number or a truth value, not array"},
      {"{\"Parameters\":{\"KEY\":\"a\\u0000" + secret + "\"}}", "Parameters.KEY holds a NUL byte"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(message);
    auto parsed = localhost::ParseEnvFile(content, "function");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), message);
    EXPECT_FALSE(Has(parsed.error(), secret));
  }
}

TEST(InvocationLog, LinesAsLambdaWritesThem) {
  using localhost::Outcome;
  using std::chrono::microseconds;
  // StartLine and EndLine take only the request id. No version is passed in, yet '$LATEST' comes
  // out.
  EXPECT_EQ(localhost::StartLine("id-1"), "START RequestId: id-1 Version: $LATEST");
  EXPECT_EQ(localhost::EndLine("id-1"), "END RequestId: id-1");

  // Builds an Outcome from microsecond counts. The init duration and the peak memory in KiB are
  // optional, and the error type stays empty unless given.
  auto outcome = [](Outcome::Kind kind, long duration_us, std::optional<long> init_us,
                    std::optional<std::uint64_t> kib, std::string type = "") {
    Outcome o;
    o.kind = kind;
    o.request_id = "id-1";
    o.error_type = std::move(type);
    o.usage.duration = microseconds(duration_us);
    if (init_us) o.usage.init_duration = microseconds(*init_us);
    o.usage.max_memory_kib = kib;
    return o;
  };
  struct Case {
    std::string name;
    Outcome outcome;
    std::string line;
  };
  // Billed time is the duration plus any init, rounded up to a whole millisecond: 2.544 + 140.870
  // = 143.414 gives 144, 1.001 gives 2, 3.000 stays 3 and 0.5 gives 1. Memory is KiB rounded up to
  // whole MB: 9000 gives 9, 1024 gives 1 and 1025 gives 2. Without memory the Max Memory field is
  // left out. A timeout ends with 'Status: timeout' alone, while an ended function adds its Error
  // Type.
  const std::vector<Case> cases = {
      {"cold start: the start-up is billed too",
       outcome(Outcome::Kind::kResult, 2'544, 140'870, 9'000),
       "REPORT RequestId: id-1\tDuration: 2.54 ms\tBilled Duration: 144 ms\tMemory Size: 128 "
       "MB\tMax Memory Used: 9 MB\tInit Duration: 140.87 ms\t"},
      {"warm, billed to the next whole millisecond",
       outcome(Outcome::Kind::kErrorRecord, 1'001, std::nullopt, 1'024),
       "REPORT RequestId: id-1\tDuration: 1.00 ms\tBilled Duration: 2 ms\tMemory Size: 128 "
       "MB\tMax Memory Used: 1 MB\t"},
      {"whole milliseconds are not rounded up",
       outcome(Outcome::Kind::kResult, 3'000, std::nullopt, 1'025),
       "REPORT RequestId: id-1\tDuration: 3.00 ms\tBilled Duration: 3 ms\tMemory Size: 128 "
       "MB\tMax Memory Used: 2 MB\t"},
      {"timeout",
       outcome(Outcome::Kind::kNoAnswer, 1'000'000, std::nullopt, 2'048, "Sandbox.Timedout"),
       "REPORT RequestId: id-1\tDuration: 1000.00 ms\tBilled Duration: 1000 ms\tMemory Size: 128 "
       "MB\tMax Memory Used: 2 MB\tStatus: timeout"},
      {"the function ended",
       outcome(Outcome::Kind::kNoAnswer, 500, std::nullopt, std::nullopt, "Runtime.ExitError"),
       "REPORT RequestId: id-1\tDuration: 0.50 ms\tBilled Duration: 1 ms\tMemory Size: 128 "
       "MB\tStatus: error\tError Type: Runtime.ExitError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the memory size printed as 'Memory Size: 128 MB'.
    EXPECT_EQ(localhost::ReportLine(c.outcome, 128), c.line);
  }
}

TEST(Base64, Table) {
  // Padded and unpadded text decode alike, so 'eyJhIjoxfQ' gives the same bytes as 'eyJhIjoxfQ=='.
  // Five characters carry 30 bits: four make three bytes, and the sixth group's 6 bits cannot make
  // a byte, so that input is refused. A space or '-' is outside the alphabet. '+/+/' exercises the
  // two symbols that are neither letters nor digits.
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
    // Every valid padded form is what encoding its bytes gives back.
    if (expected && input.size() % 4 == 0) {
      EXPECT_EQ(localhost::EncodeBase64(*expected), input);
    }
  }
  // All 256 byte values are trimmed from the front by 0 to 7, giving lengths 256 down to 249.
  // These cover every remainder modulo 3, and so every padding form.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < 8; ++n) {
    EXPECT_EQ(localhost::DecodeBase64(localhost::EncodeBase64(bytes.substr(n))), bytes.substr(n));
  }
}

TEST(ErrorRecords, FromReportedBody) {
  // A reported JSON object is kept as it is and the given type is ignored. Other text, '[1]'
  // included since it is not an object, becomes errorMessage with the given type. An empty body
  // with no type gets a fixed message and 'Unknown'.
  EXPECT_EQ(localhost::ErrorRecordFrom(R"({"errorMessage":"m","errorType":"E"})", "X"),
            R"({"errorMessage":"m","errorType":"E"})");
  EXPECT_EQ(localhost::ErrorRecordFrom("plain words", "Kind"),
            R"({"errorMessage":"plain words","errorType":"Kind"})");
  EXPECT_EQ(
      localhost::ErrorRecordFrom("", ""),
      R"({"errorMessage":"the function reported an error without a record","errorType":"Unknown"})");
  EXPECT_EQ(localhost::ErrorRecordFrom("[1]", "K"), R"({"errorMessage":"[1]","errorType":"K"})");

  // AsksToExit is true only for a JSON boolean true in shouldExit. The string "true", false, a
  // missing key and text that is not JSON all count as no.
  EXPECT_TRUE(localhost::AsksToExit(R"({"errorMessage":"m","shouldExit":true})"));
  EXPECT_FALSE(localhost::AsksToExit(R"({"errorMessage":"m","shouldExit":false})"));
  EXPECT_FALSE(localhost::AsksToExit(R"({"errorMessage":"m","shouldExit":"true"})"));
  EXPECT_FALSE(localhost::AsksToExit(R"({"errorMessage":"m"})"));
  EXPECT_FALSE(localhost::AsksToExit("not json"));
}

// ---- Invoke mode --------------------------------------------------------------

std::vector<std::string> Invoke(std::vector<std::string> options,
                                std::vector<std::string> function_args = {}) {
  // Builds the host's invoke command line: options before '--', then the fake, then function_args,
  // which the fake reads as its start-up mode.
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
  // Exit codes: 0 for a result. 1 for an error record the function gave, which includes its init
  // failure and an answer over the size limit. 2 when the host itself fails the invocation or
  // cannot begin: the function ended, timed out or never polled, or the command line, event file
  // or function path was wrong. Records go to standard output and the host's reasons to standard
  // error.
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
      {"never polls", Invoke({"--timeout", "1"}, {"never-poll"}), "", 2, "",
       "\"errorType\":\"Sandbox.Timedout\"", "did not ask for an invocation within 1.00 seconds"},
      {"never answers", Invoke({"--timeout", "1", "--event", "-"}), "!hang", 2, "",
       "Task timed out after 1.00 seconds\",\"errorType\":\"Sandbox.Timedout\"}",
       "did not answer within 1.00 seconds"},
      {"ends: its record too", Invoke({"--data", "!exit 5"}), "", 2, "",
       "Runtime exited with error: exit status 5\",\"errorType\":\"Runtime.ExitError\"", ""},
      {"inline event", Invoke({"--data", R"({"name":"inline"})"}), "", 0, "{\"name\":\"inline\"}\n",
       "", ""},
      {"inline empty event", Invoke({"--data", ""}), "", 0, "\n", "", ""},
      {"no such function",
       {kHost, "invoke", "--", "/nonexistent/bootstrap"},
       "",
       2,
       "",
       "",
       "cannot start /nonexistent/bootstrap"},
      {"no function", {kHost, "invoke"}, "", 2, "", "", "usage:"},
      {"missing event file", Invoke({"--event", "/nonexistent/event.json"}), "", 2, "", "",
       "cannot open the event file /nonexistent/event.json: No such file or directory"},
      {"event file is a directory", Invoke({"--event", "/"}), "", 2, "", "",
       "cannot read the event file /: Is a directory"},
      {"function is a directory",
       {kHost, "invoke", "--", "/"},
       "",
       2,
       "",
       "",
       "cannot start /: Is a directory"},
      {"unknown command",
       {kHost, "frobnicate", "--", kFake},
       "",
       2,
       "",
       "",
       "unknown command: frobnicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RBAC_URL and RBAC_API_KEY are removed so every case sees the same access settings, whatever
    // the calling shell holds.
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
  // The test's pid goes into the name so parallel test processes do not share the file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("local_host_event_" + std::to_string(getpid()) + ".json");
  {
    std::ofstream file(path, std::ios::binary);
    file << "{\"name\": \"from a file\"}\n";
  }
  const auto ran = RunToEnd(Invoke({"--event", path.string()}), Environment({}, {"RBAC_URL"}));
  std::filesystem::remove(path);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  // The file's own newline is passed on as part of the event, and the host adds one after the
  // result, so two show.
  EXPECT_EQ(ran.out, "{\"name\": \"from a file\"}\n\n");
}

TEST(InvokeMode, InvocationContextReachesTheFunction) {
  // The name and both optional context fields are given so the fake's !context reply shows each
  // one. AWS_REGION goes into the ARN. The timeout variable is removed so the deadline rests on
  // the 60 s default.
  const auto ran =
      RunToEnd(Invoke({"--event", "-", "--function-name", "access-check", "--client-context",
                       R"({"client":{"app":"t"}})", "--cognito-identity",
                       R"({"cognitoIdentityId":"id-1"})"}),
               Environment({"AWS_REGION=eu-west-1"}, {"RBAC_URL", "AWS_LAMBDA_FUNCTION_TIMEOUT"}),
               "!context");
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  auto parsed = json::Parse(ran.out);
  ASSERT_TRUE(parsed) << ran.out;
  auto text = [&](std::string_view key) {
    const json::Value* v = parsed->Find(key);
    return v && v->AsString() ? *v->AsString() : std::string("<missing>");
  };
  // 36 is the length of a UUID in its usual hyphenated text form.
  EXPECT_EQ(text("request_id").size(), 36u) << text("request_id");
  EXPECT_EQ(text("arn"), "arn:aws:lambda:eu-west-1:000000000000:function:access-check");
  EXPECT_EQ(text("function_name"), "access-check");
  EXPECT_EQ(text("client_context"), R"({"client":{"app":"t"}})");
  EXPECT_EQ(text("cognito"), R"({"cognitoIdentityId":"id-1"})");
  EXPECT_TRUE(text("trace").starts_with("Root=1-")) << text("trace");
  EXPECT_NE(text("trace").find(";Parent="), std::string::npos);
  // The deadline lies ahead by about the timeout (60 s by default, the template's).
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // now_ms is read after the run ended, and the deadline is its start plus 60 s. Requiring more
  // than now+55 s allows up to 5 s of run time, and now+61 s gives 1 s of slack the other way.
  const long long deadline = std::atoll(text("deadline").c_str());
  EXPECT_GT(deadline, now_ms);
  EXPECT_LE(deadline, now_ms + 61'000);
  EXPECT_GT(deadline, now_ms + 55'000);
}

TEST(InvokeMode, StopsAndReapsTheFunctionOnExit) {
  const auto pid_file =
      std::filesystem::temp_directory_path() / ("local_host_pid_" + std::to_string(getpid()));
  // never-poll writes its pid and sleeps 60 s. With a 1 s limit the host gives up and exits 2.
  // ProcessExists is false only once the child is reaped, because a zombie still answers kill(pid,
  // 0).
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

// The lines of text that begin with prefix.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  // Splits on '\n' only. A last line without a newline is still checked, and a trailing '\r' would
  // stay part of the line.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (line.starts_with(prefix)) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(CommandLine, HelpVersionAndMistakes) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out_part;  // empty: nothing on standard output
    std::string err_part;  // empty: nothing on standard error
  };
  // The version macro is defined outside this file. The expected output is the name, the version
  // and one newline, compared in full below.
  const std::string version = std::string("lumo-local-host ") + LUMO_LOCAL_HOST_VERSION + "\n";
  // Asking for help exits 0 with the text on standard output and nothing on standard error. A
  // mistake exits 2, says what is wrong and gives the usage on standard error, and leaves standard
  // output empty.
  const std::vector<Case> cases = {
      {{kHost, "--help"}, 0, "serve   (the default)", ""},
      {{kHost, "-h"}, 0, "--env-file FILE", ""},
      {{kHost, "invoke", "--help"}, 0, "usage: lumo-local-host [serve|invoke]", ""},
      {{kHost, "serve", "--port", "0", "-h"}, 0, "--watch", ""},
      {{kHost, "--version"}, 0, version, ""},
      {{kHost, "frobnicate"}, 2, "", "unknown command: frobnicate"},
      {{kHost, "invoke", "--timeout"}, 2, "", "missing value for --timeout"},
      {{kHost, "invoke", "--frobnicate", "--", kFake}, 2, "", "unknown option: --frobnicate"},
      {{kHost, "serve"}, 2, "", "no function given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    const auto ran = RunToEnd(c.argv, Environment({}));
    EXPECT_EQ(ran.exit_code, c.exit_code);
    if (c.out_part.empty()) {
      EXPECT_EQ(ran.out, "");
    } else {
      EXPECT_TRUE(Has(ran.out, c.out_part)) << ran.out;
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(ran.err, "");
    } else {
      EXPECT_TRUE(Has(ran.err, c.err_part)) << ran.err;
      EXPECT_TRUE(Has(ran.err, "usage: lumo-local-host")) << ran.err;
    }
  }
  EXPECT_EQ(RunToEnd({kHost, "--version"}, Environment({})).out, version);
}

TEST(InvokeMode, OnlyTheResultGoesToStandardOutput) {
  // The function's own standard output ends up on the host's standard error, so the host's
  // standard output holds only the result a caller would parse.
  const auto ran =
      RunToEnd(Invoke({"--data", "!print from the function"}), Environment({}, {"RBAC_URL"}));
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "\"printed\"\n");
  EXPECT_TRUE(Has(ran.err, "from the function\n")) << ran.err;
}

TEST(InvocationLines, AroundEachInvocationOnStandardError) {
  const auto ran = RunToEnd(Invoke({"--data", "!print inside"}), Environment({}, {"RBAC_URL"}));
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  // Exactly one START per invocation. Its id is a 36-character lower-case UUID that the REPORT
  // line must repeat.
  const auto starts = LinesStarting(ran.err, "START ");
  ASSERT_EQ(starts.size(), 1u) << ran.err;
  const std::regex start_line("START RequestId: ([0-9a-f-]{36}) Version: \\$LATEST");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(starts[0], match, start_line)) << starts[0];
  const std::string id = match[1];
  const auto reports = LinesStarting(ran.err, "REPORT ");
  ASSERT_EQ(reports.size(), 1u) << ran.err;
  // The first invocation of a fresh process carries its Init Duration.
  const std::regex report_line("REPORT RequestId: " + id +
                               "\tDuration: [0-9]+\\.[0-9]{2} ms\tBilled Duration: [0-9]+ ms"
                               "\tMemory Size: 128 MB\tMax Memory Used: [1-9][0-9]* MB"
                               "\tInit Duration: [0-9]+\\.[0-9]{2} ms\t");
  EXPECT_TRUE(std::regex_match(reports[0], report_line)) << reports[0];
  // In order: START, the function's own output, END, REPORT.
  const std::size_t start = ran.err.find("START RequestId: " + id);
  // A missing line gives npos, which is larger than every position. It therefore fails whichever
  // comparison puts it on the left, and REPORT's presence was asserted above.
  const std::size_t inside = ran.err.find("inside\n");
  const std::size_t end = ran.err.find("END RequestId: " + id + "\n");
  const std::size_t report = ran.err.find("REPORT RequestId: " + id);
  EXPECT_LT(start, inside) << ran.err;
  EXPECT_LT(inside, end) << ran.err;
  EXPECT_LT(end, report) << ran.err;

  // An invocation that never ran is told all the same, with its status.
  const auto timed_out =
      RunToEnd(Invoke({"--timeout", "1"}, {"never-poll"}), Environment({}, {"RBAC_URL"}));
  EXPECT_EQ(LinesStarting(timed_out.err, "START ").size(), 1u) << timed_out.err;
  EXPECT_EQ(LinesStarting(timed_out.err, "END ").size(), 1u) << timed_out.err;
  const auto timeout_reports = LinesStarting(timed_out.err, "REPORT ");
  ASSERT_EQ(timeout_reports.size(), 1u) << timed_out.err;
  EXPECT_TRUE(std::regex_match(
      timeout_reports[0],
      std::regex("REPORT RequestId: [0-9a-f-]{36}\tDuration: 1000\\.00 ms\tBilled Duration: 1000 "
                 "ms\tMemory Size: 128 MB\tMax Memory Used: [0-9]+ MB\tStatus: timeout")))
      << timeout_reports[0];

  // A function that ends mid-invocation gets a REPORT ending in 'Status: error' and its Error
  // Type, the same form the ReportLine table checks.
  const auto ended = RunToEnd(Invoke({"--data", "!exit 3"}), Environment({}, {"RBAC_URL"}));
  const auto ended_reports = LinesStarting(ended.err, "REPORT ");
  ASSERT_EQ(ended_reports.size(), 1u) << ended.err;
  EXPECT_TRUE(ended_reports[0].ends_with("\tStatus: error\tError Type: Runtime.ExitError"))
      << ended_reports[0];

  // --quiet drops the three lines, but not the function's own output.
  const auto quiet =
      RunToEnd(Invoke({"--quiet", "--data", "!print inside"}), Environment({}, {"RBAC_URL"}));
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "\"printed\"\n");
  EXPECT_TRUE(Has(quiet.err, "inside\n")) << quiet.err;
  for (const char* prefix : {"START ", "END ", "REPORT "}) {
    EXPECT_TRUE(LinesStarting(quiet.err, prefix).empty()) << quiet.err;
  }
}

TEST(Timeouts, FromTheFlagTheVariableOrTheTemplate) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> add;
    std::string err_part;
  };
  // Each case hangs against a 1 s limit from a different source. In the second, the variable's
  // 3600 would be refused on its own, so passing shows that the flag decides before the variable
  // is checked.
  const std::vector<Case> cases = {
      {"the variable", {}, {"AWS_LAMBDA_FUNCTION_TIMEOUT=1"}, "did not answer within 1.00 seconds"},
      {"the flag over the variable",
       {"--timeout", "1"},
       {"AWS_LAMBDA_FUNCTION_TIMEOUT=3600"},
       "did not answer within 1.00 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = c.options;
    options.insert(options.end(), {"--data", "!hang"});
    const auto ran = RunToEnd(Invoke(options), Environment(c.add, {"RBAC_URL"}));
    EXPECT_EQ(ran.exit_code, 2) << ran.err;
    EXPECT_TRUE(Has(ran.err, c.err_part)) << ran.err;
    auto record = json::Parse(ran.out);
    ASSERT_TRUE(record && record->Find("errorType")) << ran.out;
    EXPECT_EQ(*record->Find("errorType")->AsString(), "Sandbox.Timedout");
    EXPECT_TRUE(
        Has(*record->Find("errorMessage")->AsString(), "Task timed out after 1.00 seconds"));
  }
  // A variable that is not a time limit is said, not ignored.
  const auto ran = RunToEnd(Invoke({"--data", "{}"}),
                            Environment({"AWS_LAMBDA_FUNCTION_TIMEOUT=soon"}, {"RBAC_URL"}));
  // Refused with exit 2 and no result before any event is sent.
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(
      Has(ran.err, "AWS_LAMBDA_FUNCTION_TIMEOUT wants whole seconds from 1 to 900, not soon"))
      << ran.err;
  // Over Lambda's 15 minutes, from either source, is refused before anything runs.
  for (const auto& [options, add, message] :
       std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>>{
           {{"--timeout", "3600"}, {}, "--timeout 3600 is over Lambda's limit of 900 seconds"},
           {{},
            {"AWS_LAMBDA_FUNCTION_TIMEOUT=901"},
            "AWS_LAMBDA_FUNCTION_TIMEOUT 901 is over Lambda's limit of 900 seconds"}}) {
    auto argv = options;
    argv.insert(argv.end(), {"--data", "{}"});
    // Refused from either source with exit 2 and no START line, each message naming the source it
    // came from.
    const auto refused = RunToEnd(Invoke(argv), Environment(add, {"RBAC_URL"}));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(Has(refused.err, message)) << refused.err;
    EXPECT_FALSE(Has(refused.err, "START ")) << refused.err;
  }
}

TEST(EnvFileOption, SetsTheFunctionsEnvironment) {
  lumotest::TempDir dir;
  // Write returns the path of the file it wrote, which is used directly as --env-file below.
  const std::string dotenv =
      dir.Write("vars.env", "# settings\nRBAC_API_KEY=from-file\nexport GREETING='hello there'\n");
  const std::string sam =
      dir.Write("vars.json", R"({"Parameters":{"RBAC_API_KEY":"all","GREETING":"hi"},)"
                             R"("access":{"RBAC_API_KEY":"own"}})");
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::string event;
    std::string out;
  };
  // The host's environment sets RBAC_API_KEY=host and HOST_ONLY=kept. The dotenv file overrides
  // the first and leaves the second. The JSON file gives its Parameters to every function, and the
  // 'access' object's values when --function-name access is given. A reserved name in a file is
  // ignored, so the default name 'function' stands.
  const std::vector<Case> cases = {
      {dotenv, {}, "!env RBAC_API_KEY", "\"from-file\"\n"},  // over the host's own
      {dotenv, {}, "!env GREETING", "\"hello there\"\n"},
      {dotenv, {}, "!env HOST_ONLY", "\"kept\"\n"},
      {sam, {}, "!env RBAC_API_KEY", "\"all\"\n"},
      {sam, {"--function-name", "access"}, "!env RBAC_API_KEY", "\"own\"\n"},
      {sam, {"--function-name", "access"}, "!env GREETING", "\"hi\"\n"},
      // The host's own variables are its to set.
      {dir.Write("reserved.env", "AWS_LAMBDA_FUNCTION_NAME=mine\n"),
       {},
       "!env AWS_LAMBDA_FUNCTION_NAME",
       "\"function\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.event);
    auto options = c.options;
    options.insert(options.end(), {"--env-file", c.file, "--data", c.event});
    const auto ran =
        RunToEnd(Invoke(options), Environment({"RBAC_API_KEY=host", "HOST_ONLY=kept"}));
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.out);
  }

  // A file that cannot be used stops the host before anything runs, and never shows a value.
  const std::string secret = "sk-live-0123456789";
  // The bad file's second line holds only the secret. The message may name the file and the line
  // but never that text.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {dir.Write("bad.env", "RBAC_URL=http://x\n" + secret + "\n"),
       "the env file " + dir.path().string() + "/bad.env: line 2: expected NAME=value"},
      {dir.path().string() + "/missing.env", "cannot open the env file " + dir.path().string() +
                                                 "/missing.env: No such file or directory"},
  };
  for (const auto& [file, message] : faults) {
    SCOPED_TRACE(file);
    const auto ran = RunToEnd(Invoke({"--env-file", file, "--data", "{}"}), Environment({}));
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(Has(ran.err, message)) << ran.err;
    EXPECT_FALSE(Has(ran.err, secret)) << ran.err;
    EXPECT_FALSE(Has(ran.err, "START ")) << ran.err;
  }
}

TEST(InvokeMode, CtrlCEndsTheInvocationAndTheFunction) {
  lumotest::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  // The last argument puts the host in a process group of its own, so SignalGroup reaches both it
  // and the function it started, as a terminal's Ctrl-C would.
  hosttest::Child host(Invoke({"--data", "!hang"}),
                       Environment({"FAKE_FUNCTION_PID_FILE=" + pid_file}, {"RBAC_URL"}), true);
  ASSERT_TRUE(host.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Signalling only after the START line makes the interrupt land during the invocation, not
  // during start-up.
  while (!Has(host.err, "START RequestId:") && std::chrono::steady_clock::now() < deadline) {
    host.Pump(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Has(host.err, "START RequestId:")) << host.err;
  host.SignalGroup(SIGINT);
  const auto status = host.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status && WIFEXITED(*status)) << host.err;
  // 130 is 128 plus SIGINT's number 2, the shell's code for an interrupted command.
  EXPECT_EQ(WEXITSTATUS(*status), 130);
  EXPECT_EQ(host.out, "");  // no result, and no record either: it was not the function's fault
  // The function got the same SIGINT and ended without writing its lost-host line. Its pid must be
  // gone, so the host reaped it.
  EXPECT_FALSE(Has(host.err, "cannot receive invocations")) << host.err;
  std::ifstream file(pid_file);
  pid_t pid = 0;
  file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(hosttest::ProcessExists(pid));
}

// ---- The access endpoint the function is given -------------------------------

TEST(AccessEndpoint, DemoOnlyWhenAsked) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    std::string event;
    std::string out;
    std::string err_part;
  };
  const std::string demo_body = "{\"allowed\":true,\"role\":\"demo\"}\n";
  const std::string told = "--demo: the function calls the demo access endpoint http://127.0.0.1:";
  // --demo gives the function a demo endpoint on loopback and the key 'demo-key', unless
  // RBAC_API_KEY is already set, even to empty. It also replaces an RBAC_URL that is set. Without
  // --demo, an unset or empty RBAC_URL reaches the function as it is, and the host only says so on
  // standard error.
  const std::vector<Case> cases = {
      {"demo answers", {"--demo"}, {}, {"RBAC_URL", "RBAC_API_KEY"}, "!access", demo_body, told},
      {"demo key",
       {"--demo"},
       {},
       {"RBAC_URL", "RBAC_API_KEY"},
       "!env RBAC_API_KEY",
       "\"demo-key\"\n",
       told},
      {"own key kept",
       {"--demo"},
       {"RBAC_API_KEY=mine"},
       {"RBAC_URL"},
       "!env RBAC_API_KEY",
       "\"mine\"\n",
       told},
      {"empty key kept",
       {"--demo"},
       {"RBAC_API_KEY="},
       {"RBAC_URL"},
       "!env RBAC_API_KEY",
       "\"\"\n",
       told},
      {"asked for, it stands in for a set URL too",
       {"--demo"},
       {"RBAC_URL=http://127.0.0.1:1/nowhere"},
       {},
       "!access",
       demo_body,
       told},
      // Without --demo the function meets its configuration as it would on Lambda.
      {"unset stays unset",
       {},
       {},
       {"RBAC_URL"},
       "!env RBAC_URL",
       "null\n",
       "RBAC_URL is not set: the function's calls fail as they would on Lambda"},
      {"empty stays empty",
       {},
       {"RBAC_URL="},
       {},
       "!env RBAC_URL",
       "\"\"\n",
       "RBAC_URL is empty: the function's calls fail as they would on Lambda"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = c.options;
    options.insert(options.end(), {"--event", "-"});
    const auto ran = RunToEnd(Invoke(options), Environment(c.add, c.remove), c.event);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_TRUE(Has(ran.err, c.err_part)) << ran.err;
    // Only the --demo cases have options, so the note about the demo endpoint must appear exactly
    // when options is non-empty.
    EXPECT_EQ(Has(ran.err, "demo access endpoint"), !c.options.empty()) << ran.err;
  }
}

TEST(AccessEndpoint, TheRealFunctionFailsWithAnEmptyUrlAsOnLambda) {
  // The real bootstrap, given an empty or an unset RBAC_URL, fails its call and reports a record,
  // so the host exits 1. The test checks only a fragment of the record's message.
  for (const auto& environment : {Environment({"RBAC_URL="}), Environment({}, {"RBAC_URL"})}) {
    const auto ran =
        RunToEnd({kHost, "invoke", "--data", R"({"name":"x"})", "--", kBootstrap}, environment);
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    auto record = json::Parse(ran.out);
    ASSERT_TRUE(record && record->Find("errorMessage")) << ran.out;
    EXPECT_TRUE(Has(*record->Find("errorMessage")->AsString(), "unsupported protocol scheme"))
        << ran.out;
  }
}

TEST(AccessEndpoint, ConfiguredOnePassesThrough) {
  // Every request gets a 403 with a JSON body. The fake's !access returns the body whatever the
  // status, so that body is the result and the run still exits 0.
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
  // The recorded request shows that the fake posted to the URL's path with the key from the
  // environment in its JSON body.
  ASSERT_TRUE(endpoint.WaitForRequests(1, std::chrono::seconds(10)));
  const auto requests = endpoint.Requests();
  EXPECT_EQ(requests[0].RequestLine(), "POST /check HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"ApiKey":"k-123"})");
  EXPECT_EQ(ran.err.find("demo"), std::string::npos) << ran.err;

  // A configured URL reaches the function unchanged.
  ran = RunToEnd(Invoke({"--event", "-"}), env, "!env RBAC_URL");
  EXPECT_EQ(ran.out, "\"" + url + "\"\n");
}

// ---- Serve mode -----------------------------------------------------------------

constexpr std::string_view kInvocations = "/2015-03-31/functions/function/invocations";

// The fake's !context reply carries its pid as a JSON number. 0 stands for no such number, and
// callers reject it with ASSERT_GT.
int PidOf(const hosttest::HttpAnswer& answer) {
  auto parsed = json::Parse(answer.body);
  if (!parsed || !parsed->Find("pid")) return 0;
  const auto* number = std::get_if<json::Number>(&parsed->Find("pid")->data);
  return number ? std::atoi(number->text.c_str()) : 0;
}

TEST(ServeMode, InvocationsOverHttp) {
  // --port 0 lets the host pick a free port. ServingHost reads the chosen one from the host's
  // start-up line on standard error, and port() stays 0 if that line never appeared.
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  auto post = [&](const std::string& body, const std::string& fields = "") {
    return hosttest::Request(host.port(), "POST", std::string(kInvocations), body, fields);
  };

  // An echo shows the plain path: status 200, a JSON content type, version $LATEST and no
  // function-error field.
  auto answer = post(R"({"name":"x"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"name":"x"})");
  EXPECT_EQ(answer.fields["content-type"], "application/json");
  EXPECT_EQ(answer.fields["x-amz-executed-version"], "$LATEST");
  EXPECT_FALSE(answer.fields.contains("x-amz-function-error"));

  // The answer's request id is the one the function was given.
  answer = post("!context");
  auto given = json::Parse(answer.body);
  ASSERT_TRUE(given && given->Find("request_id")) << answer.body;
  EXPECT_EQ(answer.fields["x-amzn-requestid"], *given->Find("request_id")->AsString());

  // A reported error still answers 200, marked by the Unhandled function-error field, with the
  // record as the body.
  answer = post("!error");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.fields["x-amz-function-error"], "Unhandled");
  EXPECT_EQ(answer.body, R"({"errorMessage":"the event was refused","errorType":"Error"})");

  // Any function name in the path reaches the one function.
  answer = hosttest::Request(host.port(), "POST", "/2015-03-31/functions/other/invocations",
                             "!context", "X-Amz-Client-Context: eyJhIjoxfQ==\r\n");
  // The client context was sent base64-encoded and reaches the function decoded: 'eyJhIjoxfQ=='
  // becomes {"a":1}, as the Base64 table shows.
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
  // The next invocation runs in a new process, and the old one must be gone, not just orphaned.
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

  // Every answer carries a request id, faults of the request included.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Each faulty request still gets a version-4 UUID as its request id: 405 for the wrong method,
  // 404 for the wrong path, and 400 for a client context that is not base64 or decodes to
  // something other than an object. at() throws if the field is missing, which fails the test.
  for (const auto& [fault, status] : std::vector<std::pair<hosttest::HttpAnswer, int>>{
           {hosttest::Request(host.port(), "GET", std::string(kInvocations), ""), 405},
           {hosttest::Request(host.port(), "POST", "/other", ""), 404},
           {post("{}", "X-Amz-Client-Context: not base64!\r\n"), 400},
           {post("{}", "X-Amz-Client-Context: WzFd\r\n"), 400},  // [1], not an object
       }) {
    EXPECT_EQ(fault.status, status);
    EXPECT_TRUE(std::regex_match(fault.fields.at("x-amzn-requestid"), uuid));
  }

  // SIGTERM ends the host with exit 0, and the process it last started is gone with it.
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_FALSE(hosttest::ProcessExists(third));
}

TEST(ServeMode, TimedOutInvocationRestartsTheFunction) {
  // With --timeout 1, !hang times out and the caller gets an Unhandled record. The echo of 'after'
  // shows that the next invocation was served again.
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

TEST(ServeMode, AFailedInitIsTriedAfreshByTheNextInvocation) {
  lumotest::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  // init-error posts an init error and exits 1 without polling, so each invocation meets a fresh
  // start. Each start rewrites the pid file, so the two reads differ.
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--quiet", "--", kFake, "init-error"},
                             Environment({"FAKE_FUNCTION_PID_FILE=" + pid_file}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  std::vector<std::string> pids;
  for (int i = 0; i < 2; ++i) {
    const auto answer = hosttest::Request(host.port(), "POST", std::string(kInvocations), "{}");
    EXPECT_EQ(answer.fields.at("x-amz-function-error"), "Unhandled");
    EXPECT_EQ(answer.body,
              R"({"errorMessage":"cannot load configuration","errorType":"InitError"})");
    std::ifstream file(pid_file);
    pids.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(host.Stop(), 0);
}

TEST(ServeMode, InvocationTypes) {
  // The access service holds its answer until the test lets it go, so an
  // event's 202 is seen to come before its invocation ends.
  std::promise<void> arrive;
  std::promise<void> release;
  std::future<void> arrived = arrive.get_future();
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // The endpoint is declared after the promises and the counter its handler refers to, so it is
  // destroyed before them.
  lumotest::ScriptedEndpoint endpoint(
      [&arrive, &calls, released](const lumotest::ReceivedRequest&) {
        // calls makes arrive set only once, because a second set_value on the same promise throws.
        if (calls++ == 0) arrive.set_value();
        // Holds the answer until release, but for at most 20 s, so a failing test does not leave
        // the endpoint blocked.
        released.wait_for(std::chrono::seconds(20));
        return lumotest::Reply{lumotest::Answer("HTTP/1.1 200 OK", {}, "{}"), true};
      });
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--", kFake},
                             Environment({"RBAC_URL=" + endpoint.Url("/check")}));
  ASSERT_GT(host.port(), 0) << host.err();
  auto post = [&](const std::string& body, const std::string& type) {
    return hosttest::Request(host.port(), "POST", std::string(kInvocations), body,
                             "X-Amz-Invocation-Type: " + type + "\r\n");
  };

  // DryRun answers 204 with no body and no Content-Length, and runs nothing: its id never shows on
  // standard error, and the count at the end shows no access call.
  auto dry = post("!access", "DryRun");
  EXPECT_EQ(dry.status, 204);
  EXPECT_EQ(dry.body, "");
  EXPECT_FALSE(dry.fields.contains("content-length"));
  const std::string dry_id = dry.fields["x-amzn-requestid"];
  EXPECT_FALSE(dry_id.empty());

  // Event answers 202 while the function is still held inside its access call. The arrival proves
  // that it runs, and release lets it finish with an END line.
  auto event = post("!access", "Event");
  EXPECT_EQ(event.status, 202);
  EXPECT_EQ(event.body, "");
  const std::string event_id = event.fields["x-amzn-requestid"];
  ASSERT_FALSE(event_id.empty());
  // It runs, and its 202 came while it still runs.
  EXPECT_EQ(arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready) << host.err();
  release.set_value();
  EXPECT_TRUE(host.WaitForErr("END RequestId: " + event_id)) << host.err();

  // An event's failure has nobody waiting for it, so it is told on standard error.
  auto failing = post("!error", "Event");
  EXPECT_EQ(failing.status, 202);
  EXPECT_TRUE(
      host.WaitForErr(failing.fields["x-amzn-requestid"] +
                      ": the event invocation failed: {\"errorMessage\":\"the event was refused\""))
      << host.err();

  const auto sync = post("{}", "RequestResponse");
  EXPECT_EQ(sync.status, 200);
  EXPECT_EQ(sync.body, "{}");
  // An unknown invocation type is the caller's fault: 400 with InvalidParameterValueException.
  auto wrong = post("{}", "Later");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.fields["x-amzn-errortype"], "InvalidParameterValueException");

  EXPECT_EQ(host.Stop(), 0);
  // The dry run ran nothing: only the event got a START line, then the others.
  EXPECT_FALSE(Has(host.err(), dry_id)) << host.err();
  // Both the dry run and the event asked for !access, and the single request the endpoint saw is
  // the event's.
  EXPECT_EQ(endpoint.Requests().size(), 1u);
}

TEST(ServeMode, PayloadLimitIsLambdas) {
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--quiet", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  // Exactly kMaxInvokePayloadBytes is accepted and echoed in full. One byte more is refused both
  // with a Content-Length and chunked.
  const std::string at_limit(localhost::kMaxInvokePayloadBytes, 'a');
  auto answer = hosttest::Request(host.port(), "POST", std::string(kInvocations), at_limit);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), at_limit.size());  // echoed

  const std::string too_large =
      R"({"Type":"User","message":"Request must be smaller than 6291456 bytes for the InvokeFunction operation"})";
  const std::string over = at_limit + "a";
  // The chunked body is two chunks of 0x300000 and 0x300001 bytes, 3145728 + 3145729 = 6291457 in
  // all, one past the 6291456 the refusal names. The limit therefore applies to the decoded body,
  // which no field declares.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"with a length", "POST " + std::string(kInvocations) + " HTTP/1.1\r\nHost: x\r\n" +
                            "Content-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over},
      {"chunked", "POST " + std::string(kInvocations) +
                      " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + "300000\r\n" +
                      over.substr(0, 0x300000) + "\r\n" + "300001\r\n" + over.substr(0, 0x300001) +
                      "\r\n0\r\n\r\n"},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    // RawRequest goes on reading after a failed send, so the 413 is seen even if the host stops
    // taking the body early.
    answer = hosttest::RawRequest(host.port(), request);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.fields["content-type"], "application/json");
    EXPECT_EQ(answer.fields["x-amzn-errortype"], "RequestTooLargeException");
    EXPECT_FALSE(answer.fields["x-amzn-requestid"].empty());
    EXPECT_EQ(answer.body, too_large);
  }
  EXPECT_EQ(host.Stop(), 0);
}

TEST(ServeMode, ClientThatWaitsToSendItsBody) {
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--quiet", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  // A raw socket, because the exchange needs a read between two sends. The 10 s receive limit
  // bounds each recv.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(host.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The head asks for 100-continue and holds back the 2-byte body, so the host must send 100
  // Continue before the body arrives.
  const std::string head = "POST " + std::string(kInvocations) +
                           " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
                           "2\r\nConnection: close\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char chunk[4096];
  std::string data;
  // The interim answer is expected whole in a single read, with nothing of the final answer after
  // it.
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n > 0) data.assign(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(data, "HTTP/1.1 100 Continue\r\n\r\n");
  send(fd, "{}", 2, MSG_NOSIGNAL);
  data.clear();
  // Connection: close lets this read run to the end of the stream. The final answer ends with its
  // blank line and the echoed {}.
  while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
    data.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  EXPECT_TRUE(data.starts_with("HTTP/1.1 200 OK\r\n")) << data;
  EXPECT_TRUE(data.ends_with("\r\n\r\n{}")) << data;
  EXPECT_EQ(host.Stop(), 0);
}

TEST(InvocationLines, InServeModeToo) {
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  std::vector<std::string> ids;
  // Each REPORT is awaited before the next post, so the START and REPORT lines fall in the order
  // of the ids.
  for (int i = 0; i < 2; ++i) {
    const auto answer = hosttest::Request(host.port(), "POST", std::string(kInvocations), "{}");
    EXPECT_EQ(answer.status, 200);
    ids.push_back(answer.fields.at("x-amzn-requestid"));
    EXPECT_TRUE(host.WaitForErr("REPORT RequestId: " + ids.back())) << host.err();
  }
  EXPECT_EQ(host.Stop(), 0);
  const auto starts = LinesStarting(host.err(), "START ");
  const auto reports = LinesStarting(host.err(), "REPORT ");
  ASSERT_EQ(starts.size(), 2u) << host.err();
  ASSERT_EQ(reports.size(), 2u) << host.err();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(starts[i], "START RequestId: " + ids[i] + " Version: $LATEST");
    EXPECT_TRUE(reports[i].starts_with("REPORT RequestId: " + ids[i] + "\t")) << reports[i];
  }
  // Only the invocation that met a fresh process waited for its start-up.
  EXPECT_TRUE(Has(reports[0], "\tInit Duration: ")) << reports[0];
  EXPECT_FALSE(Has(reports[1], "Init Duration")) << reports[1];
}

TEST(ServeMode, BindAddress) {
  hosttest::ServingHost host({kHost, "serve", "--host", "127.0.0.2", "--port", "0", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  EXPECT_EQ(host.address(), "127.0.0.2");
  auto answer = hosttest::Request(host.port(), "POST", std::string(kInvocations), "{}", "",
                                  std::chrono::seconds(30), "127.0.0.2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
  // Nothing listens on the default address.
  answer = hosttest::Request(host.port(), "POST", std::string(kInvocations), "{}", "",
                             std::chrono::seconds(30), "127.0.0.1");
  EXPECT_EQ(answer.status, 0);
  EXPECT_FALSE(Has(host.err(), "whoever reaches")) << host.err();  // loopback: no warning
  EXPECT_EQ(host.Stop(), 0);

  hosttest::ServingHost open({kHost, "serve", "--host", "0.0.0.0", "--port", "0", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(open.port(), 0) << open.err();
  EXPECT_TRUE(Has(open.err(), "listening on 0.0.0.0:" + std::to_string(open.port()) +
                                  ": whoever reaches this address can invoke the function"))
      << open.err();
  EXPECT_EQ(open.Stop(), 0);

  // A host name is refused: the bind address must be an IP address, and the host exits 2.
  const auto ran =
      RunToEnd({kHost, "serve", "--host", "example.com", "--", kFake}, Environment({}));
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_TRUE(Has(ran.err, "cannot listen on example.com: not an IP address")) << ran.err;
}

TEST(ServeMode, ChecksTheFunctionAtStart) {
  lumotest::TempDir dir;
  const std::string plain = dir.Write("plain", "not a program\n");
  chmod(plain.c_str(), 0644);
  struct Case {
    std::string function;
    std::string message;
  };
  // Each bad function is refused before the host starts taking invocations: a missing path, a
  // directory, a file without execute permission (0644 above), and a bare name looked up on PATH.
  // The 10 s limit bounds a host that started anyway.
  const std::vector<Case> cases = {
      {"/nonexistent/bootstrap", "cannot start /nonexistent/bootstrap: No such file or directory"},
      {dir.path().string(), "cannot start " + dir.path().string() + ": Is a directory"},
      {plain, "cannot start " + plain + ": Permission denied"},
      {"no-such-bootstrap-anywhere", "cannot start no-such-bootstrap-anywhere: not found on PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    const auto ran = RunToEnd({kHost, "serve", "--port", "0", "--", c.function}, Environment({}),
                              "", std::chrono::seconds(10));
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_TRUE(Has(ran.err, c.message)) << ran.err;
    EXPECT_FALSE(Has(ran.err, "taking invocations")) << ran.err;
  }
}

// The two functions' ways of saying they lost their host (while waiting for an
// invocation or while posting a result).
struct LossLine {
  std::string name;
  std::vector<std::string> argv;
  std::string line;
};

// The bootstrap case runs with --demo, and its loss line is matched only by the runtime interface
// path that its message contains.
std::vector<LossLine> FunctionsThatTellALoss() {
  return {
      {"fake", {kHost, "serve", "--port", "0", "--", kFake}, "cannot receive invocations"},
      {"bootstrap",
       {kHost, "serve", "--port", "0", "--demo", "--", kBootstrap},
       "/2018-06-01/runtime/invocation/"},
  };
}

TEST(ServeMode, CtrlCStopsTheFunctionQuietly) {
  for (const LossLine& function : FunctionsThatTellALoss()) {
    SCOPED_TRACE(function.name);
    hosttest::ServingHost host(function.argv, Environment({}, {"RBAC_URL"}));
    ASSERT_GT(host.port(), 0) << host.err();
    // The function is running and waiting for its next invocation.
    EXPECT_EQ(hosttest::Request(host.port(), "POST", std::string(kInvocations), "{}").status, 200);
    // Interrupt sends SIGINT to the host's whole group, function included. The host exits 130, and
    // the function, ended by the signal, writes no lost-host line.
    EXPECT_EQ(host.Interrupt(), 130);
    EXPECT_FALSE(Has(host.err(), function.line)) << host.err();
  }
  // And it is gone, not orphaned.
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  // The fake's pid, taken from !context, must be gone after the interrupt.
  const int pid =
      PidOf(hosttest::Request(host.port(), "POST", std::string(kInvocations), "!context"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(host.Interrupt(), 130);
  EXPECT_FALSE(hosttest::ProcessExists(pid));
}

TEST(ServeMode, ARealLossOfTheHostIsStillTold) {
  for (const LossLine& function : FunctionsThatTellALoss()) {
    SCOPED_TRACE(function.name);
    hosttest::ServingHost host(function.argv, Environment({}, {"RBAC_URL"}));
    ASSERT_GT(host.port(), 0) << host.err();
    EXPECT_EQ(hosttest::Request(host.port(), "POST", std::string(kInvocations), "{}").status, 200);
    // Signal, unlike SignalGroup, reaches only the host, so the function lives on and finds its
    // connection closed. WaitForErr can still read afterwards because the function keeps the write
    // end of the shared pipe open.
    host.child().Signal(SIGKILL);
    EXPECT_EQ(host.WaitForExit(), -1);  // killed, so no exit code
    // The function shares the host's standard error and tells why it ends.
    EXPECT_TRUE(host.WaitForErr(function.line, std::chrono::seconds(10))) << host.err();
  }
}

TEST(ServeMode, WatchRestartsTheFunctionOnARebuild) {
  // Started directly, and through a wrapper (as qemu-aarch64-static or env
  // runs it): either way the function's own file is watched.
  for (const bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "through env" : "directly");
    lumotest::TempDir dir;
    // Wrappers that exec the fake function, the second one marked, stand for two builds.
    const std::string bootstrap = dir.Write("bootstrap", "#!/bin/sh\nexec " + kFake + "\n");
    chmod(bootstrap.c_str(), 0755);
    std::vector<std::string> argv = {kHost, "serve", "--port", "0", "--watch", "--"};
    // env stands before the bootstrap, so the watched file is not the first word of the function's
    // command.
    if (wrapped) argv.insert(argv.end(), {"env", "WRAPPED=1"});
    argv.push_back(bootstrap);
    // BUILD and WRAPPED are removed so the function sees them only from the scripts or from env.
    hosttest::ServingHost host(argv, Environment({}, {"RBAC_URL", "BUILD", "WRAPPED"}));
    ASSERT_GT(host.port(), 0) << host.err();
    auto post = [&](const std::string& event) {
      return hosttest::Request(host.port(), "POST", std::string(kInvocations), event);
    };
    // BUILD unset shows that the first script runs, and WRAPPED shows whether env started it.
    EXPECT_EQ(post("!env BUILD").body, "null");
    EXPECT_EQ(post("!env WRAPPED").body, wrapped ? "\"1\"" : "null");
    const int first = PidOf(post("!context"));
    ASSERT_GT(first, 0);

    // Replaced as a build does it: written aside, then renamed over the old one.
    const std::string next =
        dir.Write("bootstrap.new", "#!/bin/sh\nexport BUILD=2\nexec " + kFake + "\n");
    chmod(next.c_str(), 0755);
    // rename puts a new file in place under the old path in one step. The watch must notice that
    // replacement, not only writes to the old file.
    ASSERT_EQ(std::rename(next.c_str(), bootstrap.c_str()), 0);
    ASSERT_TRUE(
        host.WaitForErr(bootstrap + " changed: the next invocation starts the function afresh"))
        << host.err();
    // By the time the note appears, the process of the old build is already gone.
    EXPECT_FALSE(hosttest::ProcessExists(first));
    EXPECT_EQ(post("!env BUILD").body, "\"2\"");
    EXPECT_EQ(host.Stop(), 0);
  }
}

TEST(ServeMode, PortInUseIsReported) {
  hosttest::ServingHost first({kHost, "serve", "--port", "0", "--", kFake},
                              Environment({}, {"RBAC_URL"}));
  ASSERT_GT(first.port(), 0);
  // A second host asked for the taken port exits 2, naming the address and port it could not
  // listen on.
  const auto ran = RunToEnd({kHost, "serve", "--port", std::to_string(first.port()), "--", kFake},
                            Environment({}, {"RBAC_URL"}));
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_NE(ran.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(first.Stop(), 0);
}

// ---- As on Lambda: concurrency, the environment, limits and logs -----------------

std::string TextAt(const std::string& json_text, const std::string& key) {
  // Returns an empty string for text that is not JSON, a missing key, or a value that is not a
  // string.
  auto parsed = json::Parse(json_text);
  if (!parsed || !parsed->Find(key) || !parsed->Find(key)->AsString()) return "";
  return *parsed->Find(key)->AsString();
}

// Posts the events at once, each on a connection of its own; the answers in
// the events' order and how long the last one took.
std::pair<std::vector<hosttest::HttpAnswer>, std::chrono::milliseconds> PostAtOnce(
    int port, const std::vector<std::string>& events) {
  // Each request gets its own thread through launch::async. The gets wait in order, so the time
  // covers the slowest answer.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<hosttest::HttpAnswer>> pending;
  for (const std::string& event : events) {
    pending.push_back(std::async(std::launch::async, [port, event] {
      return hosttest::Request(port, "POST", std::string(kInvocations), event);
    }));
  }
  std::vector<hosttest::HttpAnswer> answers;
  for (auto& answer : pending) answers.push_back(answer.get());
  return {answers, std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)};
}

TEST(Concurrency, UpToNInvocationsRunAtOnceEachWithItsOwnIdentity) {
  using std::chrono::milliseconds;
  {
    // The default is one at a time: the second waits for the first.
    hosttest::ServingHost host({kHost, "serve", "--port", "0", "--quiet", "--", kFake},
                               Environment({}, {"RBAC_URL", "AWS_LAMBDA_MAX_CONCURRENCY"}));
    ASSERT_GT(host.port(), 0) << host.err();
    // Two 700 ms sleeps in series take at least 1400 ms. With the variable removed the host's
    // default applies, and the function is then not given the variable either.
    const auto [answers, took] = PostAtOnce(host.port(), {"!sleep 700", "!sleep 700"});
    EXPECT_GE(took, milliseconds(1400));
    EXPECT_EQ(hosttest::Request(host.port(), "POST", std::string(kInvocations),
                                "!env AWS_LAMBDA_MAX_CONCURRENCY")
                  .body,
              "null");
    EXPECT_EQ(host.Stop(), 0);
  }
  hosttest::ServingHost host(
      {kHost, "serve", "--port", "0", "--concurrency", "3", "--timeout", "30", "--", kFake},
      Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  // With --concurrency 3 the fake reads AWS_LAMBDA_MAX_CONCURRENCY=3 and starts three threads in
  // one process, each polling on its own connection.
  EXPECT_EQ(hosttest::Request(host.port(), "POST", std::string(kInvocations),
                              "!env AWS_LAMBDA_MAX_CONCURRENCY")
                .body,
            "\"3\"");
  const auto before = std::chrono::system_clock::now();
  const auto [answers, took] =
      PostAtOnce(host.port(), {"!sleep 1000", "!sleep 1000", "!sleep 1000", "!sleep 1000"});
  // Three run together and the fourth waits for a slot: two rounds, not four.
  EXPECT_GE(took, milliseconds(2000));
  // Below 3500 ms rules out a third round, and four in series would take at least 4000 ms.
  EXPECT_LT(took, milliseconds(3500));
  std::set<std::string> ids, traces;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string id = TextAt(answer.body, "request_id");
    EXPECT_EQ(answer.fields.at("x-amzn-requestid"), id);
    ids.insert(id);
    traces.insert(TextAt(answer.body, "trace"));
    // Each deadline is its own invocation's: its start plus the 30 s limit.
    const long long deadline = std::stoll(TextAt(answer.body, "deadline"));
    // earliest is the first round's start plus 30 s. The fourth invocation starts about 1 s later,
    // hence up to 1500 ms more, with 50 ms of slack either way.
    const long long earliest =
        std::chrono::duration_cast<milliseconds>(before.time_since_epoch()).count() + 30'000;
    EXPECT_GE(deadline, earliest - 50);
    EXPECT_LE(deadline, earliest + 1500 + 50);
  }
  // Four distinct request ids and four distinct trace ids: concurrent invocations share neither.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(traces.size(), 4u);
  // One process took them all, and each START comes with its own END.
  std::set<int> pids;
  for (const auto& answer : answers) pids.insert(PidOf(answer));
  EXPECT_EQ(pids.size(), 1u);
  // Takes in the output already waiting before the lines are searched.
  host.Pump();
  for (const std::string& id : ids) {
    EXPECT_TRUE(host.WaitForErr("REPORT RequestId: " + id)) << host.err();
    EXPECT_TRUE(Has(host.err(), "START RequestId: " + id + " Version: $LATEST"));
    EXPECT_TRUE(Has(host.err(), "END RequestId: " + id + "\n"));
  }
  EXPECT_EQ(host.Stop(), 0);
}

TEST(Concurrency, ATimeoutAmongOthersRestartsTheFunctionForWhatComesNext) {
  // Two slots and a 1 s limit. !hang times out while the !sleep 100 in the other slot answers
  // without error, and after the restart the timeout forces, the next event is still echoed.
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--quiet", "--concurrency", "2",
                              "--timeout", "1", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  const auto [answers, took] = PostAtOnce(host.port(), {"!hang", "!sleep 100"});
  EXPECT_TRUE(Has(answers[0].body, "Task timed out after 1.00 seconds")) << answers[0].body;
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_FALSE(answers[1].fields.contains("x-amz-function-error")) << answers[1].body;
  const auto after = hosttest::Request(host.port(), "POST", std::string(kInvocations), "after");
  EXPECT_EQ(after.body, "after");
  EXPECT_EQ(host.Stop(), 0);
}

TEST(CleanEnvironment, TheFunctionGetsWhatLambdaGivesAndWhatIsAsked) {
  lumotest::TempDir dir;
  const std::string file = dir.Write("vars.env", "FROM_FILE=file\nBOTH=file\n");
  struct Case {
    std::vector<std::string> options;
    std::string variable;
    std::string out;
  };
  // The test adds SSL_CERT_FILE=/tmp/stray.pem. With --clean-env the function gets only a fixed
  // set (PATH, LANG, TZ, the task and runtime directories, its name) plus the env file and --env,
  // and --env wins over the file. Shell variables such as HOME are gone. Without --clean-env,
  // --env still overrides a shell variable.
  const std::vector<Case> cases = {
      // Without --clean-env the shell's variables reach the function.
      {{}, "SSL_CERT_FILE", "\"/tmp/stray.pem\""},
      {{"--clean-env"}, "SSL_CERT_FILE", "null"},
      {{"--clean-env"}, "HOME", "null"},
      {{"--clean-env"}, "PATH", "\"/usr/local/bin:/usr/bin/:/bin:/opt/bin\""},
      {{"--clean-env"}, "LANG", "\"en_US.UTF-8\""},
      {{"--clean-env"}, "TZ", "\":UTC\""},
      {{"--clean-env"}, "LAMBDA_TASK_ROOT", "\"/var/task\""},
      {{"--clean-env"}, "LAMBDA_RUNTIME_DIR", "\"/var/runtime\""},
      {{"--clean-env"}, "AWS_LAMBDA_FUNCTION_NAME", "\"function\""},
      {{"--clean-env", "--env-file", file}, "FROM_FILE", "\"file\""},
      {{"--clean-env", "--env-file", file, "--env", "BOTH=flag"}, "BOTH", "\"flag\""},
      {{"--env", "SSL_CERT_FILE=/etc/mine.pem"}, "SSL_CERT_FILE", "\"/etc/mine.pem\""},
      {{"--env", "EMPTY="}, "EMPTY", "\"\""},
      // The host's reserved variables stay its own.
      {{"--env", "AWS_LAMBDA_RUNTIME_API=1.2.3.4:1"}, "AWS_LAMBDA_FUNCTION_NAME", "\"function\""},
  };
  // If the reserved AWS_LAMBDA_RUNTIME_API given by --env took effect, the fake would dial that
  // address instead of the host. Its correct answer shows that the host's own value stood.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + " " + c.variable);
    auto options = c.options;
    options.insert(options.end(), {"--data", "!env " + c.variable});
    const auto ran = RunToEnd(Invoke(options), Environment({"SSL_CERT_FILE=/tmp/stray.pem"}));
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.out + "\n");
  }
}

TEST(EnvFileOption, AJsonFileForOtherFunctionsOnlyIsSaid) {
  lumotest::TempDir dir;
  // Every top-level key names a function and none is 'function', the default name, so nothing
  // applies and the host lists the names it found.
  const std::string file =
      dir.Write("env.json", R"({"AccessFunction":{"GREETING":"hi"},"Other":{"GREETING":"ho"}})");
  auto ran = RunToEnd(Invoke({"--env-file", file, "--data", "!env GREETING"}),
                      Environment({}, {"GREETING"}));
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "null\n");
  EXPECT_TRUE(Has(ran.err, "the env file " + file +
                               " has entries only for AccessFunction, Other, none for the "
                               "function name function"))
      << ran.err;
  // Named, the entry applies and nothing is said.
  ran = RunToEnd(
      Invoke({"--env-file", file, "--function-name", "AccessFunction", "--data", "!env GREETING"}),
      Environment({}, {"GREETING"}));
  EXPECT_EQ(ran.out, "\"hi\"\n");
  EXPECT_FALSE(Has(ran.err, "has entries only for")) << ran.err;
}

TEST(OversizedResult, IsRefusedAsLambdaDoesAndTheFunctionGoesOn) {
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  auto post = [&](const std::string& event) {
    return hosttest::Request(host.port(), "POST", std::string(kInvocations), event);
  };
  const int pid = PidOf(post("!context"));
  ASSERT_GT(pid, 0);
  // A 7 MiB result and a 7 MiB error record are both over the limit. The caller gets the same
  // ResponseSizeTooLarge record either way, and the same process goes on serving.
  for (const std::string event : {"!big", "!big-error"}) {
    SCOPED_TRACE(event);
    auto answer = post(event);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.fields["x-amz-function-error"], "Unhandled");
    EXPECT_EQ(answer.body,
              R"({"errorMessage":"Response payload size exceeded maximum allowed payload size )"
              R"((6291556 bytes).","errorType":"Function.ResponseSizeTooLarge"})");
    // The same process takes the next one: no cold start.
    EXPECT_EQ(PidOf(post("!context")), pid);
  }
  // The function was told as Lambda's runtime interface tells it.
  EXPECT_TRUE(host.WaitForErr(
      R"(the host answered 413 {"errorMessage":"Exceeded maximum allowed payload size )"
      R"((6291556 bytes).","errorType":"RequestEntityTooLarge"})"))
      << host.err();
  EXPECT_EQ(host.Stop(), 0);
  // Exactly one Init Duration in the whole log: only the first !context met a cold start.
  const std::regex init("Init Duration");
  EXPECT_EQ(std::distance(std::sregex_iterator(host.err().begin(), host.err().end(), init),
                          std::sregex_iterator()),
            1)
      << host.err();
}

TEST(Limits, AnInitOverLambdasLimitIsWarnedOf) {
  // The host in this process, with a short init limit standing for Lambda's 10 s.
  for (const auto& [start, warned] :
       std::vector<std::pair<std::string, bool>>{{"600", true}, {"0", false}}) {
    SCOPED_TRACE(start);
    std::mutex mutex;
    std::vector<std::string> notes;
    // The fake starts with slow-init and the given milliseconds. init_limit is 300 ms, so 600 ms
    // goes over it and 0 does not.
    localhost::HostSettings settings{
        {kFake, "slow-init", start}, Environment({}), "function", std::chrono::seconds(10)};
    settings.init_limit = std::chrono::milliseconds(300);
    settings.quiet = true;
    // The callback takes the mutex, and the notes are read under it only after reset() has ended
    // the host.
    settings.note = [&](const std::string& note) {
      std::lock_guard lock(mutex);
      notes.push_back(note);
    };
    auto host = localhost::RuntimeHost::Start(std::move(settings));
    ASSERT_TRUE(host) << host.error();
    // The invocation still succeeds: going over the init limit is only warned of, not enforced.
    const auto outcome = (*host)->Invoke({"\"x\"", std::nullopt, std::nullopt, {}});
    EXPECT_EQ(outcome.kind, localhost::Outcome::Kind::kResult);
    EXPECT_EQ(outcome.payload, "\"x\"");
    host->reset();
    std::lock_guard lock(mutex);
    if (!warned) {
      EXPECT_TRUE(notes.empty()) << testing::PrintToString(notes);
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    // The measured init, 0.60 to 0.99 s, is printed with two decimals against the 0.30 s limit.
    EXPECT_TRUE(std::regex_search(
        notes[0], std::regex("^the function's init took 0\\.[6-9][0-9] seconds, over Lambda's "
                             "limit of 0\\.30 seconds: there it would be stopped")))
        << notes[0];
  }
}

TEST(LogTail, InvokeReturnsTheLastFourKilobytesOfTheInvocationsLog) {
  hosttest::ServingHost host({kHost, "serve", "--port", "0", "--quiet", "--", kFake},
                             Environment({}, {"RBAC_URL"}));
  ASSERT_GT(host.port(), 0) << host.err();
  auto tail_of = [&](const std::string& event, const std::string& log_type = "Tail") {
    return hosttest::Request(host.port(), "POST", std::string(kInvocations), event,
                             "X-Amz-Log-Type: " + log_type + "\r\n");
  };
  // A first invocation that prints 'before'. The next tail must match its own START through REPORT
  // exactly, so this earlier output must not appear in it.
  hosttest::Request(host.port(), "POST", std::string(kInvocations), "!print before");
  auto answer = tail_of("!print hello from the function");
  EXPECT_EQ(answer.body, "\"printed\"");
  ASSERT_TRUE(answer.fields.contains("x-amz-log-result"));
  auto log = localhost::DecodeBase64(answer.fields["x-amz-log-result"]);
  ASSERT_TRUE(log);
  const std::string id = answer.fields["x-amzn-requestid"];
  // The decoded tail is exactly START, the function's line, END and REPORT, each ending in a
  // newline.
  const std::regex whole("START RequestId: " + id +
                         " Version: \\$LATEST\nhello from the function\nEND RequestId: " + id +
                         "\nREPORT RequestId: " + id + "\tDuration: [0-9.]+ ms\t.*\n");
  EXPECT_TRUE(std::regex_match(*log, whole)) << *log;
  // --quiet leaves the lines out of standard error, not out of the tail.
  EXPECT_FALSE(Has(host.err(), "START RequestId")) << host.err();

  // A long log keeps its end: the last 4096 bytes, the REPORT line last.
  answer = tail_of("!print " + std::string(10'000, 'y'));
  log = localhost::DecodeBase64(answer.fields["x-amz-log-result"]);
  ASSERT_TRUE(log);
  // 10000 'y's exceed 4096 bytes, so the START line and the first 'y's fall off the front and the
  // tail opens inside the printed text.
  EXPECT_EQ(log->size(), 4096u);
  EXPECT_TRUE(log->starts_with("yyyy")) << log->substr(0, 80);
  EXPECT_TRUE(Has(*log, "REPORT RequestId: " + answer.fields["x-amzn-requestid"]));

  // Without Tail there is no log; an unknown type is the caller's fault.
  answer = tail_of("{}", "None");
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.fields.contains("x-amz-log-result"));
  answer = tail_of("{}", "Full");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.fields["x-amzn-errortype"], "InvalidParameterValueException");
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
