// Connections kept for reuse, keyed by PoolKey, handed out as leases, and the
// one place that decides when a new connection is dialed for a key (Get).
//
// A caller is given a stream of a pooled HTTP/2 session that has one free
// (promised to it, so concurrent callers do not crowd one session past the
// peer's limit), else an idle HTTP/1.1 connection, else a new connection. For
// an origin that may speak HTTP/2 at most one dial is in flight: the other
// callers wait for it (within their limit) and then take streams of the new
// session, or, if the origin answered with HTTP/1.1, dial their own; a dial
// that failed fails each of its waiters with its cause. So a server allowing
// N concurrent streams gets about ceil(callers / N) connections, and a GOAWAY
// brings one new connection, not one per caller. The first dial of an origin
// runs on its caller's thread; once a dial of it brought a session that other
// callers waited for, its later dials run on the pool's dialer thread (made
// then, joined when the pool goes). Their caller waits for the dial within its
// limit, woken alone (the others are woken once the session knows its stream
// limit), and takes the new session's first stream, or fails with the dial's
// cause; past its limit it leaves, and the dialer closes what the dial brought
// and wakes the waiters. So every later TLS handshake, whose memory peaks
// high, allocates on one thread (and in one arena of the allocator), not on
// whichever caller found no session. The dialer runs one dial at a time; a
// dial due while it is busy runs on its caller's thread.
//
// Idle HTTP/1.1 connections are bounded per key and overall, the bound
// growing with the connections of the key once in use at once, so every
// concurrent caller keeps its own; they expire after an idle timeout; a
// connection the peer closed while idle is closed when it would be taken, or
// when the pool looks at all of them (one poll, at most once a second).
// HTTP/2 sessions are shared by callers while they take new streams; a session
// whose peer closed it or sent GOAWAY leaves the pool as soon as that is seen,
// an idle session expires like an idle connection, and the pooled sessions are
// capped in number, the longest idle one retired first. An idle connection or
// session is looked at before it is handed out (see PoolLimits::look_after).
//
// Safe for concurrent use. The locking rule: no I/O that can wait and no close
// happens under the pool's lock (the once-a-second look is a poll that does
// not wait): probes and dials run and retired connections close after it is
// let go. Under it a session's own lock may be taken (TryReserve), never the
// other way round: a session knows nothing of the pool. The lock is a
// NoIoMutex: in debug builds a socket read, written, waited on or closed by
// a thread that holds it stops the program.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/error.h"
#include "http/lease.h"
#include "http/no_io_mutex.h"
#include "http/wake_signal.h"

namespace http {

struct PoolLimits {
  // Floors: a key keeps as many idle connections as it had in use at once.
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

// What a dial brought: a connection for HTTP/1.1, or a new HTTP/2 session.
struct Dialed {
  ConnectionPtr connection;
  std::shared_ptr<H2Session> session;
};
using Dial = std::function<std::expected<Dialed, Error>()>;
// Makes a dial that owns what it uses (nothing of the caller's and not the
// pool), so that it can run on the dialer thread and outlive a caller that
// stopped waiting for it.
using OwnedDial = std::function<Dial()>;

struct GetOptions {
  // Idle HTTP/1.1 connections may be taken (not for a resend, which goes out
  // on a connection of its own); streams of pooled sessions always may.
  bool reuse_idle = true;
  // The origin may answer with HTTP/2 (TLS with ALPN): its dials coalesce.
  bool may_multiplex = false;
  // How long a caller waits for another's dial: the dial's own limit.
  std::chrono::milliseconds wait_limit{40000};
  // The dial as the dialer thread may run it; without it every dial runs on
  // its caller's thread.
  OwnedDial owned_dial;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(PoolLimits limits = {}) : limits_(limits) {}
  // Joins the dialer thread, once the dial it runs (if any) has ended.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A lease for key: a stream promised on a pooled session, else (with
  // reuse_idle) the most recently idled live connection, else what dial
  // opens, or the session another caller's dial opened. An idle connection or
  // session is looked at before it is handed out, unless it was in use a
  // moment ago. Fails with the dial's cause.
  std::expected<Lease, Error> Get(const SharedPoolKey& key, const GetOptions& options,
                                  const Dial& dial);

  // Keeps connection for reuse, or closes it when the pool is full.
  // read_buffer: the room its last answer was read into, kept for the next.
  // Called by the connection's lease (Lease::Release), once.
  void PutIdle(const SharedPoolKey& key, ConnectionPtr connection, std::string read_buffer = {});
  // A connection lent for key will not come back (closed or handed over).
  void Dropped(const SharedPoolKey& key);

