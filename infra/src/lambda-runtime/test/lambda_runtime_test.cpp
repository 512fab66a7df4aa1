// The runtime in a real process: a fake host serves the runtime interface on
// loopback and drives the test function (test_function.cpp) through it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "json/json.h"
#include "testing/fake_runtime_host.h"
#include "testing/loopback.h"

namespace {

using lumotest::ClosedPort;
using lumotest::FakeHost;
using lumotest::NextMode;
using Post = lumotest::HostPost;

// Returns the variable's value, or the fallback when it is unset or set to the empty string, so
// LUMO_TEST_EMULATOR="" counts as no emulator.
std::string Setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The test function as a child process, killed by its id when done: this
// build's, or the one LUMO_TEST_FUNCTION names (another architecture's),
// started through LUMO_TEST_EMULATOR when that is set.
class Function : public lumotest::FunctionProcess {
 public:
  Function(std::vector<std::string> args, std::vector<std::string> environment)
      : FunctionProcess(Program(), WithProgram(std::move(args)), std::move(environment)) {}

 private:
  // With an emulator set, the emulator is the program and WithProgram puts the function's path
  // first among the arguments; otherwise the function runs directly, from LUMO_TEST_FUNCTION or
  // the path this build compiled in. Both must read the same settings, or the emulator would be
  // started without the function to run.
  static std::string Program() {
    return Setting("LUMO_TEST_EMULATOR", Setting("LUMO_TEST_FUNCTION", LUMO_TEST_FUNCTION));
  }
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    if (!Setting("LUMO_TEST_EMULATOR", "").empty()) {
      args.insert(args.begin(), Setting("LUMO_TEST_FUNCTION", LUMO_TEST_FUNCTION));
    }
    return args;
  }
};

std::vector<std::string> HostEnvironment(const FakeHost& host) { return {host.EnvironmentEntry()}; }

using lumotest::JsonBody;
using lumotest::ResultText;
using lumotest::TextOf;

// All payloads are queued before the function starts, so it serves them back to back, and the i-th
// post answers the i-th case. Results and errors alike must travel on the one connection the
// runtime opened first.
TEST(Runtime, PayloadsOnOneKeptConnection) {
  struct Case {
    std::string payload;
    std::string response;  // expected result body, or empty for an error
    std::string error_type;
  };
  const std::vector<Case> cases = {
      {R"({"name":"x"})", R"("x")", ""},
      {"{}", R"("")", ""},
      {"null", R"("")", ""},
      {R"({"NAME":"y","other":[1,2]})", R"("y")", ""},
      {"", "", "SyntaxError"},
      {"[1]", "", "UnmarshalTypeError"},
      {R"({"name":5})", "", "UnmarshalTypeError"},
      {"{\"name\":\"<p>&amp;\\u2028\xff\"}", "\"\\u003cp\\u003e\\u0026amp;\\u2028\xEF\xBF\xBD\"",
       ""},
  };
  FakeHost host;
  for (const Case& c : cases) host.Deliver({c.payload, {}});
  Function function({"echo"}, HostEnvironment(host));
  ASSERT_TRUE(host.WaitForPosts(cases.size()));
  const std::vector<Post> posts = host.Posts();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    // Request ids are numbered from 1 in delivery order, so case i answers req-(i+1); the third
    // case, "null", is answered at req-3/response.
    const std::string base = "/2018-06-01/runtime/invocation/req-" + std::to_string(i + 1);
    // An empty error_type selects a result; otherwise the post goes to the error path with the
    // same type in the header and the body, and carries no stack trace because nothing crashed.
    if (cases[i].error_type.empty()) {
      EXPECT_EQ(posts[i].path, base + "/response");
      EXPECT_EQ(posts[i].body, cases[i].response);
    } else {
      EXPECT_EQ(posts[i].path, base + "/error");
      EXPECT_EQ(posts[i].header.at("lambda-runtime-function-error-type"), cases[i].error_type);
      EXPECT_EQ(TextOf(JsonBody(posts[i]).Find("errorType")), cases[i].error_type);
      EXPECT_EQ(JsonBody(posts[i]).Find("stackTrace"), nullptr);
    }
  }
  // The escaped result decodes to the handler's text, the invalid byte replaced.
  EXPECT_EQ(ResultText(posts.back()), "<p>&amp;\xE2\x80\xA8\xEF\xBF\xBD");
  // One connection for all eight gets and eight posts shows that neither a result nor an error
  // post makes the runtime drop the connection.
  EXPECT_EQ(host.Connections(), 1);
  // Payloads the runtime cannot decode are reported to the host only, never logged.
  EXPECT_EQ(function.Stderr(), "");
}

