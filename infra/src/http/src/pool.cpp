#include "http/pool.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "ascii/brief_lock.h"
#include "ascii/debug_check.h"
#include "h2.h"
#include "http/url.h"

namespace http {

using ascii::LockBriefly;

namespace {

// How often the pool looks at the health of sessions nobody is asking for,
// and lets go of keys without idle connections.
constexpr std::chrono::seconds kCheckInterval{1};

// What a caller gets whose limit passed before the dial it waited for ended.
Error DialTimeout(const PoolKey& key) {
  return Error{"dial tcp " + JoinHostPort(key.host, key.port) + ": i/o timeout"};
}

}  // namespace

ConnectionPool::~ConnectionPool() {
  if (!dialer_.joinable()) return;
  // The dialer holds no share of the pool, so the pool never goes on it.
  LUMO_DCHECK(dialer_.get_id() != std::this_thread::get_id());
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dialer_wake_.Post();
  }
  dialer_.join();
}

void ConnectionPool::CollectLocked(Clock::time_point now, Collected& collected) {
  std::vector<ConnectionPtr>& closing = collected.closing;
  const bool check = now - last_check_ >= kCheckInterval;
  // Nothing can have expired yet: the lists need no look.
  if (!check && now <= first_expiry_) return;
  first_expiry_ = Clock::time_point::max();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->connections;
    // The oldest come first.
    auto expired = list.begin();
    while (expired != list.end() && now - expired->since > limits_.idle_timeout) {
      closing.push_back(std::move(expired->connection));
      ++expired;
    }
    idle_count_ -= static_cast<std::size_t>(expired - list.begin());
    list.erase(list.begin(), expired);
    if (!list.empty())
      first_expiry_ = std::min(first_expiry_, list.front().since + limits_.idle_timeout);
    // Empty lists stay between checks, so a key in steady use is not
    // rebuilt for every request; one with connections lent out stays.
    it = list.empty() && check && it->in_use == 0 ? idle_.erase(it) : std::next(it);
  }
  if (check) {
    last_check_ = now;
    std::erase_if(origins_, [&](const std::unique_ptr<Origin>& origin) {
      return !origin->dialing && !origin->settling && origin->waiters == 0 &&
             !(origin->crowded && HasSessionLocked(origin->key));
    });
    for (const Pooled& pooled : sessions_) collected.sessions.push_back(pooled.session);
    TakeReadableLocked(collected.suspects);
  }
}

void ConnectionPool::TakeReadableLocked(std::vector<Suspect>& suspects) {
  std::vector<pollfd> polled;
  polled.reserve(idle_count_);
  for (const IdleList& list : idle_) {
    for (const Idle& idle : list.connections) polled.push_back({idle.connection->Fd(), POLLIN, 0});
  }
  // One look that does not wait: an idle connection has nothing to say, so
  // readable means closed, broken or holding stray bytes (or, over TLS, a
  // record such as a session ticket, which the look outside the lock tells).
  if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;
  std::size_t at = 0;
  for (IdleList& list : idle_) {
    std::erase_if(list.connections, [&](Idle& idle) {
      if (polled[at++].revents == 0) return false;
      suspects.push_back({list.key, std::move(idle)});
      return true;
    });
  }
  idle_count_ -= suspects.size();
}

void ConnectionPool::Settle(Collected& collected) {
  if (!collected.sessions.empty()) Check(std::move(collected.sessions));
  for (Suspect& suspect : collected.suspects) {
    if (suspect.idle.connection->WaitReadable(std::chrono::milliseconds(0))) continue;  // closed
    std::lock_guard lock(mutex_);
    IdleList* found = FindIdleLocked(suspect.key);
    if (found == nullptr || !HasRoomLocked(*found)) {
      collected.closing.push_back(std::move(suspect.idle.connection));
      continue;
    }
    std::vector<Idle>* list = &found->connections;
    // Back where its idle time puts it: the oldest come first.
    const auto since = suspect.idle.since;
    list->insert(
        std::upper_bound(list->begin(), list->end(), since,
                         [](Clock::time_point t, const Idle& idle) { return t < idle.since; }),
        std::move(suspect.idle));
    ++idle_count_;
    first_expiry_ = std::min(first_expiry_, since + limits_.idle_timeout);
  }
  collected.suspects.clear();
  collected.closing.clear();  // closed here, outside the lock
}

ConnectionPool::IdleList* ConnectionPool::FindIdleLocked(const SharedPoolKey& key) {
  for (IdleList& list : idle_) {
    if (SameKey(list.key, key)) return &list;
  }
  return nullptr;
}

ConnectionPool::IdleList& ConnectionPool::IdleListLocked(const SharedPoolKey& key) {
  if (IdleList* list = FindIdleLocked(key)) return *list;
  return idle_.emplace_back(IdleList{key, {}});
}

