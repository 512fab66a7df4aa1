#include "function_log.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace localhost {
namespace {

constexpr int kQuietMs = 100;  // a partial line goes out after this long without more

}  // namespace

void WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

FunctionLog::FunctionLog(int out_fd) : out_fd_(out_fd) {}

void FunctionLog::AppendLocked(std::string_view text, bool echo) {
  if (echo) WriteWhole(out_fd_, text);
  total_ += text.size();
  if (text.size() >= kTailBytes) {
    ring_.assign(text.substr(text.size() - kTailBytes));
    return;
  }
  ring_.append(text);
  if (ring_.size() > kTailBytes) ring_.erase(0, ring_.size() - kTailBytes);
}

void FunctionLog::Append(std::string_view text, bool echo) {
  std::lock_guard lock(mutex_);
  AppendLocked(text, echo);
}

std::uint64_t FunctionLog::Mark() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::string FunctionLog::AppendAndTail(std::string_view text, bool echo, std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  AppendLocked(text, echo);
  const std::uint64_t since = total_ > mark ? total_ - mark : 0;
  const std::size_t size = since < ring_.size() ? static_cast<std::size_t>(since) : ring_.size();
  return ring_.substr(ring_.size() - size);
}

std::expected<std::unique_ptr<OutputPump>, std::string> OutputPump::Start(FunctionLog& log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("cannot make a pipe for the function's output: ") +
                           std::strerror(errno));
  }
  // http::Socket owns any descriptor: it closes it, nothing more.
  http::Socket read(fds[0]);
  http::Socket write(fds[1]);
  std::unique_ptr<OutputPump> pump(new OutputPump(log, std::move(read), std::move(write)));
  pump->StartSentinel();
  pump->thread_ = std::thread(&OutputPump::Run, pump.get());
  return pump;
}

// A shell that waits, ignoring the terminal's signals, until the host's end
// of a pipe closes (the host ended, whichever way), then copies what is left
// in the function's output to standard error. While the host lives it reads
// nothing of that output; at an orderly end there is nothing left to copy.
void OutputPump::StartSentinel() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no rescue, the rest works
  http::Socket wait_end(fds[0]);
  alive_ = http::Socket(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, wait_end.fd(), 3);
  posix_spawn_file_actions_adddup2(&actions, read_.fd(), 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"/bin/sh", "-c",
                        "trap '' INT TERM HUP; read _ <&3; exec 3<&-; exec cat <&4 >&2", nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&sentinel_, argv[0], &actions, &attributes, const_cast<char**>(argv), envp) !=
      0) {
    sentinel_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

OutputPump::OutputPump(FunctionLog& log, http::Socket read, http::Socket write)
    : log_(log), read_(std::move(read)), write_(std::move(write)) {}

OutputPump::~OutputPump() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    DrainLocked(true);
  }
  // The function is gone: with the pipe's last writer closed and the host's
  // end too, the sentinel finds nothing to copy and ends.
  write_ = http::Socket();
  alive_ = http::Socket();
  if (sentinel_ <= 0) return;
  // A grandchild of the function may still hold the pipe: the sentinel is
  // not waited for longer than a moment then, and ends with it.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(sentinel_, &status, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void OutputPump::Drain() {
  std::lock_guard lock(mutex_);
  DrainLocked(true);
}

void OutputPump::Run() {
  while (!stop_.load()) {
    pollfd p{read_.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kQuietMs);
    std::lock_guard lock(mutex_);
    // Nothing came for a moment: a line still without its end goes out as it is.
    DrainLocked(ready == 0);
  }
}

void OutputPump::DrainLocked(bool flush) {
  std::array<char, 64 * 1024> chunk;
  // The descriptor blocks (the sentinel shares it), so it is read only when
  // it has something; while the host lives nobody else reads it.
  for (;;) {
    pollfd p{read_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    const ssize_t n = ::read(read_.fd(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(chunk.data(), static_cast<std::size_t>(n));
    const std::size_t end = partial_.rfind('\n');
    if (end != std::string::npos) {
      log_.Append(std::string_view(partial_).substr(0, end + 1));
      partial_.erase(0, end + 1);
    }
    if (partial_.size() > kMaxLineBytes) {
      log_.Append(partial_);
      partial_.clear();
    }
  }
  if (flush && !partial_.empty()) {
    log_.Append(partial_);
    partial_.clear();
  }
}

}  // namespace localhost
