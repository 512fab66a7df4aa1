// Safe access to the process environment. getenv beside an unsynchronised
// setenv can crash, and invocations may run on several threads while one of
// them sets the trace id, so every read and write in the program goes through
// here: reads share a lock, writes hold it alone.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace env {

// The value of name, or empty text when unset.
std::string Get(std::string_view name);

// Whether name is set (possibly to empty text).
bool IsSet(std::string_view name);

// Sets name to value for the whole process.
void Set(std::string_view name, std::string_view value);

// Held while calling library code that reads the environment itself
// (resolver set-up, trust-store lookup, local time).
std::shared_lock<std::shared_mutex> ReadLock();

}  // namespace env
