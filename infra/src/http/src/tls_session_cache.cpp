/*
 * Keeps up to kTicketsPerOrigin TLS 1.3 tickets for each of up to kOrigins origins in one vector,
 * ordered by when each origin last had a ticket filed. Put checks and files tickets, Take removes
 * the newest unexpired one, and Forget drops an origin. Every public method holds mutex_, and
 * FindLocked assumes the caller already holds it.
 */
#include "tls_session_cache.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <string>

namespace http {

// The deleter behind SslSessionPtr, so a ticket is freed whenever the cache drops or evicts it.
void SslSessionFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

namespace {

// The library records the server name only where the server acknowledged
// it; where it did, it must be the one asked for.
bool NameFits(const SSL_SESSION* session, std::string_view server_name) {
  const char* name = SSL_SESSION_get0_hostname(session);
  // A null name means the server never acknowledged one, so the session fits any requested name.
  return !name || server_name == name;
}

bool Expired(const SSL_SESSION* session, std::time_t now) {
  // Example: a session made at time 1000 with timeout 7200 counts as expired once now reaches
  // 8200.
  return now >= SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
}

}  // namespace

std::vector<TlsSessionCache::Entry>::iterator TlsSessionCache::FindLocked(const PoolKey& origin) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& entry) { return entry.origin == origin; });
}

void TlsSessionCache::Put(const PoolKey& origin, std::string_view server_name,
                          SslSessionPtr session) {
  if (!session || SSL_SESSION_is_resumable(session.get()) != 1 ||
      SSL_SESSION_get_protocol_version(session.get()) != TLS1_3_VERSION ||
      !NameFits(session.get(), server_name)) {
    return;
  }
  // Never early data: a request sent before the handshake ends could be replayed.
  if (SSL_SESSION_set_max_early_data(session.get(), 0) != 1) return;
  const std::lock_guard lock(mutex_);
  auto entry = FindLocked(origin);
  // The same origin filed under another server name loses its old tickets before the new one goes
  // in.
  if (entry != entries_.end() && entry->server_name != server_name) {
    entries_.erase(entry);
    entry = entries_.end();
  }
  if (entry == entries_.end()) {
    // The front entry is the least recently filed, so it is evicted when all 64 origins are in
    // use.
    if (entries_.size() >= kOrigins) entries_.erase(entries_.begin());
    entries_.push_back({origin, std::string(server_name), {}});
    entry = entries_.end() - 1;
  } else if (entry != entries_.end() - 1) {
    // Moves the entry to the back and keeps the order of the others.
    std::rotate(entry, entry + 1, entries_.end());  // most recently filed last
    entry = entries_.end() - 1;
  }
  auto& tickets = entry->tickets;
  // A fifth ticket pushes out the oldest.
  if (tickets.size() >= kTicketsPerOrigin) tickets.erase(tickets.begin());
  tickets.push_back(std::move(session));
}

SslSessionPtr TlsSessionCache::Take(const PoolKey& origin, std::string_view server_name,
                                    std::time_t now) {
  const std::lock_guard lock(mutex_);
  const auto entry = FindLocked(origin);
  if (entry == entries_.end()) return nullptr;
  if (entry->server_name != server_name) {
    entries_.erase(entry);
    return nullptr;
  }
  auto& tickets = entry->tickets;
  SslSessionPtr found;
  // Expired tickets newer than the one returned are popped and freed on the way.
  while (!tickets.empty() && !found) {
    SslSessionPtr newest = std::move(tickets.back());
    tickets.pop_back();
    if (!Expired(newest.get(), now)) found = std::move(newest);
  }
  // An emptied entry is removed, so it no longer takes one of the kOrigins places.
  if (tickets.empty()) entries_.erase(entry);
  return found;
}

void TlsSessionCache::Forget(const PoolKey& origin) {
  const std::lock_guard lock(mutex_);
  const auto entry = FindLocked(origin);
  if (entry != entries_.end()) entries_.erase(entry);
}

std::size_t TlsSessionCache::Count(const PoolKey& origin) const {
  const std::lock_guard lock(mutex_);
  // Searches directly because FindLocked is not const.
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.origin == origin; });
  return entry == entries_.end() ? 0 : entry->tickets.size();
}

}  // namespace http
