// The handler binding in-process: shapes, event decoding, result and error
// records, contexts and crash reports, with no host involved.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "env/environment.h"
#include "fixed_record.h"
#include "http/error.h"
#include "invocation.h"
#include "lambda/runtime.h"
#include "signal_description.h"
#include "throw_site.h"

namespace {

struct MyEvent {
  std::string Name;
};
// Maps the JSON key "name" to MyEvent's member. A NoFields event has no such function, which is
// why it is rejected. The payload cases show that "NAME" still fills it, so key matching ignores
// case.
std::array<json::TextField, 1> DescribeFields(MyEvent& e) { return {{{"name", &e.Name}}}; }

struct NoFields {};

using Result = std::expected<std::string, http::Error>;

Result Echo(const lambda::Context&, const MyEvent& event) { return event.Name; }

// Takes the handler only to deduce its type; Shape gives an empty problem for an accepted shape
// and otherwise the reason it was refused.
template <class H>
std::string Problem(H) {
  return lambda::detail::Shape<H>::Problem();
}

// Accepted shapes are a context and an event taken by value or by reference, either one alone, or
// no arguments at all. A void success is accepted too, and so is an error with what() or one held
// through a smart pointer.
TEST(HandlerShape, AcceptedShapes) {
  using lambda::Context;
  static_assert(lambda::detail::Shape<decltype(&Echo)>::kOk);
  auto by_value = [](Context, MyEvent) -> Result { return "x"; };
  auto event_only = [](MyEvent&&) -> Result { return "x"; };
  auto context_only = [](const Context&) -> Result { return "x"; };
  auto nothing = []() -> std::expected<void, http::Error> { return {}; };
  auto what_error = [](MyEvent) -> std::expected<std::string, std::runtime_error> { return ""; };
  auto pointer_error =
      [](MyEvent) -> std::expected<std::string_view, std::unique_ptr<http::Error>> { return ""; };
  EXPECT_EQ(Problem(by_value), "");
  EXPECT_EQ(Problem(event_only), "");
  EXPECT_EQ(Problem(context_only), "");
  EXPECT_EQ(Problem(nothing), "");
  EXPECT_EQ(Problem(what_error), "");
  EXPECT_EQ(Problem(pointer_error), "");
}

// The expected texts contain demangled type names, so std::string appears under its libstdc++
// name. A generic lambda is refused because its call operator is a template, which leaves its
// arguments unknown.
TEST(HandlerShape, RejectedShapesSayWhy) {
  using lambda::Context;
  struct Case {
    std::string problem;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Problem([](const Context&, MyEvent, int) -> Result { return ""; }),
       "handler takes 3 arguments, but it may take at most two: the invocation context and the "
       "event"},
      {Problem([](MyEvent, const Context&) -> Result { return ""; }),
       "handler takes two arguments, but the first is (anonymous namespace)::MyEvent, not the "
       "invocation context lambda::Context"},
      {Problem([](NoFields) -> Result { return ""; }),
       "handler's event type (anonymous namespace)::NoFields does not describe its JSON fields "
       "(no DescribeFields for it)"},
      {Problem([](MyEvent) {}),
       "handler returns nothing, but it must return a result with an error "
       "(std::expected<std::string, E>)"},
      {Problem([](MyEvent) { return std::string(); }),
       "handler returns std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >, but it must return a result with an error "
       "(std::expected<std::string, E>)"},
      {Problem([](MyEvent) -> std::expected<std::string, int> { return ""; }),
       "handler's error type int has neither a message member nor a what() function"},
      {Problem([](MyEvent) -> std::expected<int, http::Error> { return 1; }),
       "handler's result type int is not text"},
      {Problem([](auto) -> Result { return ""; }),
       "handler's arguments cannot be determined: it must be a function or a callable with one "
       "non-template call operator"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problem, c.expected);
}

TEST(HandlerShape, BadShapeFailsEveryInvocationWithItsProblem) {
  // A bad shape still yields an invoker; each call, tried twice here, fails with type "Error" and
  // the shape's problem as the message.
  auto invoker = lambda::detail::MakeInvoker([](int, int, int) -> Result { return ""; });
  for (int i = 0; i < 2; ++i) {
    auto outcome = invoker(lambda::Context{}, R"({"name":"x"})");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().type, "Error");
    EXPECT_TRUE(outcome.error().message.starts_with("handler takes 3 arguments"));
  }
}

