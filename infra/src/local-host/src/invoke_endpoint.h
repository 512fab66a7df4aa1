// The invocation endpoint of serve mode, answering as Lambda's Invoke does:
//   POST /2015-03-31/functions/NAME/invocations (any NAME reaches the one function)
//   X-Amz-Invocation-Type: RequestResponse (the default): 200 with the result,
//     or with the error record and X-Amz-Function-Error: Unhandled; with
//     X-Amz-Log-Type: Tail, X-Amz-Log-Result carries the invocation's log
//     tail (its last 4 KB, base64);
//     Event: 202 at once, the invocation queued and run in its turn (as many
//     at once as the host runs);
//     DryRun: 204, nothing runs.
// Every answer carries X-Amzn-RequestId, the invocation's own request id when
// one runs. Faults of the request are answered as Lambda does: JSON
// {"Type":"User","message":...} with X-Amzn-ErrorType; a payload over
// kMaxInvokePayloadBytes gets 413 before any of it is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "event_queue.h"
#include "http_server.h"
#include "runtime_host.h"

namespace localhost {

inline constexpr std::size_t kMaxInvokePayloadBytes = 6'291'456;
inline constexpr std::size_t kMaxWaitingEvents = 64;

class InvokeEndpoint {
 public:
  using Say = std::function<void(const std::string&)>;

  InvokeEndpoint(RuntimeHost& host, Say say);
  // Serves one connection's requests until the peer closes or stop is raised.
  void Serve(HttpConnection connection, const std::atomic<bool>& stop);
  // Waits for the running event invocation and drops the waiting ones (and says so).
  void Stop();

 private:
  bool Answer(HttpConnection& connection, const HttpRequest& request);
  void RunEvent(const InvocationRequest& request);

  RuntimeHost& host_;
  Say say_;
  EventQueue events_;
};

}  // namespace localhost
