// Connections kept for reuse, keyed by PoolKey, handed out as leases.
//
// Idle HTTP/1.1 connections are bounded per key and overall (generously, so
// every concurrent caller keeps its own) and expire after an idle timeout; a
// connection the peer closed while idle is closed when it would be taken, or
// when the pool looks at all of them (one poll, at most once a second).
// HTTP/2 sessions are shared by callers while they take new streams; a session
// whose peer closed it or sent GOAWAY leaves the pool as soon as that is seen,
// an idle session expires like an idle connection, and the pooled sessions are
// capped in number, the longest idle one retired first. An idle connection or
// session is looked at before it is handed out (see PoolLimits::look_after).
//
// Safe for concurrent use. No I/O that can wait and no close happens under
// the pool's lock (the once-a-second look is a poll that does not wait):
// probes run and retired connections close after it is let go.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/lease.h"

namespace http {

struct PoolLimits {
  std::size_t idle_per_key = 64;
  std::size_t idle_total = 128;
  std::size_t sessions = 32;
  std::chrono::seconds idle_timeout{90};
  // An idle connection or session is looked at (one poll) before it is handed
  // out, unless it was in use less than this ago. The look is what sees a
  // close the peer sent while the connection was idle; a request written into
  // such a close meets a reset, after which nothing proves it unsent, so it
  // fails. Zero, the default, looks every time: only a peer known to keep its
  // connections open (the Lambda host) is worth the shortcut.
  std::chrono::milliseconds look_after{0};
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(PoolLimits limits = {}) : limits_(limits) {}

  // A lease for key on a pooled session that can take a new stream, else on
  // the most recently idled live connection; nullopt when there is neither.
  // An idle connection or session is looked at before it is handed out,
  // unless it was in use a moment ago.
  std::optional<Lease> Acquire(const SharedPoolKey& key);

  // A lease on a newly opened connection, coming back here when released.
  Lease Adopt(ConnectionPtr connection, const SharedPoolKey& key);

  // Keeps connection for reuse, or closes it when the pool is full.
  // read_buffer: the room its last answer was read into, kept for the next.
  void PutIdle(const SharedPoolKey& key, ConnectionPtr connection, std::string read_buffer = {});

  // Shares a new session for key, retiring the longest idle session when the
  // pool would hold more than its limit.
  void AddSession(const SharedPoolKey& key, std::shared_ptr<H2Session> session);

  std::size_t IdleCount() const;
  std::size_t SessionCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    ConnectionPtr connection;
    Clock::time_point since;
    std::string read_buffer;
  };
  // The idle connections of one key, the most recently idled last. Few keys
  // are ever in use, so a list searched by equality beats any map.
  struct IdleList {
    SharedPoolKey key;
    std::vector<Idle> connections;
  };
  struct Pooled {
    SharedPoolKey key;
    std::shared_ptr<H2Session> session;
  };
  // An idle connection taken out of its list for a look outside the lock.
  struct Suspect {
    SharedPoolKey key;
    Idle idle;
  };
  // What the lock holder found to deal with once it let go of the lock.
  struct Collected {
    std::vector<ConnectionPtr> closing;                // to close
    std::vector<std::shared_ptr<H2Session>> sessions;  // to look at
    std::vector<Suspect> suspects;                     // readable while idle
  };
  // Moves what has expired into collected; at most once a second also every
  // session, for a look at its health, and the idle connections a poll finds
  // readable (closed by their peers, most likely).
  void CollectLocked(Clock::time_point now, Collected& collected);
  void TakeReadableLocked(std::vector<Suspect>& suspects);
  // Deals with what CollectLocked found, unlocked: looks at the sessions,
  // closes what is done, and puts back the suspects that are still fine.
  void Settle(Collected& collected);
  void Forget(const std::shared_ptr<H2Session>& session);
  // Looks at sessions outside the lock; drops the ones that are done.
  void Check(std::vector<std::shared_ptr<H2Session>> sessions);

  std::vector<Idle>* FindIdleLocked(const SharedPoolKey& key);
  // Moves the most recently idled connection of key into idle; false if none.
  bool TakeIdleLocked(const SharedPoolKey& key, Idle& idle);

  PoolLimits limits_;
  mutable std::mutex mutex_;
  std::vector<IdleList> idle_;
  std::size_t idle_count_ = 0;
  std::vector<Pooled> sessions_;
  Clock::time_point last_check_{};
  // No idle connection expires before this (an idle one may expire later).
  Clock::time_point first_expiry_ = Clock::time_point::max();
};

}  // namespace http