TEST(Invoker, PayloadsReachTheHandlerOrFail) {
  struct Case {
    std::string payload;
    std::string result;  // the JSON result, or empty on failure
    std::string type;    // the error type on failure
  };
  const std::vector<Case> cases = {
      {R"({"name":"x"})", R"("x")", ""},
      {"{}", R"("")", ""},
      {"null", R"("")", ""},
      {R"({"NAME":"y","other":[1,2]})", R"("y")", ""},
      {R"({"name":"<a&b>"})", R"("\u003ca\u0026b\u003e")", ""},
      {"", "", "SyntaxError"},
      {"[1]", "", "UnmarshalTypeError"},
      {R"({"name":5})", "", "UnmarshalTypeError"},
  };
  int calls = 0;
  auto invoker = lambda::detail::MakeInvoker([&](const lambda::Context&, MyEvent event) -> Result {
    ++calls;
    return event.Name;
  });
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto outcome = invoker(lambda::Context{}, c.payload);
    // expected_calls only advances on rows that succeed, so checking calls after every row proves
    // a decode failure never reaches the handler. Such failures carry no stack trace and no
    // end-process flag.
    if (c.type.empty()) {
      ++expected_calls;
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, c.result);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().type, c.type);
      EXPECT_TRUE(outcome.error().stack_trace.empty());
      EXPECT_FALSE(outcome.error().should_exit);
    }
    EXPECT_EQ(calls, expected_calls);
  }
  // The message names the struct and the field's JSON key, not the C++ member name.
  auto message = invoker(lambda::Context{}, R"({"name":5})");
  EXPECT_EQ(message.error().message,
            "cannot unmarshal number into field MyEvent.name of type string");
}

TEST(Invoker, ErrorsCarryTheirKindName) {
  struct Derived : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  struct Case {
    lambda::Outcome outcome;
    std::string message;
    std::string type;
  };
  // The type is the unqualified name of the error's dynamic type. http::Error gives "Error"
  // whether it is returned directly or through unique_ptr. A shared_ptr<std::exception> holding
  // Derived gives "Derived", so the runtime type counts, not the static one.
  const std::vector<Case> cases = {
      {lambda::detail::MakeInvoker([]() -> Result {
         return std::unexpected(http::Error{"Post \"http://x/\": refused"});
       })({}, ""),
       "Post \"http://x/\": refused", "Error"},
      {lambda::detail::MakeInvoker(
           []() -> std::expected<std::string, std::unique_ptr<http::Error>> {
             return std::unexpected(std::make_unique<http::Error>(http::Error{"boxed"}));
           })({}, ""),
       "boxed", "Error"},
      {lambda::detail::MakeInvoker(
           []() -> std::expected<std::string, std::shared_ptr<std::exception>> {
             return std::unexpected(std::make_shared<Derived>("dynamic"));
           })({}, ""),
       "dynamic", "Derived"},
      {lambda::detail::MakeInvoker([]() -> std::expected<std::string, std::out_of_range> {
         return std::unexpected(std::out_of_range("range"));
       })({}, ""),
       "range", "out_of_range"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message, c.message);
    EXPECT_EQ(c.outcome.error().type, c.type);
  }
  // A void success is written as the JSON text null.
  auto nothing =
      lambda::detail::MakeInvoker([]() -> std::expected<void, http::Error> { return {}; })({}, "");
  EXPECT_EQ(nothing.value(), "null");
}

