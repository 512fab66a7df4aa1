// Watches one file (the function's executable) for a change: polls its
// status, and once a change has held still for one more poll (a build has
// finished writing it) and the file is there, calls on_change on the watch's
// own thread. A replaced file (a new inode, as linkers and atomic renames
// make) counts as a change like one written in place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace localhost {

// What a change of a file shows in its status.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The file's stamp, or nullopt when it is not there.
std::optional<FileStamp> StampOf(const std::string& path);

class BinaryWatch {
 public:
  BinaryWatch(std::string path, std::chrono::milliseconds every, std::function<void()> on_change);
  ~BinaryWatch();
  BinaryWatch(const BinaryWatch&) = delete;
  BinaryWatch& operator=(const BinaryWatch&) = delete;

 private:
  void Poll();

  std::string path_;
  std::chrono::milliseconds every_;
  std::function<void()> on_change_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace localhost
