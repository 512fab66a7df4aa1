#include "env/environment.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace env {
namespace {

// setenv keeps every distinct value it was ever given, so a value set per
// invocation (the trace id) would grow the process without bound. Set uses
// putenv with entries owned here instead. A few superseded entries stay alive,
// for a reader outside this module that fetched a pointer just before a swap.
constexpr std::size_t kKeptEntries = 8;

struct Environment {
  std::shared_mutex mutex;
  std::map<std::string, std::deque<std::unique_ptr<char[]>>, std::less<>> owned;
};

Environment& Process() {
  static Environment environment;
  return environment;
}

}  // namespace

std::string Get(std::string_view name) {
  std::shared_lock lock(Process().mutex);
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

bool IsSet(std::string_view name) {
  std::shared_lock lock(Process().mutex);
  return std::getenv(std::string(name).c_str()) != nullptr;
}

void Set(std::string_view name, std::string_view value) {
  auto entry = std::make_unique<char[]>(name.size() + value.size() + 2);
  std::memcpy(entry.get(), name.data(), name.size());
  entry[name.size()] = '=';
  std::memcpy(entry.get() + name.size() + 1, value.data(), value.size());
  entry[name.size() + 1 + value.size()] = '\0';

  Environment& environment = Process();
  std::unique_lock lock(environment.mutex);
  ::putenv(entry.get());
  auto& kept = environment.owned[std::string(name)];
  kept.push_back(std::move(entry));
  if (kept.size() > kKeptEntries) kept.pop_front();
}

std::shared_lock<std::shared_mutex> ReadLock() { return std::shared_lock(Process().mutex); }

}  // namespace env