// The first event carries a client context and an identity, the second a client context that is
// not JSON, the third neither. The function, arn and deadline come from the fake host, and the
// trace id follows the request number.
TEST(Runtime, ContextAndTraceId) {
  FakeHost host;
  host.Deliver({R"({"name":"n"})",
                {{"Lambda-Runtime-Client-Context", R"({"custom":{"k":"v"}})"},
                 {"Lambda-Runtime-Cognito-Identity",
                  R"({"cognitoIdentityId":"id","cognitoIdentityPoolId":"pool"})"}}});
  // A client context that does not parse fails the invocation with SyntaxError, so no result is
  // posted for req-2.
  host.Deliver({R"({"name":"n"})", {{"Lambda-Runtime-Client-Context", "{broken"}}});
  host.Deliver({R"({"name":"m"})", {}});
  Function function({"context"}, HostEnvironment(host));
  ASSERT_TRUE(host.WaitForPosts(3));
  const std::vector<Post> posts = host.Posts();
  EXPECT_EQ(ResultText(posts[0]),
            "id=req-1 arn=arn:aws:lambda:us-east-1:123456789012:function:f deadline=1700000000123 "
            "trace=Root=1-trace-1 env=Root=1-trace-1 identity=id/pool "
            R"(client={"custom":{"k":"v"}} name=n)");
  EXPECT_EQ(posts[1].path, "/2018-06-01/runtime/invocation/req-2/error");
  EXPECT_EQ(TextOf(JsonBody(posts[1]).Find("errorType")), "SyntaxError");
  // Without identity headers both identity fields are empty, giving "identity=/", and
  // "client=none". The env value matching trace-3 shows that _X_AMZN_TRACE_ID is set anew for each
  // invocation.
  EXPECT_EQ(ResultText(posts[2]),
            "id=req-3 arn=arn:aws:lambda:us-east-1:123456789012:function:f deadline=1700000000123 "
            "trace=Root=1-trace-3 env=Root=1-trace-3 identity=/ client=none name=m");
}

