#include "h2_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <new>

#include "ascii/brief_lock.h"

namespace http {

namespace {

// A session with every stream the peer allows in flight holds a few hundred
// KiB; beyond the reserve, the pools draw on the heap.
constexpr std::size_t kReservedBytes = 1 << 20;
// Blocks up to this size come from the pools, which keep freed ones for the
// next; larger ones (a big body, the library's frame buffer) from the heap,
// which takes them back.
constexpr std::size_t kLargestPooled = 4096;
constexpr std::pmr::pool_options kPools{.max_blocks_per_chunk = 16,
                                        .largest_required_pool_block = kLargestPooled};

// The library frees without a size, which the pool needs: each block carries
// its size in a header as wide as malloc's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t SizeOf(void* payload) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(payload) - kHeader);
}

void* Allocate(std::size_t size, void* user) {
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  try {
    auto* block = static_cast<char*>(
        static_cast<std::pmr::memory_resource*>(user)->allocate(size + kHeader, kHeader));
    *reinterpret_cast<std::size_t*>(block) = size;
    return block + kHeader;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Free(void* payload, void* user) {
  if (payload == nullptr) return;
  static_cast<std::pmr::memory_resource*>(user)->deallocate(static_cast<char*>(payload) - kHeader,
                                                            SizeOf(payload) + kHeader, kHeader);
}

void* AllocateZeroed(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* payload = Allocate(count * size, user);
  if (payload != nullptr) std::memset(payload, 0, count * size);
  return payload;
}

void* Reallocate(void* payload, std::size_t size, void* user) {
  if (payload == nullptr) return Allocate(size, user);
  if (size <= SizeOf(payload)) return payload;
  void* moved = Allocate(size, user);
  if (moved == nullptr) return nullptr;  // the old block stays, as realloc leaves it
  std::memcpy(moved, payload, SizeOf(payload));
  Free(payload, user);
  return moved;
}

}  // namespace

SessionMemory::Reservation::Reservation()
    : pages(::mmap(nullptr, kReservedBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
  if (pages == MAP_FAILED) pages = nullptr;
}

SessionMemory::Reservation::~Reservation() {
  if (pages != nullptr) ::munmap(pages, kReservedBytes);
}

SessionMemory::SessionMemory()
    : carving_(reservation_.pages, reservation_.pages == nullptr ? 0 : kReservedBytes),
      pool_(kPools, &carving_),
      // The functions take the user pointer back as a memory_resource*, so it
      // is stored as one, not as this class's address.
      library_{static_cast<std::pmr::memory_resource*>(this), &Allocate, &Free, &AllocateZeroed,
               &Reallocate} {}

std::span<char> SessionMemory::Room(std::size_t bytes) {
  std::lock_guard lock(mu_);
  return {static_cast<char*>(carving_.allocate(bytes, alignof(std::max_align_t))), bytes};
}

std::size_t SessionMemory::Carved() const {
  std::lock_guard lock(mu_);
  return carving_.carved;
}

void* SessionMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes > kLargestPooled) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  std::unique_lock lock(mu_, std::defer_lock);
  ascii::LockBriefly(lock);
  return pool_.allocate(bytes, alignment);
}

void SessionMemory::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
  if (bytes > kLargestPooled) {
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
    return;
  }
  std::unique_lock lock(mu_, std::defer_lock);
  ascii::LockBriefly(lock);
  pool_.deallocate(block, bytes, alignment);
}

}  // namespace http
