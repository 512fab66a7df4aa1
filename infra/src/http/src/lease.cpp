/*
 * A Lease holds either a pooled HTTP/1 connection with its read buffer or a shared H2 session,
 * which may have a stream reserved. End runs on destruction and before move-assignment: a
 * connection still held is closed and reported to the pool as dropped, and a reserved stream is
 * given back. Release instead hands the connection and buffer back to the pool as idle. Moves
 * clear reserved_ in the source, so each stream is unreserved once.
 */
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

Lease::Lease(std::shared_ptr<H2Session> session, SharedPoolKey key, bool reused, bool reserved)
    : session_(std::move(session)), key_(std::move(key)), reused_(reused), reserved_(reserved) {}

Lease::Lease(Lease&& other) noexcept
    : connection_(std::move(other.connection_)),
      session_(std::move(other.session_)),
      key_(std::move(other.key_)),
      reused_(other.reused_),
      reserved_(std::exchange(other.reserved_, false)),
      pool_(std::move(other.pool_)),
      read_buffer_(std::move(other.read_buffer_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    End();
    connection_ = std::move(other.connection_);
    session_ = std::move(other.session_);
    key_ = std::move(other.key_);
    reused_ = other.reused_;
    reserved_ = std::exchange(other.reserved_, false);
    pool_ = std::move(other.pool_);
    read_buffer_ = std::move(other.read_buffer_);
  }
  return *this;
}

Lease::~Lease() { End(); }

void Lease::End() {
  // Dropped without Release: the connection closes, and the pool counts it gone.
  if (connection_ && pool_) pool_->Dropped(key_);
  connection_.reset();
  if (session_ && std::exchange(reserved_, false)) session_->Unreserve();
  session_.reset();
}

void Lease::Release() {
  // PutIdle takes the connection first, so the End that follows finds none to report as dropped.
  if (connection_ && pool_) pool_->PutIdle(key_, std::move(connection_), std::move(read_buffer_));
  End();
}

// The pool counts the connection gone, but the caller keeps it open.
ConnectionPtr Lease::TakeConnection() {
  if (connection_ && pool_) pool_->Dropped(key_);
  return std::move(connection_);
}

}  // namespace http
