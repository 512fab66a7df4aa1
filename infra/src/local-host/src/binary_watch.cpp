/*
 * Polls a set of files on a background thread and calls a callback with each file's path once its
 * stat stamp has changed and then stayed the same for one more poll. A stamp combines device,
 * inode, size and the modification and change times in nanoseconds, so replacing or rewriting a
 * file alters it. WatchedFiles lists the executable plus every distinct argument that names a
 * regular file. Polling starts in the constructor, and the destructor stops it and waits for the
 * thread to end.
 */
#include "binary_watch.h"

#include <sys/stat.h>

#include <algorithm>

namespace localhost {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

std::vector<std::string> WatchedFiles(const std::string& executable,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> out = {executable};
  for (std::size_t i = 1; i < command.size(); ++i) {
    struct stat info {};
    const std::string& arg = command[i];
    if (::stat(arg.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (std::find(out.begin(), out.end(), arg) == out.end()) out.push_back(arg);
  }
  return out;
}

BinaryWatch::BinaryWatch(std::vector<std::string> paths, std::chrono::milliseconds every,
                         OnChange on_change)
    : paths_(std::move(paths)), every_(every), on_change_(std::move(on_change)) {
  thread_ = std::thread(&BinaryWatch::Poll, this);
}

BinaryWatch::~BinaryWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void BinaryWatch::Poll() {
  struct Watched {
    std::optional<FileStamp> known;
    std::optional<FileStamp> seen;  // the last poll's
  };
  std::vector<Watched> files;
  // Both stamps start at the current state, so files present at start are never reported.
  for (const std::string& path : paths_) files.push_back({StampOf(path), StampOf(path)});
  // Slept in slices so that the destructor is never kept waiting long.
  const auto slice = std::min(every_, std::chrono::milliseconds(50));
  auto next = std::chrono::steady_clock::now() + every_;
  while (!stop_.load()) {
    if (std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(slice);
      continue;
    }
    next = std::chrono::steady_clock::now() + every_;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      Watched& file = files[i];
      const std::optional<FileStamp> now = StampOf(paths_[i]);
      // A change is reported only when two polls in a row see the same new stamp, so a file still
      // being written is not reported midway. A file that vanishes is not reported; when it
      // returns with a new stamp, it is.
      const bool settled = now == file.seen;
      file.seen = now;
      if (settled && now && now != file.known) {
        file.known = now;
        on_change_(paths_[i]);
      }
    }
  }
}

}  // namespace localhost
