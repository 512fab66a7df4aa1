#include "h2_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The sizes a session's streams and the library ask for, and a few odd ones.
constexpr std::array<std::size_t, 8> kSizes = {16, 48, 200, 240, 480, 1184, 3000, 4096};

// Streams come and go for the session's whole life: once the most it held
// at once is reached, its pages must not grow, however long it lives.
TEST(SessionMemory, FreedBlocksAreReusedSoItsPagesStayBounded) {
  http::SessionMemory memory;
  std::vector<std::pair<void*, std::size_t>> live;
  const auto round = [&](int streams) {
    for (int i = 0; i < streams; ++i) {
      for (std::size_t size : kSizes) live.emplace_back(memory.allocate(size), size);
    }
    for (auto [block, size] : live) memory.deallocate(block, size);
    live.clear();
  };
  round(64);
  const std::size_t after_peak = memory.Carved();
  EXPECT_GT(after_peak, 0u);
  for (int i = 0; i < 2000; ++i) round(1 + i % 64);
  EXPECT_EQ(memory.Carved(), after_peak);
}

// Big blocks (a big body) go back to the heap: kept in the pages, a session
// receiving many would grow without bound.
TEST(SessionMemory, BigBlocksDoNotStayInItsPages) {
  http::SessionMemory memory;
  const std::size_t before = memory.Carved();
  for (int i = 0; i < 1000; ++i) {
    void* block = memory.allocate(64 << 10);
    std::memset(block, 1, 64 << 10);
    memory.deallocate(block, 64 << 10);
  }
  EXPECT_EQ(memory.Carved(), before);
}

// Streams are made by one thread and freed by another: a block is never
// handed out twice at once, whichever threads allocate and free. Each thread
// hands what it made, marked as its own, to the next, which checks the mark
// and frees it.
TEST(SessionMemory, BlocksMadeByOneThreadAndFreedByAnotherAreNeverShared) {
  http::SessionMemory memory;
  constexpr int kThreads = 8;
  struct Block {
    std::uint8_t* bytes;
    std::size_t size;
    std::uint8_t mark;
  };
  struct HandOff {
    std::mutex mu;
    std::vector<Block> blocks;
  };
  std::array<HandOff, kThreads> queues;
  const auto check_and_free = [&](const Block& block) {
    for (std::size_t b = 0; b < block.size; ++b) ASSERT_EQ(block.bytes[b], block.mark);
    memory.deallocate(block.bytes, block.size);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto mark = static_cast<std::uint8_t>(t + 1);
      for (int i = 0; i < 3000; ++i) {
        const std::size_t size = kSizes[(i + t) % kSizes.size()];
        auto* bytes = static_cast<std::uint8_t*>(memory.allocate(size));
        std::memset(bytes, mark, size);
        {
          std::lock_guard lock(queues[(t + 1) % kThreads].mu);
          queues[(t + 1) % kThreads].blocks.push_back({bytes, size, mark});
        }
        std::vector<Block> mine;
        {
          std::lock_guard lock(queues[t].mu);
          mine.swap(queues[t].blocks);
        }
        for (const Block& block : mine) check_and_free(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& queue : queues) {
    for (const Block& block : queue.blocks) check_and_free(block);
  }
}

TEST(SessionMemory, LibraryFunctionsBehaveAsTheCLibrarysDo) {
  http::SessionMemory memory;
  nghttp2_mem* mem = memory.ForLibrary();
  void* user = mem->mem_user_data;

  auto* zeroed = static_cast<unsigned char*>(mem->calloc(40, 10, user));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(zeroed[i], 0);
  std::memset(zeroed, 7, 400);
  // Growing keeps the bytes, into the heap's blocks and back.
  for (std::size_t size : {800u, 9000u, 100000u}) {
    zeroed = static_cast<unsigned char*>(mem->realloc(zeroed, size, user));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(zeroed[i], 7);
  }
  mem->free(zeroed, user);
  mem->free(nullptr, user);
  EXPECT_EQ(mem->malloc(std::numeric_limits<std::size_t>::max() - 4, user), nullptr);
  EXPECT_EQ(mem->calloc(std::numeric_limits<std::size_t>::max() / 2, 4, user), nullptr);
}

}  // namespace