TEST(KindNames, QualificationIsDropped) {
  // Only the outer name's qualification is dropped; template arguments keep theirs, as the Box and
  // basic_string rows show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http::Error", "Error"},
      {"Error", "Error"},
      {"(anonymous namespace)::Boom", "Boom"},
      {"a::b::Box<a::Item, c::d<e::f> >", "Box<a::Item, c::d<e::f> >"},
      {"std::__cxx11::basic_string<char>", "basic_string<char>"},
      {"int", "int"},
  };
  for (const auto& [demangled, unqualified] : cases) {
    EXPECT_EQ(lambda::UnqualifiedName(demangled), unqualified);
  }
  EXPECT_EQ(lambda::KindName(typeid(http::Error)), "Error");
  EXPECT_EQ(lambda::KindName(typeid(std::runtime_error)), "runtime_error");
}

TEST(ErrorRecord, Json) {
  EXPECT_EQ(lambda::WriteErrorRecord({"refused <here>", "Error", {}, false}),
            R"({"errorMessage":"refused \u003chere\u003e","errorType":"Error"})");
  EXPECT_EQ(lambda::WriteErrorRecord(
                {"boom", "runtime_error", {{"/src/a.cpp", 12, "f(int)"}, {"", 0, "0x10"}}, true}),
            R"x({"errorMessage":"boom","errorType":"runtime_error","stackTrace":[)x"
            R"x({"path":"/src/a.cpp","line":12,"label":"f(int)"},)x"
            R"x({"path":"","line":0,"label":"0x10"}],"shouldExit":true})x");
}

// What a signal handler writes into its fixed buffer.
std::string FixedRecordOf(const lambda::ErrorRecord& record, std::size_t capacity) {
  // The loop stops at the first frame AddFrame refuses, so every later frame is dropped as well;
  // Finish closes the record with the end-process flag.
  std::vector<char> buffer(capacity);
  lambda::FixedRecord fixed(buffer, record.message, record.type);
  for (const lambda::StackFrame& frame : record.stack_trace) {
    if (!fixed.AddFrame(frame.path, frame.line, frame.label)) break;
  }
  return std::string(fixed.Finish(record.should_exit));
}

// FixedRecord must match WriteErrorRecord byte for byte. The rows cover quotes, backslashes and
// control bytes, multibyte and malformed byte sequences, the largest int line, a negative line and
// an empty label. A 4096-byte buffer is large enough that no frame is dropped.
TEST(FixedRecord, WritesWhatWriteErrorRecordWrites) {
  const std::vector<lambda::ErrorRecord> records = {
      {"signal SIGSEGV", "SIGSEGV", {}, true},
      {"no frames, no flag", "Error", {}, false},
      {"quote \" backslash \\ tab \t newline \n return \r bell \x07 <&>",
       "t\x01",
       {{"/src/a b.cpp", 12, "ns::f(int) const"}, {"", 0, "0x10"}, {"", -3, ""}},
       true},
      {"\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \xF0\x9F\x98\x80 \xFF\xC3 \xED\xA0\x80",
       "\xE2\x82",
       {{"\xC3\xA9t\xC3\xA9.cpp", 2147483647, "g<\xFF>"}},
       false},
  };
  for (const lambda::ErrorRecord& record : records) {
    SCOPED_TRACE(record.message);
    EXPECT_EQ(FixedRecordOf(record, 4096), lambda::WriteErrorRecord(record));
  }
}

// Each frame of this record takes far more than 10 bytes. Ten spare bytes after the two-frame
// record therefore cannot hold a third frame, and ten after the bare record cannot hold even the
// first.
TEST(FixedRecord, AFrameThatDoesNotFitIsLeftOutWhole) {
  lambda::ErrorRecord record{"m", "T", {}, true};
  for (int i = 0; i < 5; ++i) record.stack_trace.push_back({"/f.cpp", i, "function"});
  lambda::ErrorRecord two = record;
  two.stack_trace.resize(2);
  const std::string expected = lambda::WriteErrorRecord(two);
  // Room for the record with two frames, not for a third.
  EXPECT_EQ(FixedRecordOf(record, expected.size() + 10), expected);
  lambda::ErrorRecord none = record;
  none.stack_trace.clear();
  const std::string bare = lambda::WriteErrorRecord(none);
  EXPECT_EQ(FixedRecordOf(record, bare.size() + 10), bare);
}

