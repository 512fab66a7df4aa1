// Tickets for resuming TLS 1.3 sessions, kept per origin.
//
// An origin is a PoolKey: scheme, host (the name the certificate was verified
// for and sent as SNI), port and proxy route. A ticket is filed only under the
// origin whose full handshake verified the server, and only when it can
// resume a TLS 1.3 session; early data is stripped from it, so nothing sent on
// a resumed connection can be replayed. Each ticket is handed out once, the
// newest first; an expired one is dropped when it is looked at; a failed
// handshake to an origin drops every ticket of that origin. Bounded: a few
// tickets per origin and a few dozen origins, the oldest going first. Safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/lease.h"

struct ssl_session_st;

namespace http {

struct SslSessionFree {
  void operator()(ssl_session_st* session) const;
};
using SslSessionPtr = std::unique_ptr<ssl_session_st, SslSessionFree>;

class TlsSessionCache {
 public:
  static constexpr std::size_t kTicketsPerOrigin = 4;
  static constexpr std::size_t kOrigins = 64;

  // Files session under origin; server_name is the SNI the session was made
  // with (empty for an IP literal). A session that cannot resume TLS 1.3, or
  // that names another server, is let go; tickets of another server name
  // filed under the same origin before are dropped.
  void Put(const PoolKey& origin, std::string_view server_name, SslSessionPtr session);
  // The newest ticket of origin that has not expired at now, taken out of the
  // cache; null when there is none. Tickets made for another server name
  // than server_name are never handed out (they are dropped).
  SslSessionPtr Take(const PoolKey& origin, std::string_view server_name,
                     std::time_t now = std::time(nullptr));
  // Drops every ticket of origin.
  void Forget(const PoolKey& origin);
  // How many tickets origin has (expired ones included).
  std::size_t Count(const PoolKey& origin) const;

 private:
  struct Entry {
    PoolKey origin;
    std::string server_name;             // the SNI its sessions were made with
    std::vector<SslSessionPtr> tickets;  // oldest first
  };

  std::vector<Entry>::iterator FindLocked(const PoolKey& origin);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // least recently filed first
};

}  // namespace http
