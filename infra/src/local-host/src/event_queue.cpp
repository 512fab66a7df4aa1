/*
 * A fixed pool of worker threads takes requests in FIFO order from a bounded deque guarded by one
 * mutex, and calls run_ on each outside the lock. Push wakes one worker; Stop wakes them all and
 * joins them.
 */
#include "event_queue.h"

#include <algorithm>

namespace localhost {

EventQueue::EventQueue(Run run, std::size_t capacity, unsigned workers)
    : run_(std::move(run)), capacity_(capacity) {
  // Zero workers is raised to one, so pushed requests have a thread to run them.
  for (unsigned i = 0; i < std::max(workers, 1u); ++i)
    workers_.emplace_back(&EventQueue::Work, this);
}

bool EventQueue::Push(InvocationRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || waiting_.size() >= capacity_) return false;
    waiting_.push_back(std::move(request));
  }
  changed_.notify_one();
  return true;
}

std::size_t EventQueue::Stop() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped = waiting_.size();
    waiting_.clear();
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  return dropped;
}

void EventQueue::Work() {
  for (;;) {
    InvocationRequest next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
      // A stopped worker returns even with requests waiting; Stop has cleared them by then.
      if (stopped_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    run_(next);
  }
}

}  // namespace localhost
