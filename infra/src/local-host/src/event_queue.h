// Event (asynchronous) invocations: accepted at once and run one after another
// on a worker thread of the queue's own, in the order they came. At most
// capacity wait; stopping drops the waiting ones and returns how many.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime_host.h"

namespace localhost {

class EventQueue {
 public:
  using Run = std::function<void(const InvocationRequest&)>;

  EventQueue(Run run, std::size_t capacity);
  ~EventQueue() { Stop(); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Whether the invocation was taken (false when full or stopped).
  bool Push(InvocationRequest request);
  // Waits for the running invocation (end it first to be quick); drops the rest.
  std::size_t Stop();

 private:
  void Work();

  Run run_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<InvocationRequest> waiting_;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace localhost
