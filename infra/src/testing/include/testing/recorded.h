// What a test server records from its own threads and a test reads or waits
// for: items appended in order, a copy taken under the lock, and a wait until
// a count is reached that is bounded by its limit. Each Add counts; once
// StopKeeping is called items are only counted, so a long run does not grow
// the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace lumotest {

template <class T>
class Recorded {
 public:
  void Add(T item) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      if (keeping_) items_.push_back(std::move(item));
    }
    added_.notify_all();
  }

  void StopKeeping() {
    std::lock_guard lock(mutex_);
    keeping_ = false;
  }

  std::vector<T> Items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Blocks until n items were added or limit passed; whether they were.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<T> items_;
  std::size_t count_ = 0;
  bool keeping_ = true;
};

}  // namespace lumotest
