// The type-erased handler the runtime serves invocations with: the context
// and the raw event payload in, the result's JSON or an error record out.
// Start makes one from a typed handler (see lambda/detail/handler_shape.h).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "lambda/context.h"
#include "lambda/error_record.h"

namespace lambda {

// The invocation's result as JSON, or the record the host gets instead.
using Outcome = std::expected<std::string, ErrorRecord>;

// The type-erased form of a handler: context and raw event payload in.
using Invoker = std::function<Outcome(const Context&, std::string_view payload)>;

}  // namespace lambda
