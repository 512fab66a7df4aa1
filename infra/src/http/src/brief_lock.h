// Locks the client's hot paths take for a moment only (a session's state, the
// pool's lists): tried for a moment before blocking, since a thread put to
// sleep on a lock costs two futex calls (its own and the one that wakes it),
// and many workers meet on one session. A wake signal puts a waiter to sleep
// without any lock and wakes it with a futex call only if it sleeps.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>

namespace http {

// Measured at 64 workers on one session (8 cores): 64 tries left 5 futex
// calls an invocation, 256 about 3.5, 1024 about 3.1 for little more; a
// longer spin only burns a small machine's CPU while the holder is preempted.
inline constexpr int kLockSpins = 256;

template <class Mutex>
void LockBriefly(std::unique_lock<Mutex>& lock) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  lock.lock();
}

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
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping,
              deadline ? &timeout : nullptr, nullptr, 0);
  }

  void Post() {
    if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr std::uint32_t kIdle = 0, kPosted = 1, kSleeping = 2;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{kIdle};
};

}  // namespace http
