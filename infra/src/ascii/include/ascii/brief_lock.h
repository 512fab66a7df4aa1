// LockBriefly(lock): takes a lock that is held for a moment only, trying it
// for a moment before it blocks, since a thread put to sleep on a lock costs
// two futex calls (its own and the one that wakes it). For any lock with
// try_lock and lock (std::unique_lock, std::shared_lock) that does not own
// its mutex yet.
#pragma once

namespace ascii {

// Measured at 64 workers on one HTTP/2 session (8 cores): 64 tries left 5
// futex calls an invocation, 256 about 3.5, 1024 about 3.1 for little more; a
// longer spin only burns a small machine's CPU while the holder is preempted.
inline constexpr int kLockSpins = 256;

template <class Lock>
void LockBriefly(Lock& lock) {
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

}  // namespace ascii
