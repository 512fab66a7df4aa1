// TCP dialing: names resolved with c-ares, then a bounded connect.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "http/connection.h"
#include "http/error.h"

namespace http {

// Opens a TCP connection to host (a name, an IPv4 literal or an IPv6 literal
// without brackets) and port. Name resolution and the connect attempts to every
// resolved address share one time limit. Keep-alive probes are switched on.
// Causes read like "dial tcp 127.0.0.1:1: connect: connection refused".
std::expected<ConnectionPtr, Error> DialTcp(std::string_view host, std::string_view port,
                                            std::chrono::milliseconds limit);

}  // namespace http
