#include "read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "fd.h"

namespace localhost {

std::expected<std::string, ReadError> ReadWholeFile(const std::string& path, std::size_t cap) {
  Fd owned;
  int fd = STDIN_FILENO;
  if (path != "-") {
    owned = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) return std::unexpected(ReadError{ReadError::Kind::kOpen, std::strerror(errno)});
    fd = owned.get();
  }
  std::string out;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A directory opens but cannot be read: EISDIR comes here.
    if (n < 0) return std::unexpected(ReadError{ReadError::Kind::kRead, std::strerror(errno)});
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      return std::unexpected(ReadError{ReadError::Kind::kTooLarge, std::to_string(cap)});
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace localhost
