#include "binary_watch.h"

#include <sys/stat.h>

namespace localhost {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

BinaryWatch::BinaryWatch(std::string path, std::chrono::milliseconds every,
                         std::function<void()> on_change)
    : path_(std::move(path)), every_(every), on_change_(std::move(on_change)) {
  thread_ = std::thread(&BinaryWatch::Poll, this);
}

BinaryWatch::~BinaryWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void BinaryWatch::Poll() {
  std::optional<FileStamp> known = StampOf(path_);
  std::optional<FileStamp> seen = known;  // the last poll's
  // Slept in slices so that the destructor is never kept waiting long.
  const auto slice = std::min(every_, std::chrono::milliseconds(50));
  auto next = std::chrono::steady_clock::now() + every_;
  while (!stop_.load()) {
    if (std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(slice);
      continue;
    }
    next = std::chrono::steady_clock::now() + every_;
    const std::optional<FileStamp> now = StampOf(path_);
    const bool settled = now == seen;
    seen = now;
    if (settled && now && now != known) {
      known = now;
      on_change_();
    }
  }
}

}  // namespace localhost