  std::size_t IdleCount() const;
  std::size_t SessionCount() const;
  // Callers waiting for the dial in flight for key.
  std::size_t DialWaiters(const SharedPoolKey& key) const;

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
    std::size_t in_use = 0;  // HTTP/1.1 connections lent out and not back
    std::size_t peak = 0;    // the most ever in use at once while the list lives
  };
  // The dials of one key. Kept at a stable address: waiters hold it unlocked.
  struct Origin {
    SharedPoolKey key;
    bool dialing = false;         // a dial that others wait for is in flight
    bool settling = false;        // its session has yet to learn the stream limit
    bool http1 = false;           // the last dial brought HTTP/1.1: no coalescing
    std::uint64_t dials = 0;      // coalesced dials ended
    std::uint64_t failed_at = 0;  // the number of the last of them that failed
    std::optional<Error> failure;
    // A dial of it brought a session that others waited for: its later dials
    // go to the dialer thread. Kept while a session of it is pooled.
    bool crowded = false;
    bool taker = false;  // the caller of the dial on the dialer thread waits for it
    std::optional<std::expected<Dialed, Error>> handed;  // what that dial brought
    WakeSignal handed_signal;                            // where the taker sleeps
    std::size_t waiters = 0;                             // while there are, the origin stays
    // Changes with dials, where the waiters sleep. Its 32 bits are the futex's;
    // dials stays the exact count a failure is matched by.
    ChangeCount ended;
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

  IdleList* FindIdleLocked(const SharedPoolKey& key);
  IdleList& IdleListLocked(const SharedPoolKey& key);
  // Moves the most recently idled connection of key into idle; false if none.
  bool TakeIdleLocked(const SharedPoolKey& key, Idle& idle);
  // Whether list, and the pool, may keep one more idle connection: as many as
  // the limits say, or as were in use at once.
  bool HasRoomLocked(const IdleList& list) const;
  // Counts one of list's connections out to a lease, and back from it.
  void LendLocked(IdleList& list);
  void ReturnLocked(IdleList& list);
  Origin& OriginLocked(const SharedPoolKey& key);
  // A promised stream of a pooled session, or a looked-at idle connection;
  // dials: the origin's count of ended dials when the sessions were listed.
  std::optional<Lease> Reuse(const SharedPoolKey& key, bool reuse_idle, std::uint64_t& dials);
  // Shares a session this caller dialed (one stream of it promised to the
  // caller), under the lock; its waiters wait on until it knows its limit.
  bool ShareDialedLocked(Origin& origin, const std::shared_ptr<H2Session>& session,
                         std::shared_ptr<H2Session>& retired);
  // The session dialed for key learned the peer's stream limit.
  void Settled(const SharedPoolKey& key);
  // A coalesced dial for origin ended, or its session settled: its waiters look again.
  void EndDialLocked(Origin& origin);
  // Shares a new session for key, retiring (into retired) the longest idle
  // session when the pool would hold more than its limit.
  void AddSessionLocked(const SharedPoolKey& key, std::shared_ptr<H2Session> session,
                        std::shared_ptr<H2Session>& retired);
  bool HasSessionLocked(const SharedPoolKey& key) const;
  // Gives origin's dial (origin.dialing) to the dialer thread, starting it if
  // need be; false if it is busy or cannot start: the caller dials itself.
  bool HandOverLocked(Origin& origin, const OwnedDial& owned_dial);
  // What the dial handed over brought, or nothing once deadline passed; the
  // lock is let go while waiting.
  std::optional<std::expected<Dialed, Error>> AwaitHanded(Origin& origin,
                                                          std::unique_lock<NoIoMutex>& lock,
                                                          Clock::time_point deadline);
  // The dialer thread: runs the dials handed over until the pool goes.
  void RunDialer();
  // Ends a dial whose taker stopped waiting; what it brought is let go unlocked.
  void EndAbandonedLocked(Origin& origin, std::expected<Dialed, Error>& dialed);

  PoolLimits limits_;
  mutable NoIoMutex mutex_;  // the lock rule above; debug builds check it
  std::vector<IdleList> idle_;
  std::size_t idle_count_ = 0;
  std::vector<Pooled> sessions_;
  std::vector<std::unique_ptr<Origin>> origins_;
  std::size_t in_use_ = 0;       // HTTP/1.1 connections lent out, all keys
  std::size_t peak_in_use_ = 0;  // the most of them at once
  Clock::time_point last_check_{};
  // No idle connection expires before this (an idle one may expire later).
  Clock::time_point first_expiry_ = Clock::time_point::max();
  // The dialer thread and its one dial: what to run, and for whom (null while
  // it has none).
  std::thread dialer_;
  Dial dialer_job_;
  Origin* dialer_for_ = nullptr;
  bool stopping_ = false;   // the pool goes: the dialer thread ends
  WakeSignal dialer_wake_;  // where the dialer thread sleeps
};

}  // namespace http
