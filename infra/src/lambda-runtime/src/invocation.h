// One invocation between its delivery and its answer: the context made from
// the delivery's header fields, and the handler run with every escaping
// exception turned into a crash record.
#pragma once

#include <expected>
#include <string_view>

#include "http/header.h"
#include "lambda/runtime.h"

namespace lambda {

// Fills context with the invocation's, reusing the room its strings have
// from the last one; a client context that does not decode as a JSON object
// (or null) or a malformed deadline is the invocation's failure.
std::expected<void, ErrorRecord> MakeContext(const http::Header& header, Context& context);

// Builds the context (in context, a worker's own), sets _X_AMZN_TRACE_ID and
// runs invoker; never throws.
Outcome Invoke(Invoker& invoker, const http::Header& header, std::string_view payload,
               Context& context);

// The record of the exception being handled; call only inside a catch block.
ErrorRecord CrashRecord();

}  // namespace lambda
