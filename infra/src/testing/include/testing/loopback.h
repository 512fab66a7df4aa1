// Loopback sockets for the test servers, and a port nothing listens on.
#pragma once

#include "http/socket.h"

namespace lumotest {

struct LoopbackListener {
  http::Socket socket;  // closed with the listener
  int port = 0;
  int fd() const { return socket.fd(); }
};

// A TCP socket listening on 127.0.0.1 (or ::1) at a port the kernel chose.
// A failure is a test failure and gives no socket and port 0.
LoopbackListener ListenOnLoopback(bool ipv6 = false);

// A loopback port nothing listens on: listened on, then closed.
int ClosedPort();

}  // namespace lumotest
