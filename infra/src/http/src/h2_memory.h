// Memory an HTTP/2 session keeps for itself. Its streams are made by one
// caller's thread, filled by whichever caller holds the I/O turn and freed by
// whichever lets go last; from the threads' own heaps, such memory would sit
// in every thread's cache and arena in turn, raising each one's high-water
// mark, and a session's end would leave holes in all of them. Taken from the
// session's own pages instead, it is reused by the next stream whatever
// thread runs it, is bounded by the most the session held at once, and goes
// back to the system whole when the session ends.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <span>

namespace http {

class SessionMemory final : public std::pmr::memory_resource {
 public:
  // Reserves the session's pages (address space only until they are used);
  // should that fail, the pools draw on the heap instead.
  SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // Room that lives as long as the session, for one user at a time.
  std::span<char> Room(std::size_t bytes);

  // The allocation functions given to nghttp2, over this memory; a failed
  // allocation is a null pointer, as the library expects of malloc.
  nghttp2_mem* ForLibrary() { return &library_; }

  // Bytes taken from the reserved pages so far (for tests): the pools' chunks
  // and the room handed out.
  std::size_t Carved() const;

 private:
  // Any thread may allocate and free (a stream's last holder frees it).
  // Blocks above a few KiB (a big body, the library's frame buffer) come from
  // the heap and go back to it when freed; the pools keep only small ones.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  // The pages, handed out in order and counted; given back all at once.
  class Carving final : public std::pmr::memory_resource {
   public:
    Carving(void* pages, std::size_t bytes) : pages_(pages, bytes) {}
    std::size_t carved = 0;

   private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
      carved += bytes;
      return pages_.allocate(bytes, alignment);
    }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
    std::pmr::monotonic_buffer_resource pages_;
  };

  // The reserved pages, unmapped after everything carved from them is gone.
  struct Reservation {
    Reservation();
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    void* pages;  // null when the reservation failed
  };

  Reservation reservation_;
  mutable std::mutex mu_;
  Carving carving_;
  std::pmr::unsynchronized_pool_resource pool_;  // blocks by size, freed ones kept for reuse
  nghttp2_mem library_;
};

}  // namespace http
