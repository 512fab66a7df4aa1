// A wake signal puts one waiter (a caller waiting for news of its HTTP/2
// stream) to sleep without any lock, and wakes it with a futex call only if
// it sleeps. A change count wakes every waiter of a change with one call
// (the pool's callers waiting for a dial).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace http {

// One waiter, any number of posts. Arm before letting go of the lock the
// waiter's condition is guarded by; Post after changing that condition.
class WakeSignal {
 public:
  void Arm() { state_.store(kIdle, std::memory_order_relaxed); }

  // Returns once posted, at the deadline, or spuriously: the caller looks
  // at its condition again.
  void Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::uint32_t expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return;
    timespec timeout{};
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    ::syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, kSleeping, deadline ? &timeout : nullptr,
              nullptr, 0);
  }

  void Post() {
    if (MarkPosted()) WakeOne();
  }

  // Post in two steps, so that one futex call wakes two waiters: MarkPosted
  // tells whether the waiter sleeps (or is about to), and then it needs
  // WakeOne, or WakeTwo beside another such signal. A wake that comes late,
  // when its waiter has already gone on, is a spurious one, which Wait allows.
  bool MarkPosted() { return state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping; }
  void WakeOne() { ::syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  static void WakeTwo(WakeSignal& first, WakeSignal& second) {
    // Wakes one waiter of first and, since the operation leaves second's word
    // as it is (OR 0) and its comparison always holds (>= 0), one of second.
    ::syscall(SYS_futex, first.Word(), FUTEX_WAKE_OP_PRIVATE, 1, reinterpret_cast<void*>(1),
              second.Word(), FUTEX_OP(FUTEX_OP_OR, 0, FUTEX_OP_CMP_GE, 0));
  }

 private:
  std::uint32_t* Word() { return reinterpret_cast<std::uint32_t*>(&state_); }

  static constexpr std::uint32_t kIdle = 0, kPosted = 1, kSleeping = 2;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{kIdle};
};

// A count that many wait for to change (the pool's dial waiters). A change
// wakes them all with one futex call, and none of them takes a lock on its
// way out, so waking them is no herd at a mutex.
class ChangeCount {
 public:
  std::uint32_t Now() const { return count_.load(std::memory_order_acquire); }

  // Returns once the count is not seen any more, at the deadline, or
  // spuriously: the caller looks at its condition again.
  void WaitPast(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
  }

  // Changes the count; wake: somebody may wait, and every waiter is woken.
  void Change(bool wake) {
    count_.fetch_add(1, std::memory_order_acq_rel);
    if (wake) ::syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  }

 private:
  std::uint32_t* Word() { return reinterpret_cast<std::uint32_t*>(&count_); }
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace http
