#include "env/environment.h"

#include <cstdlib>
#include <memory>

namespace env {
namespace {

std::shared_mutex& Mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

}  // namespace

std::string Get(std::string_view name) {
  std::shared_lock lock(Mutex());
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

bool IsSet(std::string_view name) {
  std::shared_lock lock(Mutex());
  return std::getenv(std::string(name).c_str()) != nullptr;
}

void Set(std::string_view name, std::string_view value) {
  std::unique_lock lock(Mutex());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

std::shared_lock<std::shared_mutex> ReadLock() { return std::shared_lock(Mutex()); }

}  // namespace env
