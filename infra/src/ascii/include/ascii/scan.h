// Looking through protocol text sixteen bytes at a time, for the scans that
// run over every request and answer (field values, JSON strings). The vector
// unit compares all sixteen bytes at once; GCC and Clang lower these vector
// types to SSE2 on x86-64 and to NEON on arm64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ascii {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Whether stops marks no byte of the sixteen at text.
template <class Stops>
bool BlockPasses(const char* text, Stops stops) {
  Bytes16 block;
  std::memcpy(&block, text, sizeof block);
  const auto marked = stops(block);
  std::uint64_t halves[2];
  static_assert(sizeof marked == sizeof halves);
  std::memcpy(halves, &marked, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// How many bytes at the start of text are known to pass: blocks of sixteen
// in which stops(block) marks no byte. stops takes a Bytes16 and returns a
// lane mask (a lane of -1 where a byte must stop the scan, 0 elsewhere). The
// last block may overlap the one before, so a text of sixteen bytes or more
// that passes is passed whole; the bytes after are for the caller to look at
// one by one.
template <class Stops>
std::size_t PassingBlocks(std::string_view text, Stops stops) {
  constexpr std::size_t kBlock = sizeof(Bytes16);
  if (text.size() < kBlock) return 0;
  std::size_t at = 0;
  for (; at + kBlock <= text.size(); at += kBlock) {
    if (!BlockPasses(text.data() + at, stops)) return at;
  }
  if (at < text.size() && BlockPasses(text.data() + text.size() - kBlock, stops)) {
    return text.size();
  }
  return at;
}

}  // namespace ascii