// Each handler gets two events and both posts must be errors, so a failing handler never stops the
// process from serving. Returned errors carry neither stackTrace nor shouldExit; thrown exceptions
// carry shouldExit true and frames whose first one names the thrower.
TEST(Runtime, HandlerErrorsAndCrashes) {
  struct Case {
    std::string handler;
    std::string type;
    std::string message;
    bool crash;
    std::string thrower;  // a function expected in the first frame
  };
  // "pointer-error" takes its type from the exception's class, and "too-many-arguments" fails each
  // invocation with a fixed message instead of stopping the runtime; "crash-int" throws an int,
  // which has no message of its own.
  const std::vector<Case> cases = {
      {"error", "Error",
       "Post \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused", false,
       ""},
      {"pointer-error", "invalid_argument", "held by pointer", false, ""},
      {"too-many-arguments", "Error",
       "handler takes 3 arguments, but it may take at most two: the invocation context and the "
       "event",
       false, ""},
      {"crash", "runtime_error", "deliberate crash", true, "ThrowFromDeepInside"},
      {"crash-int", "int", "non-standard exception of type int", true, "CrashWithInt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    FakeHost host;
    host.Deliver({R"({"name":"a"})", {}});
    host.Deliver({R"({"name":"b"})", {}});  // the process serves on after a failure
    Function function({c.handler}, HostEnvironment(host));
    ASSERT_TRUE(host.WaitForPosts(2));
    for (const Post& post : host.Posts()) {
      EXPECT_TRUE(post.path.ends_with("/error")) << post.path;
      EXPECT_EQ(post.header.at("lambda-runtime-function-error-type"), c.type);
      const json::Value body = JsonBody(post);
      EXPECT_EQ(TextOf(body.Find("errorType")), c.type);
      EXPECT_EQ(TextOf(body.Find("errorMessage")), c.message);
      const json::Value* trace = body.Find("stackTrace");
      if (!c.crash) {
        EXPECT_EQ(trace, nullptr);
        EXPECT_EQ(body.Find("shouldExit"), nullptr);
        continue;
      }
      EXPECT_EQ(*body.Find("shouldExit"), json::Value(true));
      ASSERT_NE(trace, nullptr);
      ASSERT_NE(trace->AsArray(), nullptr);
      const json::Array& frames = *trace->AsArray();
      ASSERT_FALSE(frames.empty());
      // The "crash" handler nests 41 calls of ThrowFromDeepInside, more than 32 frames, so the cap
      // is reached there while the kept frames still start at the innermost one.
      EXPECT_LE(frames.size(), 32u);
      EXPECT_NE(TextOf(frames[0].Find("label")).find(c.thrower), std::string::npos)
          << json::Write(frames[0]);
      EXPECT_TRUE(TextOf(frames[0].Find("path")).ends_with("test_function.cpp"));
      EXPECT_NE(frames[0].Find("line"), nullptr);
    }
    // Failures that reach the host as error posts are not also written to stderr.
    EXPECT_EQ(function.Stderr(), "");
  }
}

// The message of the test function's write to address 0x10.
const std::string kUnmapped =
    R"(signal SIGSEGV \(segmentation violation, address not mapped\) at address 0x10)";

// The checks every signal's record must pass: the type and message, the
// end flag, and a frame of function in the test function's source.
void ExpectSignalRecord(const Post& post, const std::string& type, const std::string& message,
                        const std::string& function, bool innermost) {
  EXPECT_EQ(post.Header("lambda-runtime-function-error-type"), type);
  const json::Value body = JsonBody(post);
  EXPECT_EQ(TextOf(body.Find("errorType")), type);
  // The message is a regular expression that must match the whole text, since addresses differ
  // from run to run.
  EXPECT_TRUE(std::regex_match(TextOf(body.Find("errorMessage")), std::regex(message)))
      << TextOf(body.Find("errorMessage"));
  ASSERT_NE(body.Find("shouldExit"), nullptr);
  EXPECT_EQ(*body.Find("shouldExit"), json::Value(true));
  const json::Value* trace = body.Find("stackTrace");
  ASSERT_TRUE(trace && trace->AsArray()) << post.body;
  const json::Array& frames = *trace->AsArray();
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 32u);
  // named starts at frames.size(), meaning not found, and the loop stops at the first frame whose
  // label holds the function. If frames 0 and 1 belong to the C library's raise and frame 2 to
  // DivideByZero, named is 2, which passes only when innermost is false.
  std::size_t named = frames.size();
  for (std::size_t i = 0; i < frames.size() && named == frames.size(); ++i) {
    if (TextOf(frames[i].Find("label")).find(function) != std::string::npos) named = i;
  }
  ASSERT_LT(named, frames.size()) << function << " in " << post.body;
  if (innermost) {
    EXPECT_EQ(named, 0u) << post.body;
  }
  EXPECT_TRUE(TextOf(frames[named].Find("path")).ends_with("test_function.cpp")) << post.body;
  const json::Value* line = frames[named].Find("line");
  // The line must be a JSON number above zero, not a string or null.
  ASSERT_TRUE(line && std::holds_alternative<json::Number>(line->data)) << post.body;
  EXPECT_GT(std::get<json::Number>(line->data).AsDouble(), 0) << post.body;
}

