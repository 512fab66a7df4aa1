#include "testing/isolated_network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace lumotest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 50;

// The child reports in records, each a kind byte, a text and a NUL.
constexpr char kFailure = 'F';
constexpr char kNotPermitted = 'N';
constexpr char kEnd = 'E';  // the child got through its body and is about to exit

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

std::string Why(std::string_view what, int code = errno) {
  return std::string(what) + ": " + std::strerror(code);
}

// The child's end of the pipe. Failures may come from any of its threads.
class Reporter {
 public:
  explicit Reporter(UniqueFd fd) : fd_(std::move(fd)) {}

  void Send(char kind, std::string_view text = {}) {
    std::string record(1, kind);
    record += text;
    record += '\0';
    std::lock_guard lock(mutex_);
    std::string_view rest = record;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  std::mutex mutex_;
};

// Passes each failed assertion of the child on to the parent as it happens.
class FailureForwarder : public ::testing::EmptyTestEventListener {
 public:
  explicit FailureForwarder(Reporter& reporter) : reporter_(reporter) {}
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string text = result.file_name() ? result.file_name() : "unknown file";
    text += ":" + std::to_string(result.line_number()) + ": " + result.message();
    reporter_.Send(kFailure, text);
  }

 private:
  Reporter& reporter_;
};

std::expected<void, std::string> BringUpLoopback() {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(Why("socket"));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
    return std::unexpected(Why("ioctl SIOCGIFFLAGS lo"));
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) {
    return std::unexpected(Why("ioctl SIOCSIFFLAGS lo"));
  }
  return {};
}

// Lays a file with content over target, seen only in this mount namespace.
// The temporary file is unlinked at once; the mount keeps it alive.
std::expected<void, std::string> Cover(const char* target, std::string_view content) {
  std::string path = (std::filesystem::temp_directory_path() / "lumo-isolated-XXXXXX").string();
  const UniqueFd file(::mkstemp(path.data()));
  if (!file) return std::unexpected(Why("mkstemp " + path));
  ::fchmod(file.get(), 0644);
  const bool written =
      ::write(file.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const int rc = written ? ::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) : -1;
  const int code = errno;
  ::unlink(path.c_str());
  if (!written) return std::unexpected(Why("write " + path, code));
  if (rc != 0) return std::unexpected(Why(std::string("bind mount over ") + target, code));
  return {};
}

std::expected<void, std::string> SetUpNetwork() {
  // Mounts made here must not propagate back to the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(Why("mount --make-rprivate /"));
  }
  if (auto up = BringUpLoopback(); !up) return up;
  if (auto resolv = Cover("/etc/resolv.conf", "nameserver 127.0.0.1\n"); !resolv) return resolv;
  return Cover("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");
}

[[noreturn]] void RunChild(UniqueFd report_fd, const IsolatedBody& body) {
  // Not to outlive a test process that was killed itself.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Reporter reporter(std::move(report_fd));
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    const int code = errno;
    const std::string why = Why("unshare(CLONE_NEWNET | CLONE_NEWNS)", code);
    if (code == EPERM) {
      reporter.Send(kNotPermitted, why + "; an isolated network needs root (CAP_SYS_ADMIN)");
    } else {
      reporter.Send(kFailure, why);
    }
    ::_exit(0);
  }
  if (auto network = SetUpNetwork(); !network) {
    reporter.Send(kFailure, "isolated network: " + network.error());
    ::_exit(0);
  }
  // The parent prints the child's failures once; the child's own printer would
  // print them a second time. GoogleTest owns the listeners it holds.
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  const std::unique_ptr<::testing::TestEventListener> printer(
      listeners.Release(listeners.default_result_printer()));
  listeners.Append(new FailureForwarder(reporter));
  try {
    if (auto result = body(); !result) reporter.Send(kFailure, result.error());
  } catch (const std::exception& e) {
    reporter.Send(kFailure, std::string("exception: ") + e.what());
  } catch (...) {
    reporter.Send(kFailure, "unknown exception");
  }
  reporter.Send(kEnd);
  std::fflush(nullptr);
  // No exit handlers: the statics it shares with the test (temporary
  // directories, for one) belong to the test process.
  ::_exit(0);
}

// How a child that did not report its end finished.
std::string Ending(int status) {
  if (WIFSIGNALED(status)) {
    return "the child was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "the child exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

IsolatedOutcome RunInIsolatedNetwork(const IsolatedBody& body, std::chrono::milliseconds limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {IsolatedStatus::kFailed, Why("pipe2")};
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::fflush(nullptr);  // or the child flushes the test's buffered output a second time
  const pid_t pid = ::fork();
  if (pid < 0) return {IsolatedStatus::kFailed, Why("fork")};
  if (pid == 0) {
    read_end.Reset();
    RunChild(std::move(write_end), body);
  }
  write_end.Reset();

  const auto deadline = Clock::now() + limit;
  std::string received;
  bool overran = false;
  for (bool open = true; open;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      overran = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left, kPollMs))) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) open = false;
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  // The pipe closes as the child exits; wait for that exit just as long.
  int status = 0;
  pid_t reaped = 0;
  while (!overran && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (Clock::now() >= deadline) {
      overran = true;
    } else {
      ::usleep(kPollMs * 1000);
    }
  }
  if (overran) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }

  IsolatedOutcome outcome;
  bool ended = false;
  std::string failures;
  std::string_view rest = received;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (record.empty()) continue;
    const std::string_view text = record.substr(1);
    if (record[0] == kEnd) ended = true;
    if (record[0] == kFailure) failures += std::string(text) + "\n";
    if (record[0] == kNotPermitted) return {IsolatedStatus::kNotPermitted, std::string(text)};
  }
  if (overran) {
    failures += "the child overran its " + std::to_string(limit.count()) +
                " ms and was killed by its pid\n";
  } else if (!ended) {
    failures += Ending(status) + " before the end of its body\n";
  }
  if (failures.empty()) return {IsolatedStatus::kPassed, {}};
  failures.pop_back();
  return {IsolatedStatus::kFailed, failures};
}

void ExpectPassesInIsolatedNetwork(const IsolatedBody& body, std::chrono::milliseconds limit,
                                   std::source_location caller) {
  const IsolatedOutcome outcome = RunInIsolatedNetwork(body, limit);
  switch (outcome.status) {
    case IsolatedStatus::kPassed:
      return;
    case IsolatedStatus::kNotPermitted:
      GTEST_SKIP() << "no isolated network: " << outcome.text;
    case IsolatedStatus::kFailed:
      ADD_FAILURE_AT(caller.file_name(), static_cast<int>(caller.line()))
          << "in the isolated network:\n"
          << outcome.text;
      return;
  }
}

}  // namespace lumotest
