// Event (asynchronous) invocations: accepted at once and run in the order they
// came on worker threads of the queue's own, as many at once as it has
// workers. At most capacity wait; stopping drops the waiting ones and returns
// how many.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime_host.h"

namespace localhost {

class EventQueue {
 public:
  using Run = std::function<void(const InvocationRequest&)>;

  EventQueue(Run run, std::size_t capacity, unsigned workers = 1);
  ~EventQueue() { Stop(); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Whether the invocation was taken (false when full or stopped).
  bool Push(InvocationRequest request);
  // Waits for the running invocations (end them first to be quick); drops the rest.
  std::size_t Stop();

 private:
  void Work();

  Run run_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<InvocationRequest> waiting_;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace localhost