// Each case gets a new host and process, since every crash ends the process. The first event
// answers normally and the second crashes, so the record must name req-2 and the earlier result
// must already be in.
TEST(Runtime, FatalSignalsPostTheInvocationsRecordAndEndByTheSignal) {
  struct Case {
    std::string kind;
    int signal;
    std::string type;
    std::string message;   // regular expression
    std::string function;  // named by a frame, in the test function's source
    bool innermost;        // the first frame; else the C library's may come before it
  };
  const std::string address = " at address 0x[0-9a-f]+";
  std::vector<Case> cases = {
      {"segv", SIGSEGV, "SIGSEGV", kUnmapped, "WriteToWildAddress", true},
      {"bus", SIGBUS, "SIGBUS",
       R"(signal SIGBUS \(bus error, nonexistent physical address\))" + address,
       "ReadPastTheFileEnd", true},
      // An arm64 division does not trap, so there the function raises the signal.
      {"fpe", SIGFPE, "SIGFPE",
       R"(signal SIGFPE \(arithmetic exception(, integer divide by zero)?\))", "DivideByZero",
       false},
      {"ill", SIGILL, "SIGILL",
       R"(signal SIGILL \(illegal instruction, illegal (opcode|operand)\))",
       "ExecuteIllegalInstruction", true},
      {"abort", SIGABRT, "SIGABRT", R"(signal SIGABRT \(aborted\))", "AbortOnFailedCheck", false},
      {"stack-overflow", SIGSEGV, "SIGSEGV", R"(signal SIGSEGV \(stack overflow\))" + address,
       "RecurseForever", true},
      // A thread the handler started is no worker: the record goes to the invocation running.
      {"thread-segv", SIGSEGV, "SIGSEGV", kUnmapped, "WriteToWildAddress", true},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // The allocator aborts from inside free (AddressSanitizer's would report it itself).
  cases.push_back(
      {"heap-corrupt", SIGABRT, "SIGABRT", R"(signal SIGABRT \(aborted\))", "FreeTwice", false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeHost host;
    host.Deliver({R"({"name":"ok"})", {}});
    host.Deliver({R"({"name":")" + c.kind + "\"}", {}});
    Function function({"signal"}, HostEnvironment(host));
    // The process must end by the signal itself, read as 128 plus its number: 139 for SIGSEGV,
    // which is 11.
    EXPECT_EQ(function.WaitForExit(), 128 + c.signal);
    const std::vector<Post> posts = host.Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(ResultText(posts[0]), "ok");
    EXPECT_EQ(posts[1].path, "/2018-06-01/runtime/invocation/req-2/error");
    ExpectSignalRecord(posts[1], c.type, c.message, c.function, c.innermost);
    const std::string err = function.Stderr();
    // The log line may follow other output, so it is searched for at the start of any line,
    // stamped with date and time to the second.
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + c.message +
                        " in invocation req-2: reporting it to the host and ending the process\n")))
        << err;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// A crash inside the allocator, which holds its lock: the record still
// reaches the host. Where finding the frames needs that lock (the unwinder's
// first use in a static executable allocates), it goes without them once the
// frames take too long.
TEST(Runtime, ACrashInsideTheAllocatorIsStillReported) {
  // Either outcome is accepted: the record must arrive with type, message and end flag, while the
  // frames may be missing.
  FakeHost host;
  host.Deliver({R"({"name":"ok"})", {}});
  host.Deliver({R"({"name":"inside-malloc"})", {}});
  Function function({"signal"}, HostEnvironment(host));
  EXPECT_EQ(function.WaitForExit(), 128 + SIGABRT);
  const std::vector<Post> posts = host.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].path, "/2018-06-01/runtime/invocation/req-2/error");
  const json::Value body = JsonBody(posts[1]);
  EXPECT_EQ(TextOf(body.Find("errorType")), "SIGABRT");
  EXPECT_TRUE(std::regex_match(TextOf(body.Find("errorMessage")),
                               std::regex(R"(signal SIGABRT \(aborted\))")))
      << posts[1].body;
  ASSERT_NE(body.Find("shouldExit"), nullptr);
  EXPECT_EQ(*body.Find("shouldExit"), json::Value(true));
  // Only informs whoever reads the test output which of the two outcomes this run took.
  std::printf("frames: %s\n", posts[1].body.find("stackTrace") == std::string::npos
                                  ? "none (finding them needed the allocator's lock)"
                                  : "found");
}
#endif

