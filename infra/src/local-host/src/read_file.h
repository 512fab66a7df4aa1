// Whole-file reads for the command line's inputs (events, environment files):
// a path, or standard input for "-", up to a size cap. A failure says what
// went wrong in the operating system's words ("No such file or directory").
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace localhost {

struct ReadError {
  enum class Kind { kOpen, kRead, kTooLarge };
  Kind kind = Kind::kRead;
  std::string reason;  // strerror text, or the cap for kTooLarge
};

// The bytes of path ("-": standard input), at most cap of them.
std::expected<std::string, ReadError> ReadWholeFile(const std::string& path, std::size_t cap);

}  // namespace localhost
