#include "http/wake_signal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waiters asleep on their signals come back when posted, whether each is
// woken by a call of its own or two by one call; a waiter that was not
// woken would come back only at its deadline, far beyond the posts.
TEST(WakeSignal, SleepingWaitersAreWokenOneOrTwoToACall) {
  for (const bool paired : {false, true}) {
    for (int round = 0; round < 4; ++round) {
      std::array<http::WakeSignal, 2> signals;
      std::array<Clock::time_point, 2> back{};
      std::atomic<int> waiting{0};
      const auto deadline = Clock::now() + 5s;
      std::array<std::thread, 2> waiters;
      for (std::size_t i = 0; i < 2; ++i) {
        signals[i].Arm();
        waiters[i] = std::thread([&, i] {
          ++waiting;
          signals[i].Wait(deadline);
          back[i] = Clock::now();
        });
      }
      while (waiting.load() < 2) std::this_thread::yield();
      std::this_thread::sleep_for(2ms);  // most likely asleep in the kernel by now
      if (paired) {
        const bool first = signals[0].MarkPosted();
        const bool second = signals[1].MarkPosted();
        if (first && second) {
          http::WakeSignal::WakeTwo(signals[0], signals[1]);
        } else if (first || second) {
          signals[first ? 0 : 1].WakeOne();
        }
      } else {
        for (auto& signal : signals) signal.Post();
      }
      for (auto& waiter : waiters) waiter.join();
      for (const auto& at : back) EXPECT_LT(at, deadline) << (paired ? "paired" : "one each");
    }
  }
}

// Every waiter of a change count comes back with the one change, each
// before its deadline; a wait for a count already changed, or past its
// deadline, returns at once.
TEST(ChangeCount, OneChangeWakesEveryWaiter) {
  constexpr int kWaiters = 8;
  http::ChangeCount count;
  const std::uint32_t seen = count.Now();
  const auto deadline = Clock::now() + 5s;
  std::array<Clock::time_point, kWaiters> back{};
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      ++waiting;
      // A spurious return looks again, as the pool's waiters do.
      while (count.Now() == seen && Clock::now() < deadline) count.WaitPast(seen, deadline);
      back[i] = Clock::now();
    });
  }
  while (waiting.load() < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(2ms);  // most likely asleep in the kernel by now
  count.Change(true);
  for (auto& waiter : waiters) waiter.join();
  for (const auto& at : back) EXPECT_LT(at, deadline);

  const auto start = Clock::now();
  count.WaitPast(seen, Clock::now() + 5s);  // changed since seen
  count.WaitPast(count.Now(), Clock::now() - 1ms);
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
