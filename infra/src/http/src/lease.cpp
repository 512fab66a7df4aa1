#include "http/lease.h"

#include "h2.h"
#include "http/pool.h"

namespace http {

Lease::Lease(ConnectionPtr connection, SharedPoolKey key, bool reused,
             std::shared_ptr<ConnectionPool> pool, std::string read_buffer)
    : connection_(std::move(connection)),
      key_(std::move(key)),
      reused_(reused),
      pool_(std::move(pool)),
      read_buffer_(std::move(read_buffer)) {}

Lease::Lease(std::shared_ptr<H2Session> session, SharedPoolKey key, bool reused)
    : session_(std::move(session)), key_(std::move(key)), reused_(reused) {}

Lease::Lease(Lease&&) noexcept = default;
Lease& Lease::operator=(Lease&&) noexcept = default;
Lease::~Lease() = default;

void Lease::Release() {
  if (connection_ && pool_) pool_->PutIdle(key_, std::move(connection_), std::move(read_buffer_));
  connection_.reset();
  session_.reset();
}

ConnectionPtr Lease::TakeConnection() { return std::move(connection_); }

}  // namespace http
