/*
 * Starts a loopback HTTP listener on a port the system picks, with an acceptor thread that gives
 * each accepted connection its own thread through connections_. Each request on a connection gets
 * 200 with kDemoAnswerBody until the client asks to close, a read fails or the endpoint stops. The
 * destructor sets stopping_, which both loops check, and joins the acceptor before the connection
 * threads.
 */
#include "demo_endpoint.h"

namespace localhost {

std::expected<std::unique_ptr<DemoEndpoint>, std::string> DemoEndpoint::Start() {
  auto listener = Listener::Open(0);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<DemoEndpoint> endpoint(new DemoEndpoint(std::move(*listener)));
  endpoint->acceptor_ = std::thread(&DemoEndpoint::Accept, endpoint.get());
  return endpoint;
}

DemoEndpoint::~DemoEndpoint() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  connections_.JoinAll();
}

std::string DemoEndpoint::Url() const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/access";
}

void DemoEndpoint::Accept() {
  while (!stopping_.load()) {
    // Accept waits at most 100 ms per turn, so a set stopping_ is seen within about that long.
    auto fd = listener_.Accept(std::chrono::milliseconds(100));
    if (!fd) continue;
    auto connection = std::make_shared<HttpConnection>(std::move(*fd));
    connections_.Start([this, connection] { Serve(std::move(*connection)); });
  }
}

void DemoEndpoint::Serve(HttpConnection connection) {
  for (;;) {
    auto request = connection.ReadRequest(stopping_, std::chrono::milliseconds(10'000));
    if (!request) {
      // A failed read with a nonzero status is answered with that status and a close; status 0
      // ends the connection silently.
      if (request.error().status != 0) {
        connection.WriteAnswer(request.error().status, {}, "", true);
      }
      return;
    }
    if (!*request) return;
    const bool close = (*request)->head.close;
    if (!connection.WriteAnswer(200, {{"Content-Type", "application/json"}}, kDemoAnswerBody,
                                close) ||
        close) {
      return;
    }
  }
}

}  // namespace localhost
