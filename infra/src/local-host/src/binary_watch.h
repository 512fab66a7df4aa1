// Watches files (the function's executable, and the files a wrapper such as
// qemu-aarch64-static or env is given) for a change: polls their status, and
// once a change has held still for one more poll (a build has finished
// writing it) and the file is there, calls on_change with its path on the
// watch's own thread. A replaced file (a new inode, as linkers and atomic
// renames make) counts as a change like one written in place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// What --watch watches of a command line: the executable (as found on PATH)
// and every argument that names an existing regular file, each once.
std::vector<std::string> WatchedFiles(const std::string& executable,
                                      const std::vector<std::string>& command);

class BinaryWatch {
 public:
  using OnChange = std::function<void(const std::string& path)>;
  BinaryWatch(std::vector<std::string> paths, std::chrono::milliseconds every, OnChange on_change);
  ~BinaryWatch();
  BinaryWatch(const BinaryWatch&) = delete;
  BinaryWatch& operator=(const BinaryWatch&) = delete;

 private:
  void Poll();

  std::vector<std::string> paths_;
  std::chrono::milliseconds every_;
  OnChange on_change_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace localhost
