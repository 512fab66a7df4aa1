// The function's log as Lambda keeps it: the function's own output (standard
// output and standard error, read from a pipe) and the host's START, END and
// REPORT lines, in the order they happened. Each piece goes to the host's
// standard error in one write, so lines from the host's threads and the
// function never cut into each other, and the last kTailBytes of the whole
// stream are kept, which is all an invocation's tail (what Invoke returns
// for X-Amz-Log-Type: Tail) can hold. Output that came before a mark lies
// outside the tail taken from it; with invocations running at once, the
// tail holds their lines too, as they came.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/socket.h"

namespace localhost {

inline constexpr std::size_t kTailBytes = 4096;

// Writes all of text to fd, in as few writes as the descriptor takes (one,
// for a line on a terminal or a pipe); gives up on an error.
void WriteWhole(int fd, std::string_view text);

class FunctionLog {
 public:
  explicit FunctionLog(int out_fd);
  FunctionLog(const FunctionLog&) = delete;
  FunctionLog& operator=(const FunctionLog&) = delete;

  // Appends text (whole lines); written out unless echo is false.
  void Append(std::string_view text, bool echo = true);
  // Where the stream stands now, for a later Tail.
  std::uint64_t Mark() const;
  // Appends text as Append does, then gives the last kTailBytes of what came
  // since mark, text included, in the same step.
  std::string AppendAndTail(std::string_view text, bool echo, std::uint64_t mark);

 private:
  void AppendLocked(std::string_view text, bool echo);

  int out_fd_;
  mutable std::mutex mutex_;
  std::string ring_;  // the last kTailBytes of the stream, oldest first
  std::uint64_t total_ = 0;
};

// Reads the function's output from a pipe whose write end each function
// process gets as its standard output and standard error, and hands whole
// lines to the log (a line without its end once no more comes for a moment,
// or when it is over kMaxLineBytes). Drain takes in at once what the pipe
// holds: a function that wrote a line before posting its result has it in the
// log before the host writes that invocation's END line.
// Should the host itself die (killed, say), a sentinel process it started
// takes over and passes what the function still writes straight to standard
// error, so a function's last words (that it lost its host) are still seen.
class OutputPump {
 public:
  static std::expected<std::unique_ptr<OutputPump>, std::string> Start(FunctionLog& log);
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // The descriptor the function's output goes to (owned by the pump).
  int write_fd() const { return write_.fd(); }
  void Drain();

 private:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  OutputPump(FunctionLog& log, http::Socket read, http::Socket write);
  void Run();
  void StartSentinel();
  // Reads what the pipe holds; with flush, a pending partial line goes out too.
  void DrainLocked(bool flush);

  FunctionLog& log_;
  http::Socket read_;
  http::Socket write_;
  std::mutex mutex_;  // one reader at a time, and partial_
  std::string partial_;
  http::Socket alive_;  // the sentinel waits for this descriptor's end
  pid_t sentinel_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace localhost
