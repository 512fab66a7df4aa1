// Connections kept for reuse, keyed by scheme, host, port and proxy. Idle
// HTTP/1.1 connections are bounded per key and overall and expire after an
// idle timeout; a connection the peer closed while idle is discarded when it is
// taken. HTTP/2 sessions are shared: one per key while it takes new streams.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/connection.h"

namespace http {

class H2Session;

struct PoolLimits {
  std::size_t idle_per_key = 2;
  std::size_t idle_total = 100;
  std::chrono::seconds idle_timeout{90};
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolLimits limits = {}) : limits_(limits) {}

  // The most recently idled live connection for key, or null.
  ConnectionPtr TakeIdle(const std::string& key);
  // Keeps connection for reuse, or closes it when the pool is full.
  void PutIdle(const std::string& key, ConnectionPtr connection);

  // A session for key that can take a new stream, or null.
  std::shared_ptr<H2Session> Session(const std::string& key);
  void PutSession(const std::string& key, std::shared_ptr<H2Session> session);

  std::size_t IdleCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    ConnectionPtr connection;
    Clock::time_point since;
  };
  void ExpireLocked(Clock::time_point now);

  PoolLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;
  std::size_t idle_count_ = 0;
  std::map<std::string, std::shared_ptr<H2Session>> sessions_;
};

}  // namespace http
