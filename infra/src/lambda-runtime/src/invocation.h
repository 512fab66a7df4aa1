// One invocation between its delivery and its answer: the context made from
// the delivery's header fields, and the handler run with every escaping
// exception turned into a crash record.
#pragma once

#include <expected>
#include <string_view>

#include "http/header.h"
#include "lambda/runtime.h"

namespace lambda {

// The context of an invocation; a client context that does not decode as a
// JSON object (or null) or a malformed deadline is the invocation's failure.
std::expected<Context, ErrorRecord> MakeContext(const http::Header& header);

// Builds the context, sets _X_AMZN_TRACE_ID and runs invoker; never throws.
Outcome Invoke(Invoker& invoker, const http::Header& header, std::string_view payload);

// The record of the exception being handled; call only inside a catch block.
ErrorRecord CrashRecord();

}  // namespace lambda