// Nothing is delivered, so the crash comes from the thread CrashBeforeTheFirstInvocation starts
// once the runtime's SIGSEGV handler is in place. With no invocation to name, the record goes to
// the init error path.
TEST(Runtime, AFatalSignalBeforeTheFirstInvocationIsTheInitError) {
  FakeHost host;  // delivers nothing: the function crashes while it waits
  Function function({"signal-before-first"}, HostEnvironment(host));
  EXPECT_EQ(function.WaitForExit(), 128 + SIGSEGV);
  const std::vector<Post> posts = host.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/2018-06-01/runtime/init/error");
  ExpectSignalRecord(posts[0], "SIGSEGV", kUnmapped, "WriteToWildAddress", true);
  EXPECT_NE(function.Stderr().find(" before the first invocation: reporting it to the host"),
            std::string::npos);
}

// The host reads the report but closes without answering, so exactly one post is recorded. The
// pattern begins with a newline because the crash's own log line comes first.
TEST(Runtime, AReportTheHostLeavesUnansweredIsToldAndTheProcessStillEnds) {
  FakeHost host;
  host.CloseWithoutAnswering(1);  // request 0 asks for the invocation, 1 is the report
  host.Deliver({R"({"name":"segv"})", {}});
  Function function({"signal"}, HostEnvironment(host));
  EXPECT_EQ(function.WaitForExit(), 128 + SIGSEGV);
  ASSERT_EQ(host.Posts().size(), 1u);
  const std::string err = function.Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} the report of SIGSEGV did not )"
                      R"(reach the host: the host closed the connection without answering\n)")))
      << err;
}

// ReportInitError succeeds, the function prints "reported" and ends with status 3 of its own. The
// body is compared as exact text, so key order and spacing are part of what is checked.
TEST(Runtime, AnInitErrorReachesTheHost) {
  FakeHost host;
  Function function({"init-error"}, HostEnvironment(host));
  EXPECT_EQ(function.WaitForExit(), 3);
  EXPECT_EQ(function.Stderr(), "reported\n");
  const std::vector<Post> posts = host.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/2018-06-01/runtime/init/error");
  EXPECT_EQ(posts[0].Header("lambda-runtime-function-error-type"), "ConfigError");
  EXPECT_EQ(posts[0].body,
            R"({"errorMessage":"the configuration is missing","errorType":"ConfigError"})");
}

// Three workers take all three events; "segv-when-3" crashes only once all three have started, so
// the two waiting invocations are still running. Only req-2's error is posted and the two waits
// are never answered.
TEST(Runtime, AFatalSignalGoesToTheCrashingWorkersInvocation) {
  FakeHost host;
  host.Deliver({R"({"name":"wait"})", {}});
  host.Deliver({R"({"name":"segv-when-3"})", {}});
  host.Deliver({R"({"name":"wait"})", {}});
  std::vector<std::string> environment = HostEnvironment(host);
  environment.push_back("AWS_LAMBDA_MAX_CONCURRENCY=3");
  Function function({"signal"}, environment);
  // The others end with the process, before their ten seconds are up.
  EXPECT_EQ(function.WaitForExit(std::chrono::seconds(8)), 128 + SIGSEGV);
  const std::vector<Post> posts = host.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/2018-06-01/runtime/invocation/req-2/error");
  ExpectSignalRecord(posts[0], "SIGSEGV", kUnmapped, "WriteToWildAddress", true);
}

