// The runtime client: Start(handler) attaches to the host's runtime interface
// (AWS_LAMBDA_RUNTIME_API) and serves invocations until the host ends the
// process; it never returns. When the host cannot be reached, at start or
// later, the cause goes to standard error and the process exits with status 1.
//
// A handler takes at most two arguments, the first a Context when there are
// two, the event otherwise; the event type describes its JSON fields by a
// free function found by argument lookup:
//   std::array<json::TextField, 1> DescribeFields(MyEvent& e) { return {{{"name", &e.Name}}}; }
// It returns std::expected<T, E> with T text (or void) and E having a
// `message` member, a message() or what() function, or pointing to such a
// value. A handler of another shape still starts; every invocation then
// fails with a message that says what is wrong with it.
//
// Per invocation: the event is decoded into a fresh value, the text result is
// sent as a JSON string, an error as a record typed with E's unqualified name,
// and any exception escaping the handler as a record with the frames of its
// throw site and the end-process flag. A fatal signal on an invocation's
// thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, a stack overflow) posts a
// record of the same form, named after the signal, with the crashing
// thread's frames; then the process ends by that signal. Before the first
// invocation such a signal is reported as the init error.
// AWS_LAMBDA_MAX_CONCURRENCY above 1 runs that many polling workers, each
// with its own connection.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "lambda/context.h"
#include "lambda/detail/handler_shape.h"
#include "lambda/error_record.h"
#include "lambda/invoker.h"

namespace lambda {

// Serves invocations with invoker; each worker uses its own copy of it.
[[noreturn]] void StartInvoker(Invoker invoker);

// Reports a failure before the first invocation to the host.
std::expected<void, std::string> ReportInitError(const ErrorRecord& record);

// Checks handler's shape, then serves invocations with it; never returns.
template <class H>
[[noreturn]] void Start(H handler) {
  StartInvoker(detail::MakeInvoker(std::move(handler)));
}

}  // namespace lambda
