// One HTTP/1.1 exchange on a connection: the request written in one piece, the
// answer head read (interim answers skipped), and the answer's body stream,
// which owns the connection and hands it back to the pool when released
// (drained when its rest is short and already on its way, closed otherwise).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "http/connection.h"
#include "http/http1.h"
#include "http/message.h"
#include "http/pool.h"

namespace http {

struct Http1Exchange {
  std::shared_ptr<ConnectionPool> pool;  // null: the connection is closed after the answer
  std::string pool_key;
  RequestHeadOptions head_options;
};

struct Http1Failure {
  Error error;
  // A reused connection failed before any byte of the answer arrived: the
  // peer closed it while idle, so the request may go out again on a new one.
  bool retry_on_new_connection = false;
};

std::expected<Answer, Http1Failure> ExchangeHttp1(ConnectionPtr connection, bool reused,
                                                  const std::shared_ptr<const Request>& request,
                                                  const Http1Exchange& exchange);

// Bytes of an unread body drained on release so its connection can be reused.
inline constexpr std::int64_t kDrainLimit = 2048;

}  // namespace http