bool ConnectionPool::HasRoomLocked(const IdleList& list) const {
  return list.connections.size() < std::max(limits_.idle_per_key, list.peak) &&
         idle_count_ < std::max(limits_.idle_total, peak_in_use_);
}

void ConnectionPool::LendLocked(IdleList& list) {
  ++list.in_use;
  list.peak = std::max(list.peak, list.in_use);
  peak_in_use_ = std::max(peak_in_use_, ++in_use_);
}

void ConnectionPool::ReturnLocked(IdleList& list) {
  // A lease comes back once: the pool counted it out, and the count is not gone.
  LUMO_DCHECK(list.in_use > 0 && in_use_ > 0);
  if (list.in_use == 0 || in_use_ == 0) return;
  --list.in_use;
  --in_use_;
}

bool ConnectionPool::TakeIdleLocked(const SharedPoolKey& key, Idle& idle) {
  IdleList* list = FindIdleLocked(key);
  if (list == nullptr || list->connections.empty()) return false;
  idle = std::move(list->connections.back());
  list->connections.pop_back();
  --idle_count_;
  LendLocked(*list);  // until it comes back (PutIdle) or is dropped
  return true;
}

void ConnectionPool::Dropped(const SharedPoolKey& key) {
  std::lock_guard lock(mutex_);
  IdleList* list = FindIdleLocked(key);
  LUMO_DCHECK(list != nullptr);  // the pool counted its connection out
  if (list != nullptr) ReturnLocked(*list);
}

ConnectionPool::Origin& ConnectionPool::OriginLocked(const SharedPoolKey& key) {
  for (const auto& origin : origins_) {
    if (SameKey(origin->key, key)) return *origin;
  }
  auto& origin = origins_.emplace_back(std::make_unique<Origin>());
  origin->key = key;
  return *origin;
}

void ConnectionPool::Forget(const std::shared_ptr<H2Session>& session) {
  std::shared_ptr<H2Session> dropped;  // the last share may close the connection: unlocked
  std::lock_guard lock(mutex_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const Pooled& pooled) { return pooled.session == session; });
  if (it == sessions_.end()) return;
  dropped = std::move(it->session);
  sessions_.erase(it);
}

void ConnectionPool::Check(std::vector<std::shared_ptr<H2Session>> sessions) {
  const auto now = Clock::now();
  for (const auto& session : sessions) {
    const H2Health health = session->Probe();
    if (!health.open || (health.idle_since && now - *health.idle_since > limits_.idle_timeout)) {
      Forget(session);
    }
  }
}

std::optional<Lease> ConnectionPool::Reuse(const SharedPoolKey& key, bool reuse_idle,
                                           std::uint64_t& dials) {
  Collected collected;
  std::vector<std::shared_ptr<H2Session>> candidates;
  const auto now = Clock::now();
  Idle idle;
  bool taken = false;  // idle holds a connection not yet looked at
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    LockBriefly(lock);
    CollectLocked(now, collected);
    dials = OriginLocked(key).dials;
    for (const Pooled& pooled : sessions_) {
      if (SameKey(pooled.key, key)) candidates.push_back(pooled.session);
    }
    // Without a session to share, the connection is taken at once.
    if (candidates.empty() && reuse_idle) taken = TakeIdleLocked(key, idle);
  }
  Settle(collected);
  // The first session with a stream free takes the caller, so streams fill
  // the sessions there are before another one is dialed.
  for (auto& session : candidates) {
    // A session with streams in progress is being read by their callers; an
    // idle one is looked at first.
    H2Promise promise = session->TryReserve(limits_.look_after);
    if (promise == H2Promise::kLookFirst) {
      promise = session->Probe().open ? session->TryReserve() : H2Promise::kClosed;
    }
    if (promise == H2Promise::kPromised) return Lease(std::move(session), key, true, true);
    if (promise == H2Promise::kClosed) Forget(session);
  }
  if (!reuse_idle) return std::nullopt;

  for (;; taken = false) {
    if (!taken) {
      std::lock_guard lock(mutex_);
      if (!TakeIdleLocked(key, idle)) return std::nullopt;
    }
    // An idle connection has nothing to say: readable means closed or broken.
    if (now - idle.since < limits_.look_after ||
        !idle.connection->WaitReadable(std::chrono::milliseconds(0))) {
      return std::optional<Lease>(std::in_place, std::move(idle.connection), key, true,
                                  shared_from_this(), std::move(idle.read_buffer));
    }
    idle.connection.reset();  // closed here, not under the lock by the next take
    Dropped(key);
  }
}