TEST(SignalDescription, Messages) {
  struct Case {
    lambda::SignalFacts facts;
    std::string message;
  };
  // Facts are signal, code, address, sender and stack-overflow flag. The address is printed for
  // SIGSEGV and SIGBUS but not for SIGFPE or SIGILL, and the overflow wording replaces the code's
  // own. A nonzero sender is appended, and an unlisted signal gives its number alone.
  const std::vector<Case> cases = {
      {{SIGSEGV, SEGV_MAPERR, 0x10, 0, false},
       "signal SIGSEGV (segmentation violation, address not mapped) at address 0x10"},
      {{SIGSEGV, SEGV_ACCERR, 0x7f00, 0, false},
       "signal SIGSEGV (segmentation violation, access not permitted) at address 0x7f00"},
      {{SIGSEGV, SEGV_MAPERR, 0x7ffd1000, 0, true},
       "signal SIGSEGV (stack overflow) at address 0x7ffd1000"},
      {{SIGBUS, BUS_ADRERR, 0xabc, 0, false},
       "signal SIGBUS (bus error, nonexistent physical address) at address 0xabc"},
      {{SIGFPE, FPE_INTDIV, 0x400000, 0, false},
       "signal SIGFPE (arithmetic exception, integer divide by zero)"},
      {{SIGILL, ILL_ILLOPC, 0x400000, 0, false},
       "signal SIGILL (illegal instruction, illegal opcode)"},
      {{SIGABRT, SI_TKILL, 0, 0, false}, "signal SIGABRT (aborted)"},
      {{SIGSEGV, SI_USER, 0, 4242, false},
       "signal SIGSEGV (segmentation violation), sent by process 4242"},
      {{SIGUSR1, SI_USER, 0, 0, false}, "signal " + std::to_string(SIGUSR1)},
  };
  for (const Case& c : cases) {
    std::array<char, 256> buffer;
    // FixedText writes into the caller's array, which is what lets a signal handler describe a
    // signal without the heap.
    lambda::FixedText text(buffer);
    lambda::DescribeSignal(c.facts, text);
    EXPECT_EQ(text.View(), c.message);
  }
}

TEST(SignalDescription, FactsFromTheKernel) {
  constexpr std::uintptr_t kStack = 0x7ffd00010000;
  // FactsOf takes the siginfo, the stack pointer at the fault and this process's own id, given
  // here as 100.
  const auto facts = [&](int signal, int code, std::uintptr_t address, pid_t sender) {
    siginfo_t info{};
    info.si_signo = signal;
    info.si_code = code;
    // A positive code marks a fault that carries an address, and a code of zero or less marks a
    // signal sent with a sender id. Each case fills only the field that fits its code.
    if (code > 0) info.si_addr = reinterpret_cast<void*>(address);
    if (code <= 0) info.si_pid = sender;
    return lambda::FactsOf(info, kStack, /*self=*/100);
  };
  // A fault at the stack pointer's page is the stack's end; one far off is not.
  EXPECT_TRUE(facts(SIGSEGV, SEGV_ACCERR, kStack - 8, 0).stack_overflow);
  EXPECT_FALSE(facts(SIGSEGV, SEGV_MAPERR, 0x10, 0).stack_overflow);
  EXPECT_FALSE(facts(SIGBUS, BUS_ADRERR, kStack - 8, 0).stack_overflow);
  EXPECT_EQ(facts(SIGSEGV, SEGV_MAPERR, 0x10, 0).address, 0x10u);
  // Sent by another process, which is named; by this one (abort), not.
  EXPECT_EQ(facts(SIGSEGV, SI_USER, 0, 4242).sender, 4242);
  // The sender equals self, so it is reported as 0, and a sent signal carries no address.
  EXPECT_EQ(facts(SIGABRT, SI_TKILL, 0, 100).sender, 0);
  EXPECT_EQ(facts(SIGABRT, SI_TKILL, 0, 100).address, 0u);
}

