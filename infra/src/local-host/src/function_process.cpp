#include "function_process.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "env/environment.h"

namespace localhost {
namespace {

// Whether path is a regular file this process may execute; the reason otherwise.
std::optional<std::string> NotExecutable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return std::strerror(errno);
  return std::nullopt;
}

void SignalGroup(pid_t pid, int signal) {
  // The group is the child's own unless it left it; then the child alone.
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

std::expected<std::string, std::string> FindExecutable(const std::string& argv0) {
  if (argv0.empty()) return std::unexpected("no function command line");
  if (argv0.find('/') != std::string::npos) {
    if (auto why = NotExecutable(argv0))
      return std::unexpected("cannot start " + argv0 + ": " + *why);
    return argv0;
  }
  std::string path = env::Get("PATH");
  if (!env::IsSet("PATH")) path = "/bin:/usr/bin";  // posix_spawnp's default
  std::optional<std::string> first_reason;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
    auto why = NotExecutable(candidate);
    if (!why) return candidate;
    if (!first_reason && *why != std::strerror(ENOENT)) first_reason = *why;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::unexpected("cannot start " + argv0 + ": " +
                         first_reason.value_or("not found on PATH"));
}

std::expected<std::unique_ptr<FunctionProcess>, std::string> FunctionProcess::Start(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment,
    OnExit on_exit, int output_fd) {
  if (argv.empty()) return std::unexpected("no function command line");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn rather than fork: the host has threads, and only exec may
  // follow a fork in a threaded process. The child gets default signal
  // dispositions and an empty mask whatever the host set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // Standard output carries the host's results; the function's output is log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }

  std::unique_ptr<FunctionProcess> process(new FunctionProcess());
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc =
      search
          ? ::posix_spawnp(&process->pid_, args[0], &actions, &attributes, args.data(), envp.data())
          : ::posix_spawn(&process->pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0 || process->pid_ <= 0) {
    process->pid_ = -1;
    return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  process->watcher_ = std::thread(&FunctionProcess::Watch, process.get(), std::move(on_exit));
  return process;
}

void FunctionProcess::Watch(OnExit on_exit) {
  int status = 0;
  rusage usage{};
  bool reaped = true;
  while (::wait4(pid_, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      status = 0;
      reaped = false;
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    if (reaped) final_peak_kib_ = static_cast<std::uint64_t>(usage.ru_maxrss);
  }
  ended_.notify_all();
  if (on_exit) on_exit(status);
}

std::optional<int> FunctionProcess::ExitStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<std::uint64_t> FunctionProcess::PeakMemoryKib() const {
  {
    std::lock_guard lock(mutex_);
    if (final_peak_kib_) return final_peak_kib_;
    if (status_ || pid_ <= 0) return std::nullopt;
  }
  // "VmHWM:     1234 kB": the high-water mark of the resident set.
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    const std::size_t digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    return std::stoull(line.substr(digits));
  }
  return std::nullopt;
}

void FunctionProcess::Stop(std::chrono::milliseconds grace) {
  // Never signal without a child of our own: kill(-1) would reach every process.
  if (pid_ <= 0) return;
  std::unique_lock lock(mutex_);
  // Only the watcher reaps, so until status_ is set the pid (and its group) is still ours.
  if (!status_) {
    SignalGroup(pid_, SIGTERM);
    if (!ended_.wait_for(lock, grace, [&] { return status_.has_value(); })) {
      SignalGroup(pid_, SIGKILL);
      ended_.wait(lock, [&] { return status_.has_value(); });
    }
  }
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
}

FunctionProcess::~FunctionProcess() { Stop(); }

}  // namespace localhost
