/*
 * Turns one delivery into an Outcome. MakeContext refills the worker's reused Context from the
 * runtime header fields. Invoke sets the trace variable and calls the type-erased handler.
 * CrashRecord converts any exception caught there into a record carrying the end-process flag and
 * the throw-site frames. Bad header values come back as ErrorRecords rather than exceptions.
 */
#include "invocation.h"

#include <cxxabi.h>

#include <charconv>
#include <exception>

#include "env/environment.h"
#include "throw_site.h"

namespace lambda {
namespace {

// A missing field or one that is not a JSON string gives an empty text.
std::string Text(const json::Value* value) {
  const std::string* text = value ? value->AsString() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

std::expected<void, ErrorRecord> MakeContext(const http::Header& header, Context& context) {
  // Reset runs first so nothing from the previous invocation survives a field missing from this
  // one.
  context.Reset();
  context.request_id.append(http::HeaderValue(header, "Lambda-Runtime-Aws-Request-Id"));

  if (std::string_view deadline = http::HeaderValue(header, "Lambda-Runtime-Deadline-Ms");
      !deadline.empty()) {
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(deadline.data(), deadline.data() + deadline.size(), ms);
    // The whole header must parse as a decimal integer: "12ab" fails because end stops before the
    // end of the text.
    if (ec != std::errc() || end != deadline.data() + deadline.size()) {
      return std::unexpected(ErrorRecord{
          "invalid invocation deadline \"" + std::string(deadline) + "\": not milliseconds",
          "Error"});
    }
    // The clock counts finer than milliseconds: a value past its range would
    // overflow on the way in.
    using Clock = std::chrono::system_clock;
    constexpr auto kLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
    // The bound is the clock's largest span in whole milliseconds, checked on both sides, so the
    // conversion below cannot overflow.
    if (ms > kLimit.count() || ms < -kLimit.count()) {
      return std::unexpected(ErrorRecord{
          "invalid invocation deadline \"" + std::string(deadline) + "\": out of range", "Error"});
    }
    // The header's milliseconds count from the system clock's epoch.
    context.deadline = Clock::time_point(std::chrono::milliseconds(ms));
  }
  context.invoked_function_arn.append(
      http::HeaderValue(header, "Lambda-Runtime-Invoked-Function-Arn"));

  // The identity is informative only; one the host garbled is left empty.
  if (std::string_view identity = http::HeaderValue(header, "Lambda-Runtime-Cognito-Identity");
      !identity.empty()) {
    // A parse failure here is ignored and the identity fields stay as Reset left them.
    if (auto value = json::Parse(identity)) {
      context.identity.identity_id = Text(value->Find("cognitoIdentityId"));
      context.identity.identity_pool_id = Text(value->Find("cognitoIdentityPoolId"));
    }
  }

  if (std::string_view client = http::HeaderValue(header, "Lambda-Runtime-Client-Context");
      !client.empty()) {
    auto value = json::Parse(client);
    // Unlike the identity, a client context that does not parse fails the invocation with the
    // parser's message and kind.
    if (!value) return std::unexpected(ErrorRecord{value.error().message, value.error().kind});
    if (value->AsObject()) {
      context.client_context = std::move(*value);
    } else if (!value->IsNull()) {
      return std::unexpected(ErrorRecord{"cannot unmarshal " + std::string(json::KindName(*value)) +
                                             " into value of type ClientContext",
                                         "UnmarshalTypeError"});
    }
  }
  context.trace_id.append(http::HeaderValue(header, "Lambda-Runtime-Trace-Id"));
  return {};
}

ErrorRecord CrashRecord() {
  ErrorRecord record;
  record.should_exit = true;
  const void* thrown = nullptr;
  try {
    // Rethrowing the current exception lets the catch clauses sort it by type; outside a catch
    // block there is nothing to rethrow.
    throw;
  } catch (const std::exception& e) {
    record.message = e.what();
    record.type = KindName(typeid(e));
    // The cast to const void* yields the address of the most-derived thrown object, which is what
    // ThrowSiteFrames receives.
    thrown = dynamic_cast<const void*>(&e);
  } catch (const char* text) {
    record.message = text ? text : "";
    // A thrown const char* leaves thrown null.
    record.type = KindName(typeid(const char*));
  } catch (const std::string& text) {
    record.message = text;
    record.type = KindName(typeid(std::string));
    thrown = &text;
  } catch (...) {
    // An exception of unknown type still reports its type name through the C++ ABI query, or
    // "unknown" when none is available.
    const std::type_info* type = abi::__cxa_current_exception_type();
    record.type = type ? KindName(*type) : "unknown";
    record.message = "non-standard exception of type " + (type ? DemangledName(*type) : "unknown");
  }
  record.stack_trace = ThrowSiteFrames(thrown);
  return record;
}

Outcome Invoke(Invoker& invoker, const http::Header& header, std::string_view payload,
               Context& context) {
  // Clearing runs before anything in this invocation can throw.
  ClearThrowSite();
  try {
    if (auto made = MakeContext(header, context); !made) {
      return std::unexpected(std::move(made.error()));
    }
    // Set before the handler runs, so the handler sees this invocation's trace id.
    env::Set("_X_AMZN_TRACE_ID", context.trace_id);
    return invoker(context, payload);
  } catch (...) {
    return std::unexpected(CrashRecord());
  }
}

}  // namespace lambda
