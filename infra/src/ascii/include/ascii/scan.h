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

// How many bytes at the start of text are known to pass: whole blocks of
// sixteen in which stops(block) marks no byte. stops takes a Bytes16 and
// returns a lane mask (a lane of -1 where a byte must stop the scan, 0
// elsewhere). The bytes after are for the caller to look at one by one.
template <class Stops>
std::size_t PassingBlocks(std::string_view text, Stops stops) {
  std::size_t at = 0;
  for (; at + sizeof(Bytes16) <= text.size(); at += sizeof(Bytes16)) {
    Bytes16 block;
    std::memcpy(&block, text.data() + at, sizeof block);
    const auto marked = stops(block);
    std::uint64_t halves[2];
    static_assert(sizeof marked == sizeof halves);
    std::memcpy(halves, &marked, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  return at;
}

}  // namespace ascii