TEST(MakeContext, FromTheDeliveryHeader) {
  // Each delivery header fills one context field. The deadline is read as milliseconds since the
  // epoch, and the client context is parsed as JSON, so writing it again gives back the same text.
  const http::Header header = {
      {"Lambda-Runtime-Aws-Request-Id", {"8476a536-e9f4-11e8-9739-2dfe598c3fcd"}},
      {"Lambda-Runtime-Deadline-Ms", {"1542409706888"}},
      {"Lambda-Runtime-Invoked-Function-Arn", {"arn:aws:lambda:us-east-2:123456789012:function:f"}},
      {"Lambda-Runtime-Trace-Id", {"Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Sampled=1"}},
      {"Lambda-Runtime-Cognito-Identity",
       {R"({"cognitoIdentityId":"id-1","cognitoIdentityPoolId":"pool-1"})"}},
      {"Lambda-Runtime-Client-Context", {R"({"custom":{"k":"v"},"env":{},"client":{}})"}},
  };
  lambda::Context context;
  ASSERT_TRUE(lambda::MakeContext(header, context));
  EXPECT_EQ(context.request_id, "8476a536-e9f4-11e8-9739-2dfe598c3fcd");
  EXPECT_EQ(context.deadline.time_since_epoch(), std::chrono::milliseconds(1542409706888));
  EXPECT_EQ(context.invoked_function_arn, "arn:aws:lambda:us-east-2:123456789012:function:f");
  EXPECT_EQ(context.trace_id, "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Sampled=1");
  EXPECT_EQ(context.identity.identity_id, "id-1");
  EXPECT_EQ(context.identity.identity_pool_id, "pool-1");
  ASSERT_TRUE(context.client_context);
  EXPECT_EQ(json::Write(*context.client_context), R"({"custom":{"k":"v"},"env":{},"client":{}})");

  // A worker fills the same context for every invocation: nothing of the
  // last one may remain.
  ASSERT_TRUE(lambda::MakeContext({{"Lambda-Runtime-Aws-Request-Id", {"r"}}}, context));
  EXPECT_EQ(context.request_id, "r");
  EXPECT_FALSE(context.client_context);
  EXPECT_EQ(context.deadline.time_since_epoch().count(), 0);
  EXPECT_EQ(context.invoked_function_arn, "");
  EXPECT_EQ(context.trace_id, "");
  EXPECT_EQ(context.identity.identity_id, "");
  EXPECT_EQ(context.identity.identity_pool_id, "");
}

TEST(MakeContext, BadClientContextOrDeadlineFails) {
  struct Case {
    http::Header header;
    std::string type;
    std::string message;
  };
  // Each failure message quotes the offending value. The client context must parse and must be an
  // object, and the deadline must be digits that fit the context's range; the last three rows all
  // exceed that range.
  const std::vector<Case> cases = {
      {{{"Lambda-Runtime-Client-Context", {"{not json"}}},
       "SyntaxError",
       "invalid character 'n' looking for beginning of object key string"},
      {{{"Lambda-Runtime-Client-Context", {"5"}}},
       "UnmarshalTypeError",
       "cannot unmarshal number into value of type ClientContext"},
      {{{"Lambda-Runtime-Deadline-Ms", {"soon"}}},
       "Error",
       "invalid invocation deadline \"soon\": not milliseconds"},
      {{{"Lambda-Runtime-Deadline-Ms", {"9223372036854775807"}}},
       "Error",
       "invalid invocation deadline \"9223372036854775807\": out of range"},
      {{{"Lambda-Runtime-Deadline-Ms", {"-9223372036854775808"}}},
       "Error",
       "invalid invocation deadline \"-9223372036854775808\": out of range"},
      {{{"Lambda-Runtime-Deadline-Ms", {"100000000000000"}}},
       "Error",
       "invalid invocation deadline \"100000000000000\": out of range"},
  };
  for (const Case& c : cases) {
    // A fresh scratch context per row keeps one row's failure from depending on what an earlier
    // row left behind.
    lambda::Context scratch;
    auto context = lambda::MakeContext(c.header, scratch);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().type, c.type);
    EXPECT_EQ(context.error().message, c.message);
  }
}