std::expected<Lease, Error> ConnectionPool::Get(const SharedPoolKey& key, const GetOptions& options,
                                                const Dial& dial) {
  const auto deadline = Clock::now() + options.wait_limit;
  for (;;) {
    std::uint64_t looked_at = 0;  // the dials ended when Reuse looked
    if (auto lease = Reuse(key, options.reuse_idle, looked_at)) return std::move(*lease);
    std::unique_lock lock(mutex_, std::defer_lock);
    LockBriefly(lock);
    Origin& origin = OriginLocked(key);
    const bool coalesce = options.may_multiplex && !origin.http1;
    // A dial ended or a session settled since the look: look again first.
    if (coalesce && origin.dials != looked_at) continue;
    if (coalesce && (origin.dialing || origin.settling)) {
      // Another caller's dial will bring a session (or fail): wait for it,
      // then look again.
      const std::uint64_t seen = origin.dials;
      const std::uint32_t change = origin.ended.Now();
      ++origin.waiters;
      // In slices: a settling session that nobody drives (its dialer's request
      // never went out) learns its limit when the next look probes it.
      const auto until = std::min(deadline, Clock::now() + kCheckInterval);
      lock.unlock();
      origin.ended.WaitPast(change, until);
      LockBriefly(lock);
      --origin.waiters;
      const bool ended = origin.dials != seen;
      if (!ended && Clock::now() >= deadline) return std::unexpected(DialTimeout(*key));
      if (ended && origin.failed_at == seen + 1 && origin.failure) {
        return std::unexpected(*origin.failure);
      }
      continue;
    }
    if (coalesce) origin.dialing = true;
    std::expected<Dialed, Error> dialed;
    if (coalesce && origin.crowded && options.owned_dial &&
        HandOverLocked(origin, options.owned_dial)) {
      auto handed = AwaitHanded(origin, lock, deadline);
      // Gone past the limit: the dialer thread ends the dial.
      if (!handed) return std::unexpected(DialTimeout(*key));
      dialed = std::move(*handed);
    } else {
      lock.unlock();
      dialed = dial();
      lock.lock();
    }
    // Looked up again: an origin nobody dialed for may have been let go meanwhile.
    Origin& dialed_for = OriginLocked(key);
    std::shared_ptr<H2Session> retired;  // the last share may close it: unlocked
    bool reserved = false;
    if (dialed && dialed->session) {
      reserved = ShareDialedLocked(dialed_for, dialed->session, retired);
      if (coalesce && dialed_for.waiters > 0) dialed_for.crowded = true;
    }
    if (coalesce) {
      dialed_for.dialing = false;
      // A new session wakes the waiters once it knows its stream limit
      // (Settled): until then it takes the dialer's stream alone, and each
      // waiter woken now would only find it full and wait again.
      if (!dialed || !dialed->session) {
        if (!dialed) {
          dialed_for.failure = dialed.error();
          dialed_for.failed_at = dialed_for.dials + 1;
        }
        EndDialLocked(dialed_for);
      }
    }
    if (!dialed) return std::unexpected(dialed.error());
    if (dialed->session) {
      lock.unlock();
      // Called at once if the SETTINGS are in already.
      std::weak_ptr<ConnectionPool> pool = weak_from_this();
      dialed->session->WhenSettled([pool, key] {
        if (auto alive = pool.lock()) alive->Settled(key);
      });
      return Lease(std::move(dialed->session), key, false, reserved);
    }
    dialed_for.http1 = true;
    LendLocked(IdleListLocked(key));
    return Lease(std::move(dialed->connection), key, false, shared_from_this());
  }
}

bool ConnectionPool::ShareDialedLocked(Origin& origin, const std::shared_ptr<H2Session>& session,
                                       std::shared_ptr<H2Session>& retired) {
  origin.http1 = false;
  origin.settling = true;
  // The dialer's own stream first; the waiters take the rest once the
  // session knows how many there are.
  const bool reserved = session->TryReserve() == H2Promise::kPromised;
  AddSessionLocked(origin.key, session, retired);
  return reserved;
}

void ConnectionPool::Settled(const SharedPoolKey& key) {
  std::lock_guard lock(mutex_);
  Origin& origin = OriginLocked(key);
  origin.settling = false;
  EndDialLocked(origin);
}

void ConnectionPool::EndDialLocked(Origin& origin) {
  ++origin.dials;
  // Under the lock, while the waiters keep the origin: they wake to a lock
  // taken briefly.
  origin.ended.Change(origin.waiters > 0);
}

