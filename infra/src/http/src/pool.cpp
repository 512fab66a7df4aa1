#include "http/pool.h"

#include "http/h2.h"

namespace http {

void ConnectionPool::ExpireLocked(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front().since > limits_.idle_timeout) {
      list.pop_front();
      --idle_count_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

ConnectionPtr ConnectionPool::TakeIdle(const std::string& key) {
  std::vector<ConnectionPtr> dead;  // closed outside the lock
  ConnectionPtr found;
  {
    std::lock_guard lock(mutex_);
    ExpireLocked(Clock::now());
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty() && !found) {
      ConnectionPtr candidate = std::move(it->second.back().connection);
      it->second.pop_back();
      --idle_count_;
      // An idle connection has nothing to say: readable means closed or broken.
      if (candidate->WaitReadable(std::chrono::milliseconds(0))) {
        dead.push_back(std::move(candidate));
      } else {
        found = std::move(candidate);
      }
    }
    if (it != idle_.end() && it->second.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionPool::PutIdle(const std::string& key, ConnectionPtr connection) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  ExpireLocked(now);
  auto& list = idle_[key];
  if (list.size() >= limits_.idle_per_key || idle_count_ >= limits_.idle_total) {
    if (list.empty()) idle_.erase(key);
    return;  // connection closes here
  }
  list.push_back({std::move(connection), now});
  ++idle_count_;
}

std::shared_ptr<H2Session> ConnectionPool::Session(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  if (!it->second->CanTakeRequest()) {
    sessions_.erase(it);
    return nullptr;
  }
  return it->second;
}

void ConnectionPool::PutSession(const std::string& key, std::shared_ptr<H2Session> session) {
  std::lock_guard lock(mutex_);
  sessions_[key] = std::move(session);
}

std::size_t ConnectionPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_count_;
}

}  // namespace http
