#include "http/wake_signal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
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

// Posts the signals of waiters in seats of board the way a session does:
// those that sleep are woken one futex call per word, the others alone.
void PostAll(http::WakeBoard& board, std::span<http::WakeSignal> signals,
             std::span<std::optional<http::WakeBoard::Seat>> seats) {
  http::WakeBoard::Round round;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (!signals[i].MarkPosted()) continue;
    if (seats[i]->slot() >= 0) {
      round.Add(seats[i]->slot());
    } else {
      signals[i].WakeOne();
    }
  }
  board.Wake(round);
}

// More waiters than the board has seats, all asleep, come back with one
// round of posts: those in seats (several words of them) and those left to
// their own signals alike. A waiter in a seat that nobody posts stays asleep
// through the wakes of its word, until its deadline.
TEST(WakeBoard, OneRoundWakesEverySleeperAndNoOther) {
  constexpr int kWaiters = http::WakeBoard::kSeats + 8;
  http::WakeBoard board;
  std::vector<http::WakeSignal> signals(kWaiters + 1);
  std::vector<std::optional<http::WakeBoard::Seat>> seats(kWaiters + 1);
  int without = 0;
  // In order: the first, which is never posted, has a seat.
  for (auto& seat : seats) without += seat.emplace(board).slot() < 0;
  EXPECT_EQ(without, 9);
  std::vector<Clock::time_point> back(kWaiters + 1);
  std::atomic<int> waiting{0};
  const auto deadline = Clock::now() + 5s;
  const auto unposted_deadline = Clock::now() + 300ms;
  std::vector<std::thread> waiters;
  for (int i = 0; i <= kWaiters; ++i) {
    signals[i].Arm();
    waiters.emplace_back([&, i] {
      ++waiting;
      seats[i]->Wait(signals[i], i == 0 ? unposted_deadline : deadline);
      back[i] = Clock::now();
    });
  }
  while (waiting.load() <= kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);  // most likely asleep in the kernel by now
  PostAll(board, std::span(signals).subspan(1), std::span(seats).subspan(1));
  for (auto& waiter : waiters) waiter.join();
  for (int i = 1; i <= kWaiters; ++i) EXPECT_LT(back[i], unposted_deadline) << i;
  EXPECT_GE(back[0], unposted_deadline);
}

// A post that comes as its waiter goes to sleep is never slept through, while
// another waiter of the same word is woken again and again beside it.
TEST(WakeBoard, APostAsItsWaiterGoesToSleepIsNotMissed) {
  http::WakeBoard board;
  std::array<http::WakeSignal, 2> signals;
  std::array<std::optional<http::WakeBoard::Seat>, 2> seats;
  for (auto& seat : seats) seat.emplace(board);
  ASSERT_EQ(seats[0]->slot() / 32, seats[1]->slot() / 32);
  constexpr int kRounds = 3000;
  std::array<std::atomic<int>, 2> armed{};
  std::atomic<bool> late{false};  // a post slept through: the test stops
  std::array<std::thread, 2> waiters;
  for (int w = 0; w < 2; ++w) {
    waiters[w] = std::thread([&, w] {
      for (int round = 1; round <= kRounds && !late.load(); ++round) {
        signals[w].Arm();
        armed[w].store(round);
        const auto deadline = Clock::now() + 1s;
        seats[w]->Wait(signals[w], deadline);
        if (Clock::now() >= deadline) late = true;
      }
    });
  }
  for (int round = 1; round <= kRounds && !late.load(); ++round) {
    for (int w = 0; w < 2; ++w) {
      while (armed[w].load() < round && !late.load()) std::this_thread::yield();
      PostAll(board, std::span(signals).subspan(w, 1), std::span(seats).subspan(w, 1));
    }
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_FALSE(late.load());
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
