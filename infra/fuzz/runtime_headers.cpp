// The invocation context from the Runtime API's header fields: the input's
// lines are the deadline, the client context, the identity, the request id,
// the trace id and the function ARN. A deadline is optional; when present it
// is a decimal count of milliseconds (a minus sign allowed) within the
// clock's range, and the context's deadline is that many milliseconds after
// the epoch; anything else fails the invocation. A client context is a JSON
// object (kept as read) or null, anything else fails the invocation; a
// garbled identity is left empty; the other fields are taken as they are. A
// failure's record writes out as JSON that reads back to its message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "invocation.h"
#include "json/json.h"

namespace {

// The milliseconds a deadline field stands for, or nullopt when it is no
// decimal within the clock's range.
std::optional<std::int64_t> DeadlineMs(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  using Clock = std::chrono::system_clock;
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (limit - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string IdentityText(std::string_view field, std::string_view key) {
  const auto identity = json::Parse(field);
  const json::Value* value = identity ? identity->Find(key) : nullptr;
  const std::string* text = value ? value->AsString() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::Split(fuzz::Bytes(data, size), '\n');
  const std::string shown = fuzz::Show(fuzz::Bytes(data, size));
  constexpr std::string_view kNames[] = {
      "Lambda-Runtime-Deadline-Ms",      "Lambda-Runtime-Client-Context",
      "Lambda-Runtime-Cognito-Identity", "Lambda-Runtime-Aws-Request-Id",
      "Lambda-Runtime-Trace-Id",         "Lambda-Runtime-Invoked-Function-Arn"};
  http::Header header;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    header.Add(kNames[i], fuzz::Part(lines, i));
  }
  lambda::Context made;
  const auto context = lambda::MakeContext(header, made);

  const std::string_view deadline = fuzz::Part(lines, 0);
  const std::string_view client = fuzz::Part(lines, 1);
  const std::optional<std::int64_t> ms = DeadlineMs(deadline);
  std::optional<std::string> failure;  // the kind the invocation must fail with
  std::optional<json::Value> client_value;
  if (!deadline.empty() && !ms) {
    failure = "Error";
  } else if (!client.empty()) {
    auto read = json::Parse(client);
    if (!read) {
      failure = read.error().kind;
    } else if (read->AsObject()) {
      client_value = std::move(*read);
    } else if (!read->IsNull()) {
      failure = "UnmarshalTypeError";
    }
  }

  if (!context) {
    const lambda::ErrorRecord& record = context.error();
    if (!failure || record.type != *failure || record.message.empty()) {
      fuzz::Fail("the invocation fails exactly for a bad deadline or client context",
                 shown + "\n" + record.type + ": " + record.message);
    }
    const auto written = json::Parse(lambda::WriteErrorRecord(record));
    const json::Value* message = written ? written->Find("errorMessage") : nullptr;
    if (!message || !message->AsString() ||
        *message->AsString() != fuzz::WithReplacements(record.message)) {
      fuzz::Fail("a failure's record reads back to its message", shown);
    }
    return 0;
  }
  if (failure) fuzz::Fail("a bad deadline or client context fails the invocation", shown);

  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(made.deadline.time_since_epoch());
  if (since_epoch.count() != (deadline.empty() ? 0 : *ms)) {
    fuzz::Fail("the deadline is the field's milliseconds after the epoch", shown);
  }
  if (made.client_context.has_value() != client_value.has_value() ||
      (client_value && !(*made.client_context == *client_value))) {
    fuzz::Fail("a client context object is kept as read", shown);
  }
  const std::string_view identity = fuzz::Part(lines, 2);
  if (made.identity.identity_id != IdentityText(identity, "cognitoIdentityId") ||
      made.identity.identity_pool_id != IdentityText(identity, "cognitoIdentityPoolId")) {
    fuzz::Fail("the identity is read from its JSON, empty when garbled", shown);
  }
  if (made.request_id != fuzz::Part(lines, 3) || made.trace_id != fuzz::Part(lines, 4) ||
      made.invoked_function_arn != fuzz::Part(lines, 5)) {
    fuzz::Fail("the other fields are taken as they are", shown);
  }
  return 0;
}