// Each answer closes the connection, so every request needs a new one: three gets and three posts
// make at least six, and a further get for a fourth invocation may add more.
TEST(Runtime, ReconnectsWhenTheHostClosesTheConnection) {
  FakeHost host;
  host.CloseAfterEachAnswer();
  for (const char* name : {"a", "b", "c"})
    host.Deliver({std::string(R"({"name":")") + name + "\"}", {}});
  Function function({"echo"}, HostEnvironment(host));
  ASSERT_TRUE(host.WaitForPosts(3));
  const std::vector<Post> posts = host.Posts();
  EXPECT_EQ(posts[0].body, R"("a")");
  EXPECT_EQ(posts[2].body, R"("c")");
  EXPECT_GE(host.Connections(), 6);
}

// Each of the three workers keeps a connection of its own, so three connections. Every post says
// "together" only if all three handlers ran at the same time.
TEST(Runtime, WorkersRunConcurrently) {
  FakeHost host;
  for (int i = 0; i < 3; ++i) host.Deliver({"{}", {}});
  std::vector<std::string> environment = HostEnvironment(host);
  environment.push_back("AWS_LAMBDA_MAX_CONCURRENCY=3");
  Function function({"together", "3"}, environment);
  ASSERT_TRUE(host.WaitForPosts(3));
  for (const Post& post : host.Posts()) EXPECT_EQ(post.body, R"("together")");
  EXPECT_EQ(host.Connections(), 3);
}

// mode_from -1 points the function at a closed port, -2 gives it no host at all, 0 fails the first
// request for an invocation, and 1 fails the second, after one invocation was served.
TEST(Runtime, FatalCasesLogAndExitWithStatusOne) {
  struct Case {
    std::string name;
    NextMode mode;
    int mode_from;              // -1: no host at all
    std::string cause;          // regular expression for the text after the time stamp
    std::string endpoint = "";  // AWS_LAMBDA_RUNTIME_API as given, when not empty
  };
  const std::string next = R"(GET http://127\.0\.0\.1:\d+/2018-06-01/runtime/invocation/next: )";
  const std::vector<Case> cases = {
      {"unreachable", NextMode::kServe, -1,
       next + R"(dial tcp 127\.0\.0\.1:\d+: connect: connection refused)"},
      {"status 500", NextMode::kStatus500, 0,
       next + "the runtime API answered 500 Internal Server Error"},
      {"500 later", NextMode::kStatus500, 1,
       next + "the runtime API answered 500 Internal Server Error"},
      {"reset later", NextMode::kReset, 1, next + ".*connection reset by peer"},
      {"no endpoint", NextMode::kServe, -2,
       "AWS_LAMBDA_RUNTIME_API is not set: the process was not started by the function host"},
      {"port not a number", NextMode::kServe, -2,
       R"(AWS_LAMBDA_RUNTIME_API is not host:port: "127\.0\.0\.1:notaport")", "127.0.0.1:notaport"},
      {"no port", NextMode::kServe, -2, R"(AWS_LAMBDA_RUNTIME_API is not host:port: "localhost")",
       "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetNextMode(c.mode, c.mode_from);
    host.Deliver({R"({"name":"first"})", {}});
    std::vector<std::string> environment;
    // Later choices override earlier ones: a given endpoint replaces the host's entry, and with -2
    // and no endpoint the environment stays empty, which yields the "not set" cause.
    if (c.mode_from == -1)
      environment = {"AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(ClosedPort())};
    if (c.mode_from >= 0) environment = HostEnvironment(host);
    if (!c.endpoint.empty()) environment = {"AWS_LAMBDA_RUNTIME_API=" + c.endpoint};
    Function function({"echo"}, environment);
    EXPECT_EQ(function.WaitForExit(), 1);
    const std::string err = function.Stderr();
    // The whole of stderr must be this one line, so the runtime logs nothing else before it exits
    // with status 1.
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + c.cause + "\n")))
        << err;
    // With the failure at the second request, the first invocation's result must have reached the
    // host before the process ended.
    if (c.mode_from == 1) {
      ASSERT_EQ(host.Posts().size(), 1u);  // the first invocation was served
      EXPECT_EQ(host.Posts()[0].body, R"("first")");
    }
  }
}

}  // namespace
