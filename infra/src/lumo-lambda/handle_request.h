// The function's business logic: post the API key from RBAC_API_KEY to the
// endpoint in RBAC_URL (both read afresh at every call) and return the
// answer's text form, whatever its status, or the client's error unchanged
// when no answer came.
#pragma once

#include <expected>
#include <string>

#include "http/error.h"
#include "my_event.h"

namespace lambda {
struct Context;
}

std::expected<std::string, http::Error> HandleRequest(const lambda::Context& context,
                                                      const MyEvent& event);
