#include "env/environment.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "ascii/brief_lock.h"

extern char** environ;

namespace env {
namespace {

// setenv keeps every distinct value it was ever given, so a value set per
// invocation (the trace id) would grow the process without bound. Set uses
// putenv with entries owned here instead. A few superseded entries stay alive,
// for a reader outside this module that fetched a pointer just before a swap;
// the oldest one's room takes the next value, so that setting a value of the
// same length again allocates nothing.
constexpr std::size_t kKeptEntries = 8;

struct Entry {
  std::unique_ptr<char[]> text;  // "name=value"
  std::size_t room = 0;
};

// The entries Set made for one name, in a ring, and where the newest sits in
// environ.
struct Owned {
  std::array<Entry, kKeptEntries> ring;
  std::size_t newest = 0;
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
  const std::size_t bytes = name.size() + value.size() + 2;
  Environment& environment = Process();
  const auto lock = Briefly<std::unique_lock<std::shared_mutex>>(environment.mutex);
  auto it = environment.owned.find(name);
  if (it == environment.owned.end())
    it = environment.owned.emplace(std::string(name), Owned{}).first;
  Owned& kept = it->second;
  const Entry& newest = kept.ring[kept.newest];
  const std::size_t next = (kept.newest + 1) % kKeptEntries;
  Entry& entry = kept.ring[next];  // the oldest, or none yet
  if (entry.room < bytes) entry = {std::make_unique<char[]>(bytes), bytes};
  std::memcpy(entry.text.get(), name.data(), name.size());
  entry.text[name.size()] = '=';
  std::memcpy(entry.text.get() + name.size() + 1, value.data(), value.size());
  entry.text[name.size() + 1 + value.size()] = '\0';

  // putenv searches the whole environment for name; when the last value set
  // is still where it went, the new one simply takes its place, as putenv
  // would. The array itself must be the same: another writer may have moved it.
  if (newest.text && environ == kept.environment && environ[kept.slot] == newest.text.get()) {
    environ[kept.slot] = entry.text.get();
  } else {
    ::putenv(entry.text.get());
    kept.environment = nullptr;  // unless found there
    for (std::size_t slot = 0; environ != nullptr && environ[slot] != nullptr; ++slot) {
      if (environ[slot] != entry.text.get()) continue;
      kept.environment = environ;
      kept.slot = slot;
      break;
    }
  }
  kept.newest = next;
}

std::shared_lock<std::shared_mutex> ReadLock() {
  return Briefly<std::shared_lock<std::shared_mutex>>(Process().mutex);
}

}  // namespace env
