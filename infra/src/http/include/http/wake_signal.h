// A wake signal puts one waiter (a caller waiting for news of its HTTP/2
// stream) to sleep without any lock, and wakes it with a futex call only if
// it sleeps; a wake board lets one call wake many such waiters. A change
// count wakes every waiter of a change with one call (the pool's callers
// waiting for a dial).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace http {

class WakeBoard;

namespace wake_detail {
inline timespec ToTimespec(std::chrono::nanoseconds ns) {
  return {static_cast<time_t>(ns.count() / 1'000'000'000),
          static_cast<long>(ns.count() % 1'000'000'000)};
}
// What is left until deadline, as a futex's relative timeout; empty once past.
inline std::optional<timespec> TimeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return ToTimespec(left);
}
}  // namespace wake_detail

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
    std::optional<timespec> timeout;
    if (deadline && !(timeout = wake_detail::TimeLeft(*deadline))) return;
    ::syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, kSleeping, timeout ? &*timeout : nullptr,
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
  friend class WakeBoard;
  std::uint32_t* Word() { return reinterpret_cast<std::uint32_t*>(&state_); }

  static constexpr std::uint32_t kIdle = 0, kPosted = 1, kSleeping = 2;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{kIdle};
};

// Where the waiters of many wake signals sleep (the callers of one HTTP/2
// session), so that one futex call wakes every sleeper of a word that has
// news, where the signals' own words take a call for two. A waiter holds a
// seat (a bit of a word) while it may sleep; the word counts the wakes it
// had, so that a waiter about to sleep as its word is woken does not sleep
// through its post: a waiter reads the count before it looks at its signal,
// and its waker posts the signal before it counts.
class WakeBoard {
 public:
  static constexpr int kWords = 4;
  static constexpr int kSeats = kWords * 32;

  // A slot of the board held from construction to destruction; without a
  // free one (more than kSeats waiters), its waiter sleeps on its signal's
  // own word.
  class Seat {
   public:
    explicit Seat(WakeBoard& board) : board_(board), slot_(board.Take()) {}
    ~Seat() {
      if (slot_ >= 0) board_.Give(slot_);
    }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    int slot() const { return slot_; }

    // As WakeSignal::Wait, for a signal armed before and woken through Round.
    void Wait(WakeSignal& signal, std::optional<std::chrono::steady_clock::time_point> deadline) {
      if (slot_ < 0) return signal.Wait(deadline);
      // The bitset wait's deadline is absolute, on the monotonic clock.
      const timespec at =
          deadline ? wake_detail::ToTimespec(deadline->time_since_epoch()) : timespec{};
      std::atomic<std::uint32_t>& word = board_.wakes_[slot_ / 32];
      for (;;) {
        const std::uint32_t seen = word.load(std::memory_order_acquire);
        std::uint32_t state = WakeSignal::kIdle;
        if (!signal.state_.compare_exchange_strong(state, WakeSignal::kSleeping,
                                                   std::memory_order_acq_rel) &&
            state == WakeSignal::kPosted) {
          return;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return;
        // Back for another post of the word, until its own comes.
        ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline ? &at : nullptr,
                  nullptr, Bit(slot_));
      }
    }

   private:
    WakeBoard& board_;
    const int slot_;
  };

  // The seats whose sleepers one round of wakes is for.
  struct Round {
    std::array<std::uint32_t, kWords> bits{};
    void Add(int slot) { bits[slot / 32] |= Bit(slot); }
  };
  // Wakes the sleepers of round, whose signals are posted and who sleep
  // (MarkPosted said so): one futex call per word.
  void Wake(const Round& round) {
    for (int w = 0; w < kWords; ++w) {
      if (round.bits[w] == 0) continue;
      wakes_[w].fetch_add(1, std::memory_order_release);
      ::syscall(SYS_futex, &wakes_[w], FUTEX_WAKE_BITSET_PRIVATE, INT32_MAX, nullptr, nullptr,
                round.bits[w]);
    }
  }

 private:
  static std::uint32_t Bit(int slot) { return std::uint32_t{1} << (slot % 32); }
  int Take() {
    for (int w = 0; w < kWords; ++w) {
      std::uint32_t used = used_[w].load(std::memory_order_relaxed);
      while (used != ~std::uint32_t{0}) {
        const int bit = __builtin_ctz(~used);
        if (used_[w].compare_exchange_weak(used, used | Bit(bit), std::memory_order_relaxed)) {
          return w * 32 + bit;
        }
      }
    }
    return -1;
  }
  void Give(int slot) { used_[slot / 32].fetch_and(~Bit(slot), std::memory_order_relaxed); }

  std::array<std::atomic<std::uint32_t>, kWords> used_{};
  std::array<std::atomic<std::uint32_t>, kWords> wakes_{};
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
    const std::optional<timespec> timeout = wake_detail::TimeLeft(deadline);
    if (!timeout) return;
    ::syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, seen, &*timeout, nullptr, 0);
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
