// A lease on one pooled connection: what a request runs on, from the moment
// it is taken (or opened) until its answer is done with it. It holds either an
// HTTP/1.1 connection, which it owns, or a share of an HTTP/2 session, which
// the session's streams share. The lease knows its pool key, whether the
// connection had served an earlier request, and its way back to the pool.
//
// Releasing hands an HTTP/1.1 connection back for reuse; dropping the lease
// without releasing closes it; either way the pool hears of it exactly once.
// A session's share is simply given up: the session stays in the pool until
// the pool retires it. A stream the pool promised on the session is taken up
// by the request (TakeReservation) or given back when the lease ends.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/connection.h"

namespace http {

class ConnectionPool;
class H2Session;

// What makes connections interchangeable. The proxy part never holds
// credentials in clear text.
struct PoolKey {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or literal, without brackets
  std::string port;
  std::string proxy;  // empty for a direct connection
  bool operator==(const PoolKey&) const = default;
};

// A key is made once per route and shared by every lease and pool entry of it.
using SharedPoolKey = std::shared_ptr<const PoolKey>;

// Whether two keys are the same; a shared one is told at a glance.
inline bool SameKey(const SharedPoolKey& a, const SharedPoolKey& b) { return a == b || *a == *b; }

class Lease {
 public:
  // A connection of its own; pool may be null (the connection is never kept).
  // read_buffer: the room its earlier answers were read into (see TakeReadBuffer).
  Lease(ConnectionPtr connection, SharedPoolKey key, bool reused,
        std::shared_ptr<ConnectionPool> pool, std::string read_buffer = {});
  // A share of a session; reserved: a stream of it was promised (TryReserve).
  Lease(std::shared_ptr<H2Session> session, SharedPoolKey key, bool reused, bool reserved = false);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  // The HTTP/1.1 connection; null for a session's lease and after release.
  Connection* connection() const { return connection_.get(); }
  const std::shared_ptr<H2Session>& session() const { return session_; }
  const PoolKey& key() const { return *key_; }
  // Whether the connection had carried an earlier request.
  bool reused() const { return reused_; }

  // Returns the connection to the pool for the next request on the same key.
  void Release();
  // The room an answer on this connection was read into, handed from one
  // request's lease to the next so that reading allocates nothing.
  std::string TakeReadBuffer() { return std::move(read_buffer_); }
  void KeepReadBuffer(std::string buffer) { read_buffer_ = std::move(buffer); }
  // Hands the connection over (to a new HTTP/2 session); the lease ends.
  ConnectionPtr TakeConnection();
  // Whether a stream was promised; the caller's RoundTrip takes it up.
  bool TakeReservation() { return std::exchange(reserved_, false); }

 private:
  // Gives back what the lease still holds: a connection (counted gone) and
  // a promised stream.
  void End();

  ConnectionPtr connection_;
  std::shared_ptr<H2Session> session_;
  SharedPoolKey key_;
  bool reused_ = false;
  bool reserved_ = false;
  std::shared_ptr<ConnectionPool> pool_;
  std::string read_buffer_;
};

}  // namespace http
