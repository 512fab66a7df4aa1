/*
 * Reads a whole descriptor into a string in 64 KiB chunks and fails once the total would pass the
 * cap. ReadWholeFile opens the path, or uses standard input for "-", and closes only what it
 * opened.
 */
#include "read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace localhost {

namespace {

std::expected<std::string, ReadError> ReadAll(int fd, std::size_t cap) {
  std::string out;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    // A directory opens but cannot be read: EISDIR comes here.
    if (n < 0) return std::unexpected(ReadError{ReadError::Kind::kRead, std::strerror(errno)});
    if (n == 0) return out;
    // The check runs before appending, so exactly cap bytes are accepted: with cap 100 and 100
    // bytes read, 100 > 100 is false.
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      return std::unexpected(ReadError{ReadError::Kind::kTooLarge, std::to_string(cap)});
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::string, ReadError> ReadWholeFile(const std::string& path, std::size_t cap) {
  if (path == "-") return ReadAll(STDIN_FILENO, cap);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{ReadError::Kind::kOpen, std::strerror(errno)});
  auto content = ReadAll(fd, cap);
  ::close(fd);
  return content;
}

}  // namespace localhost