// noinline and the fence after the recursive call keep every level a frame of its own, since the
// call is not the last thing the function does. 51 levels exceed kMaxCrashFrames.
[[gnu::noinline]] void ThrowOutOfRange(int depth) {
  if (depth > 0) {
    ThrowOutOfRange(depth - 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return;
  }
  throw std::out_of_range("index 7 past the end");
}

TEST(Invoke, CrashesBecomeRecordsWithTheThrowSite) {
  lambda::Invoker invoker = [](const lambda::Context&, std::string_view) -> lambda::Outcome {
    ThrowOutOfRange(50);
    return "unreachable";
  };
  lambda::Context context;
  // Invoke catches the escaping exception and reports it with its kind name, its what() text and
  // the end-process flag. It also sets _X_AMZN_TRACE_ID from the trace-id header before the
  // handler runs.
  auto outcome =
      lambda::Invoke(invoker, {{"Lambda-Runtime-Trace-Id", {"Root=crash"}}}, "{}", context);
  ASSERT_FALSE(outcome);
  const lambda::ErrorRecord& record = outcome.error();
  EXPECT_EQ(record.type, "out_of_range");
  EXPECT_EQ(record.message, "index 7 past the end");
  EXPECT_TRUE(record.should_exit);
  // More than 32 frames lie between the throw and the handler, so the trace must be exactly full;
  // the innermost frame is the throw inside ThrowOutOfRange in this file.
  ASSERT_EQ(record.stack_trace.size(), lambda::kMaxCrashFrames);
  EXPECT_NE(record.stack_trace[0].label.find("ThrowOutOfRange"), std::string::npos)
      << record.stack_trace[0].label;
  EXPECT_TRUE(record.stack_trace[0].path.ends_with("lambda_handler_test.cpp"))
      << record.stack_trace[0].path;
  EXPECT_GT(record.stack_trace[0].line, 0);
  EXPECT_EQ(env::Get("_X_AMZN_TRACE_ID"), "Root=crash");
}

TEST(Invoke, NonStandardCrashes) {
  struct Case {
    std::function<void()> thrower;
    std::string type;
    std::string message;
  };
  struct Custom {};
  // The type is the unqualified name of the thrown type. C strings and std::string give their own
  // text as the message, and any other type gives a sentence naming its fully qualified type.
  // Frames are present because each throw passes through the wrapper.
  const std::vector<Case> cases = {
      {[] { throw 7; }, "int", "non-standard exception of type int"},
      {[] { throw "plain text"; }, "char const*", "plain text"},
      {[] { throw std::string("a string"); },
       "basic_string<char, std::char_traits<char>, std::allocator<char> >", "a string"},
      {[] { throw Custom{}; }, "Custom",
       "non-standard exception of type (anonymous "
       "namespace)::Invoke_NonStandardCrashes_Test::TestBody()::Custom"},
  };
  for (const Case& c : cases) {
    lambda::Invoker invoker = [&](const lambda::Context&, std::string_view) -> lambda::Outcome {
      c.thrower();
      return "unreachable";
    };
    lambda::Context context;
    auto outcome = lambda::Invoke(invoker, {}, "{}", context);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().type, c.type);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_TRUE(outcome.error().should_exit);
    EXPECT_FALSE(outcome.error().stack_trace.empty());
  }
}

TEST(Invoke, FramesOfAnotherThrowAreNotReported) {
  // The buffer holds the frames of this thread's last throw; an exception
  // object that throw did not create gets none rather than someone else's.
  std::exception_ptr earlier;
  try {
    throw std::logic_error("thrown before the invocation");
  } catch (...) {
    earlier = std::current_exception();
  }
  lambda::Invoker invoker = [&](const lambda::Context&, std::string_view) -> lambda::Outcome {
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::exception&) {
    }
    // rethrow_exception does not pass through the throw wrapper, so the buffer still holds the
    // "handled inside" throw. That throw's object differs from the rethrown one, so the record
    // gets no frames.
    std::rethrow_exception(earlier);
  };
  lambda::Context context;
  auto outcome = lambda::Invoke(invoker, {}, "{}", context);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().type, "logic_error");
  EXPECT_TRUE(outcome.error().stack_trace.empty());
}

}  // namespace
