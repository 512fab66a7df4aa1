// The invocation context handed to a handler: what the host said about this
// invocation in the answer that delivered it. Each worker keeps one Context
// and refills it for every invocation (so its strings keep their room): a
// handler copies what it needs to keep past its invocation.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "json/json.h"

namespace lambda {

struct CognitoIdentity {
  std::string identity_id;
  std::string identity_pool_id;
};

struct Context {
  std::string request_id;
  std::chrono::system_clock::time_point deadline;
  std::string invoked_function_arn;
  CognitoIdentity identity;                   // empty unless the host sent one
  std::optional<json::Value> client_context;  // a JSON object, when the host sent one
  std::string trace_id;                       // also set as _X_AMZN_TRACE_ID for the invocation

  // Empties every field, keeping the room the strings have; a field added
  // above is emptied here too.
  void Reset() {
    request_id.clear();
    deadline = {};
    invoked_function_arn.clear();
    identity.identity_id.clear();
    identity.identity_pool_id.clear();
    client_context.reset();
    trace_id.clear();
  }
};

}  // namespace lambda
