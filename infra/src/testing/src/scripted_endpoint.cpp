/*
 * A scripted HTTP/1 server on loopback. An acceptor thread starts a worker thread per connection.
 * Each worker splits requests from its buffer with TakeRequest, asks the script for a reply,
 * records the request and sends the reply bytes, then may drip more bytes slowly, reset or close.
 * DropConnections bumps a generation counter that each worker compares with the value it started
 * with.
 */
#include "testing/scripted_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ascii/ascii.h"

namespace lumotest {
namespace {

constexpr int kPollMs = 20;
// Time a connection may sit without a complete request before its worker closes it.
constexpr auto kIdleLimit = std::chrono::seconds(30);

}  // namespace

ScriptedEndpoint::ScriptedEndpoint(Script script, bool ipv6)
    : script_(std::move(script)), ipv6_(ipv6) {
  listener_ = ListenOnLoopback(ipv6);
  acceptor_ = std::thread([this] { Serve(); });
}

// The acceptor is joined first so workers_ no longer grows while it is walked.
ScriptedEndpoint::~ScriptedEndpoint() {
  stopping_ = true;
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
}

std::string ScriptedEndpoint::Url(const std::string& path) const {
  return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") +
         std::to_string(listener_.port) + path;
}

// Waits at most 100 × 5 ms = 500 ms. A connection accepted after the bump starts with the new
// generation, stays open and keeps open_ above zero.
void ScriptedEndpoint::DropConnections() {
  ++drop_generation_;
  // Wait until the connection threads have noticed, so the drop has happened on return.
  for (int i = 0; i < 100 && open_.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ScriptedEndpoint::Serve() {
  while (!stopping_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connection numbers start at 1, in order of acceptance.
    const int number = ++accepted_;
    ++open_;
    workers_.emplace_back([this, fd, number] { ServeConnection(fd, number); });
  }
}

// Buffered requests are answered before more is read, so pipelined requests get replies in order.
void ScriptedEndpoint::ServeConnection(int fd, int number) {
  const int generation = drop_generation_.load();
  std::string buffer;
  auto idle_since = std::chrono::steady_clock::now();
  bool open = true;
  while (open && !stopping_ && drop_generation_.load() == generation) {
    if (std::optional<SplitRequest> taken = TakeRequest(buffer)) {
      ReceivedRequest request{std::move(taken->head), std::move(taken->body), number};
      Reply reply = script_(request);
      // Recorded only after the script returns, then the reply is sent.
      requests_.Add(request);
      std::string_view out = reply.bytes;
      while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        // A failed send drops the rest of the reply; the next recv then finds the closed
        // connection.
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      if (!reply.drip.empty() && !Drip(fd, reply, buffer)) break;
      if (reply.reset_after) {
        // A zero linger makes the close below send a TCP reset.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      if (reply.close_after) break;
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) {
      if (std::chrono::steady_clock::now() - idle_since > kIdleLimit) break;
      continue;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      open = false;
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  --open_;
}

// Sends the drip a byte at a time, keeping what the client sends meanwhile;
// false when the client closed, the send failed, or the drip ran out of time.
bool ScriptedEndpoint::Drip(int fd, const Reply& reply, std::string& buffer) {
  using Clock = std::chrono::steady_clock;
  // give_up covers the whole drip, while each byte waits drip_every and collects client input
  // meanwhile. Example: drip "ab" every 100 ms with a 150 ms limit sends a, then fails at 150 ms
  // while waiting for b. With a zero drip_every, every byte goes at once.
  const auto give_up = Clock::now() + reply.drip_limit;
  for (const char byte : reply.drip) {
    const auto due = Clock::now() + reply.drip_every;
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
      if (stopping_ || now >= give_up) return false;
      // ceil turns a sub-millisecond remainder into a 1 ms wait instead of a busy poll with zero
      // timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(due, give_up) - now);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
  }
  return true;
}

// Content-Length, when asked for, follows the given headers and counts body.size() bytes.
std::string Answer(const std::string& status_line,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body, bool with_length) {
  std::string out = status_line + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

}  // namespace lumotest
