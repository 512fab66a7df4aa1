// The function as a child process: started with a given environment in a
// process group of its own (so a terminal's Ctrl-C reaches the host alone,
// which then stops it in order), its output sent where the host reads it, watched by a thread of
// its own that reaps it and reports its end, and stopped with SIGTERM, then SIGKILL after a grace
// period. The destructor stops and reaps it, so no child outlives its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace localhost {

// How a process ended, in words: "exit status 3", "signal 9 (Killed)".
std::string DescribeWaitStatus(int status);

// The executable argv0 names, as posix_spawnp would find it (on PATH when it
// has no slash): its path, or "cannot start argv0: reason".
std::expected<std::string, std::string> FindExecutable(const std::string& argv0);

class FunctionProcess {
 public:
  // Called once, on the watcher thread, with the wait status when the child ends.
  using OnExit = std::function<void(int status)>;

  // argv[0] is looked up on PATH when it has no slash; environment is complete
  // ("NAME=value" entries). The child's standard output and standard error
  // both go to output_fd (-1: both to the host's standard error).
  static std::expected<std::unique_ptr<FunctionProcess>, std::string> Start(
      const std::vector<std::string>& argv, const std::vector<std::string>& environment,
      OnExit on_exit, int output_fd = -1);
  ~FunctionProcess();
  FunctionProcess(const FunctionProcess&) = delete;
  FunctionProcess& operator=(const FunctionProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended.
  std::optional<int> ExitStatus() const;
  // The child's peak resident memory so far (or at its end), in KiB, when known.
  std::optional<std::uint64_t> PeakMemoryKib() const;
  // Sends SIGTERM to its group, waits up to grace, then SIGKILL; returns once reaped.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  FunctionProcess() = default;
  void Watch(OnExit on_exit);

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
  std::optional<std::uint64_t> final_peak_kib_;  // from the reaping wait
  std::thread watcher_;
};

}  // namespace localhost
