#include "function_process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace localhost {

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

std::expected<std::unique_ptr<FunctionProcess>, std::string> FunctionProcess::Start(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment,
    OnExit on_exit) {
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::unique_ptr<FunctionProcess> process(new FunctionProcess());
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc =
      search
          ? ::posix_spawnp(&process->pid_, args[0], nullptr, &attributes, args.data(), envp.data())
          : ::posix_spawn(&process->pid_, args[0], nullptr, &attributes, args.data(), envp.data());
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
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  ended_.notify_all();
  if (on_exit) on_exit(status);
}

std::optional<int> FunctionProcess::ExitStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void FunctionProcess::Stop(std::chrono::milliseconds grace) {
  // Never signal without a child of our own: kill(-1) would reach every process.
  if (pid_ <= 0) return;
  std::unique_lock lock(mutex_);
  // Only the watcher reaps, so until status_ is set the pid is still ours.
  if (!status_) {
    ::kill(pid_, SIGTERM);
    if (!ended_.wait_for(lock, grace, [&] { return status_.has_value(); })) {
      ::kill(pid_, SIGKILL);
      ended_.wait(lock, [&] { return status_.has_value(); });
    }
  }
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
}

FunctionProcess::~FunctionProcess() { Stop(); }

}  // namespace localhost