void ConnectionPool::PutIdle(const SharedPoolKey& key, ConnectionPtr connection,
                             std::string read_buffer) {
  Collected collected;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    LockBriefly(lock);
    const auto now = Clock::now();
    CollectLocked(now, collected);
    IdleList& found = IdleListLocked(key);
    ReturnLocked(found);  // back from its lease: no longer in use
    if (!HasRoomLocked(found)) {
      collected.closing.push_back(std::move(connection));
    } else {
      found.connections.push_back({std::move(connection), now, std::move(read_buffer)});
      ++idle_count_;
      first_expiry_ = std::min(first_expiry_, now + limits_.idle_timeout);
    }
  }
  Settle(collected);
}

void ConnectionPool::AddSessionLocked(const SharedPoolKey& key, std::shared_ptr<H2Session> session,
                                      std::shared_ptr<H2Session>& retired) {
  sessions_.push_back({key, std::move(session)});
  if (sessions_.size() <= limits_.sessions) return;
  // Sessions with streams in progress are never cut off; of the others the
  // one idle the longest goes.
  auto oldest = sessions_.end();
  Clock::time_point oldest_since = Clock::time_point::max();
  for (auto it = sessions_.begin(); it + 1 != sessions_.end(); ++it) {  // not the new one
    if (auto since = it->session->IdleSince(); since && *since < oldest_since) {
      oldest = it;
      oldest_since = *since;
    }
  }
  if (oldest == sessions_.end()) return;
  retired = std::move(oldest->session);
  sessions_.erase(oldest);
}

bool ConnectionPool::HasSessionLocked(const SharedPoolKey& key) const {
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const Pooled& pooled) { return SameKey(pooled.key, key); });
}

bool ConnectionPool::HandOverLocked(Origin& origin, const OwnedDial& owned_dial) {
  // One dial at a time: another origin's dial does not wait behind this one.
  if (dialer_for_ != nullptr) return false;
  if (!dialer_.joinable()) {
    try {
      // Made under the lock, which it takes first thing: it waits for this
      // caller to let go.
      dialer_ = std::thread([this] { RunDialer(); });
    } catch (const std::system_error&) {
      return false;  // no thread to be had: the caller dials itself
    }
  }
  dialer_job_ = owned_dial();
  dialer_for_ = &origin;
  origin.taker = true;
  origin.handed.reset();
  dialer_wake_.Post();
  return true;
}

std::optional<std::expected<Dialed, Error>> ConnectionPool::AwaitHanded(
    Origin& origin, std::unique_lock<NoIoMutex>& lock, Clock::time_point deadline) {
  while (!origin.handed) {
    if (Clock::now() >= deadline) {
      origin.taker = false;
      return std::nullopt;
    }
    origin.handed_signal.Arm();
    lock.unlock();
    origin.handed_signal.Wait(deadline);
    LockBriefly(lock);
  }
  std::optional<std::expected<Dialed, Error>> handed = std::move(origin.handed);
  origin.handed.reset();
  return handed;
}

void ConnectionPool::RunDialer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!dialer_job_ && !stopping_) {
      dialer_wake_.Arm();
      lock.unlock();
      dialer_wake_.Wait(std::nullopt);
      lock.lock();
    }
    if (!dialer_job_) return;  // the pool goes
    Dial job = std::move(dialer_job_);
    dialer_job_ = nullptr;
    Origin& origin = *dialer_for_;  // kept while it dials
    lock.unlock();
    std::expected<Dialed, Error> dialed;
    try {
      dialed = job();
    } catch (const std::exception& e) {
      // Out of memory, most likely: the caller fails, and the thread goes on.
      dialed = std::unexpected(Error{std::string("dial: ") + e.what()});
    }
    job = nullptr;  // what it owns goes here, unlocked
    lock.lock();
    dialer_for_ = nullptr;
    if (origin.taker) {
      origin.handed = std::move(dialed);
      // Under the lock: the origin may go as soon as its taker has the dial.
      origin.handed_signal.Post();
      continue;
    }
    EndAbandonedLocked(origin, dialed);
    lock.unlock();
    dialed = std::unexpected(Error{});  // a connection or session closes here, unlocked
    lock.lock();
  }
}

void ConnectionPool::EndAbandonedLocked(Origin& origin, std::expected<Dialed, Error>& dialed) {
  // Nobody takes what it brought, and a session nobody drives would not
  // settle: it is closed, and the waiters look again (one of them dials).
  origin.dialing = false;
  if (!dialed) {
    origin.failure = dialed.error();
    origin.failed_at = origin.dials + 1;
  } else if (!dialed->session) {
    origin.http1 = true;
  }
  EndDialLocked(origin);
}

std::size_t ConnectionPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_count_;
}

std::size_t ConnectionPool::DialWaiters(const SharedPoolKey& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& origin : origins_) {
    if (SameKey(origin->key, key)) return origin->waiters;
  }
  return 0;
}

std::size_t ConnectionPool::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace http
