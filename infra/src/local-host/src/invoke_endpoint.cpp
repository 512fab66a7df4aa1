/*
 * Turns each HTTP request on a connection into one invocation of the hosted function, answered in
 * the shape of Lambda's Invoke API. Serve reads requests in a loop and passes each to Answer.
 * Answer checks the path, method, client context, invocation type and log type, in that order,
 * before anything runs. Request faults go out through WriteFault as a JSON body with
 * X-Amzn-ErrorType. Event invocations are pushed onto events_, whose workers call RunEvent, so the
 * HTTP thread can answer 202 at once.
 */
#include "invoke_endpoint.h"

#include <chrono>

#include "json/json.h"

namespace localhost {
namespace {

constexpr std::string_view kInvokePathPrefix = "/2015-03-31/functions/";
constexpr std::string_view kInvokePathSuffix = "/invocations";
constexpr std::chrono::seconds kRequestLimit{30};
constexpr std::chrono::seconds kDrainLimit{2};

// The size check needs a name of at least one character: "/2015-03-31/functions/invocations"
// matches both ends through the shared slash but is 33 characters, under the 22 + 12 = 34 it
// needs, so it is refused.
bool IsInvokePath(const std::string& target) {
  return target.starts_with(kInvokePathPrefix) && target.ends_with(kInvokePathSuffix) &&
         target.size() > kInvokePathPrefix.size() + kInvokePathSuffix.size();
}

// A fault of the request, in the form Lambda's API answers it.
bool WriteFault(HttpConnection& connection, int status, std::string_view type,
                std::string_view message, const std::string& request_id, bool close) {
  // Only the message varies, so it alone goes through json::AppendString. The WriteAnswer result
  // is returned so a caller can stop on a failed write.
  std::string body = "{\"Type\":\"User\",\"message\":";
  json::AppendString(body, message);
  body += "}";
  return connection.WriteAnswer(status,
                                {{"Content-Type", "application/json"},
                                 {"X-Amzn-RequestId", request_id},
                                 {"X-Amzn-ErrorType", std::string(type)}},
                                body, close);
}

// Only 413 and 408 get a type of their own; any other read-failure status falls to
// InvalidRequestContentException.
std::string_view FaultType(int status) {
  switch (status) {
    case 413:
      return "RequestTooLargeException";
    case 408:
      return "RequestTimeoutException";
    default:
      return "InvalidRequestContentException";
  }
}

}  // namespace

// events_ is given RunEvent as the work for each queued request, with kMaxWaitingEvents and the
// host's concurrency setting.
InvokeEndpoint::InvokeEndpoint(RuntimeHost& host, Say say)
    : host_(host),
      say_(std::move(say)),
      events_([this](const InvocationRequest& request) { RunEvent(request); }, kMaxWaitingEvents,
              host.settings().concurrency) {}

void InvokeEndpoint::Stop() {
  // A zero count says nothing; 1 gives "1 waiting event invocation was dropped", 3 gives "3
  // waiting event invocations were dropped".
  if (const std::size_t dropped = events_.Stop()) {
    say_(std::to_string(dropped) + " waiting event invocation" +
         (dropped == 1 ? " was" : "s were") + " dropped");
  }
}

// Runs on the queue's side, not the HTTP thread; a kResult payload is dropped.
void InvokeEndpoint::RunEvent(const InvocationRequest& request) {
  const Outcome outcome = host_.Invoke(request);
  // Nobody waits for an event's outcome, so a failure is told here.
  if (outcome.kind == Outcome::Kind::kErrorRecord) {
    say_(outcome.request_id + ": the event invocation failed: " + outcome.payload);
  } else if (outcome.kind == Outcome::Kind::kNoAnswer) {
    say_(outcome.request_id + ": " + outcome.why);
  }
}

void InvokeEndpoint::Serve(HttpConnection connection, const std::atomic<bool>& stop) {
  for (;;) {
    auto request = connection.ReadRequest(stop, kRequestLimit, kMaxInvokePayloadBytes);
    if (!request) {
      const ReadFailure& failure = request.error();
      // A failure with status 0 ends the connection with no answer. Any other status is answered
      // once with close set, then the input is drained for up to kDrainLimit.
      if (failure.status != 0) {
        const std::string message = failure.status == 413
                                        ? "Request must be smaller than " +
                                              std::to_string(kMaxInvokePayloadBytes) +
                                              " bytes for the InvokeFunction operation"
                                        : failure.cause;
        // No invocation exists yet, so the fault gets a fresh request id.
        WriteFault(connection, failure.status, FaultType(failure.status), message, NewRequestId(),
                   true);
        connection.DrainAndClose(kDrainLimit);
      }
      return;
    }
    // An empty request ends serving without an answer.
    if (!*request) return;
    const bool written = Answer(connection, **request);
    // stop is checked only after an answer, so a request already read still gets its answer.
    if (!written || (*request)->head.close || stop.load()) return;
  }
}

bool InvokeEndpoint::Answer(HttpConnection& connection, const HttpRequest& r) {
  const bool close = r.head.close;
  const std::string id = NewRequestId();
  // The path is checked first, so a wrong path gets 404 whatever its method. A wrong method on the
  // right path gets a bare 405 with Allow, not a JSON fault.
  if (!IsInvokePath(r.head.target)) {
    return WriteFault(connection, 404, "ResourceNotFoundException",
                      "invocations go to POST /2015-03-31/functions/function/invocations", id,
                      close);
  }
  if (r.head.method != "POST") {
    return connection.WriteAnswer(405, {{"Allow", "POST"}, {"X-Amzn-RequestId", id}}, "", close);
  }
  InvocationRequest invocation{r.body, std::nullopt, std::nullopt, id};
  if (const auto context = r.head.Field("X-Amz-Client-Context")) {
    // A failed base64 decode is turned into a parse error, so bad base64 and non-object JSON both
    // get the same 400.
    invocation.client_context = DecodeBase64(*context);
    const auto parsed = invocation.client_context ? json::Parse(*invocation.client_context)
                                                  : std::unexpected(json::Error{});
    if (!parsed || !parsed->AsObject()) {
      return WriteFault(connection, 400, "InvalidRequestContentException",
                        "Client context must be a valid Base64-encoded JSON object.", id, close);
    }
  }
  // A missing header means RequestResponse; values are compared exactly, so "event" is refused.
  const std::string type = r.head.Field("X-Amz-Invocation-Type").value_or("RequestResponse");
  // DryRun returns before the log type is looked at and before anything runs.
  if (type == "DryRun") {
    return connection.WriteAnswer(204, {{"X-Amzn-RequestId", id}}, "", close);
  }
  if (type == "Event") {
    // Push fails when the queue is full, which gives 429.
    if (!events_.Push(std::move(invocation))) {
      return WriteFault(
          connection, 429, "TooManyRequestsException",
          "Rate Exceeded: " + std::to_string(kMaxWaitingEvents) + " event invocations are waiting",
          id, close);
    }
    return connection.WriteAnswer(202, {{"X-Amzn-RequestId", id}}, "", close);
  }
  if (type != "RequestResponse") {
    return WriteFault(connection, 400, "InvalidParameterValueException",
                      "X-Amz-Invocation-Type must be RequestResponse, Event or DryRun", id, close);
  }
  const std::string log_type = r.head.Field("X-Amz-Log-Type").value_or("None");
  if (log_type != "None" && log_type != "Tail") {
    return WriteFault(connection, 400, "InvalidParameterValueException",
                      "X-Amz-Log-Type must be None or Tail", id, close);
  }
  const Outcome outcome = host_.Invoke(invocation);
  Fields fields = {{"Content-Type", "application/json"},
                   {"X-Amzn-RequestId", id},
                   {"X-Amz-Executed-Version", "$LATEST"}};
  // The log tail is sent only for Tail. Both kErrorRecord and kNoAnswer are marked Unhandled, yet
  // the status stays 200.
  if (log_type == "Tail") fields.emplace_back("X-Amz-Log-Result", EncodeBase64(outcome.log_tail));
  if (outcome.kind != Outcome::Kind::kResult)
    fields.emplace_back("X-Amz-Function-Error", "Unhandled");
  // The reason for a missing answer is told on the host's side; the caller gets only the payload.
  if (outcome.kind == Outcome::Kind::kNoAnswer) say_(id + ": " + outcome.why);
  return connection.WriteAnswer(200, fields, outcome.payload, close);
}

}  // namespace localhost
