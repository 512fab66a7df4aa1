#include "env/environment.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "ascii/brief_lock.h"

extern char** environ;

namespace env {
namespace {

// setenv keeps every distinct value it was ever given, so a value set per
// invocation (the trace id) would grow the process without bound. Set uses
// putenv with entries owned here instead. A few superseded entries stay alive,
// for a reader outside this module that fetched a pointer just before a swap.
constexpr std::size_t kKeptEntries = 8;

// The entries Set made for one name, newest last, and where the newest sits in
// environ.
struct Owned {
  std::deque<std::unique_ptr<char[]>> entries;
  char** environment = nullptr;  // environ when the newest went in
  std::size_t slot = 0;          // its index there
};

struct Environment {
  std::shared_mutex mutex;
  std::map<std::string, Owned, std::less<>> owned;
};

Environment& Process() {
  static Environment environment;
  return environment;
}

// Every invocation's thread reads here and sets the trace id, each holding
// the lock for a moment only, so it is taken briefly (ascii::LockBriefly).
template <class Lock>
Lock Briefly(std::shared_mutex& mutex) {
  Lock lock(mutex, std::defer_lock);
  ascii::LockBriefly(lock);
  return lock;
}

}  // namespace

std::string Get(std::string_view name) {
  const std::string key(name);
  const auto lock = Briefly<std::shared_lock<std::shared_mutex>>(Process().mutex);
  const char* value = std::getenv(key.c_str());
  return value ? std::string(value) : std::string();
}

bool IsSet(std::string_view name) {
  const std::string key(name);
  const auto lock = Briefly<std::shared_lock<std::shared_mutex>>(Process().mutex);
  return std::getenv(key.c_str()) != nullptr;
}

void Set(std::string_view name, std::string_view value) {
  auto entry = std::make_unique<char[]>(name.size() + value.size() + 2);
  std::memcpy(entry.get(), name.data(), name.size());
  entry[name.size()] = '=';
  std::memcpy(entry.get() + name.size() + 1, value.data(), value.size());
  entry[name.size() + 1 + value.size()] = '\0';

  Environment& environment = Process();
  const auto lock = Briefly<std::unique_lock<std::shared_mutex>>(environment.mutex);
  auto it = environment.owned.find(name);
  if (it == environment.owned.end())
    it = environment.owned.emplace(std::string(name), Owned{}).first;
  Owned& kept = it->second;
  // putenv searches the whole environment for name; when the last value set
  // is still where it went, the new one simply takes its place, as putenv
  // would. The array itself must be the same: another writer may have moved it.
  if (!kept.entries.empty() && environ == kept.environment &&
      environ[kept.slot] == kept.entries.back().get()) {
    environ[kept.slot] = entry.get();
  } else {
    ::putenv(entry.get());
    kept.environment = nullptr;  // unless found there
    for (std::size_t slot = 0; environ != nullptr && environ[slot] != nullptr; ++slot) {
      if (environ[slot] != entry.get()) continue;
      kept.environment = environ;
      kept.slot = slot;
      break;
    }
  }
  kept.entries.push_back(std::move(entry));
  if (kept.entries.size() > kKeptEntries) kept.entries.pop_front();
}

std::shared_lock<std::shared_mutex> ReadLock() {
  return Briefly<std::shared_lock<std::shared_mutex>>(Process().mutex);
}

}  // namespace env
