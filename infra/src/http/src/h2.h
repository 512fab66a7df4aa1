// HTTP/2 client sessions over one connection (h2 chosen in ALPN, or prior
// knowledge). A session multiplexes concurrent RoundTrip calls from several
// threads without threads of its own: one caller at a time holds the
// session's I/O turn, writes pending frames, reads batches and dispatches them
// to the streams, while the others wait each for its own stream. The holder
// wakes only the callers whose streams have news; when its own stream is done
// it hands the turn to one waiter (leader/follower, no herd). A caller with
// frames to send while the holder waits in poll wakes it through an eventfd.
//
// Guarantees: header blocks are capped (kH2MaxHeaderListBytes); body bytes
// buffered per stream never exceed the stream window, which is reopened only as
// the body is read. A body released before its end is given the drain budget
// (message.h) to end, waited for by its caller when nobody else drives the
// session and by the session when another caller does; only a stream still
// open after it is reset (CANCEL), so a warm session does not pile up resets.
// What a session keeps per stream is its own memory (h2_memory.h), bounded by
// the most streams it held at once and given back when it ends; the answer
// record, built from H2AnswerHead by AssembleAnswer on the caller's thread,
// is the caller's. The body
// bytes of an answer marked uncompressed are still the coded bytes: the layer
// that owns the decompressor wraps Answer::body.
//
// Failures say how far the request got: kNotSent when the session failed
// before any frame of the stream was written, kRefused for a stream the peer
// refused or that lies above its GOAWAY's last stream id, kUnanswered when the
// connection ended after the request went out but before its answer head
// (kNotSent again when the peer closed before any of the request arrived).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "h2_head.h"
#include "http/connection.h"
#include "http/error.h"
#include "http/message.h"

namespace http {

inline constexpr int kH2MaxInterimAnswers = 5;

// What TryReserve did.
enum class H2Promise {
  kPromised,   // a stream is promised
  kLookFirst,  // idle longer than look_after: Probe it, then ask again
  kFull,       // open, but every stream the peer allows is taken or promised
  kClosed,     // takes no new streams
};

struct H2Health {
  // Will take new streams: not failed or closed, no GOAWAY, stream ids left.
  bool open = false;
  // Open, and below the peer's limit of concurrent streams (streams promised
  // by TryReserve count).
  bool can_take_request = false;
  // Since when no stream has been in progress; empty while one is.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
};

class H2Session {
 public:
  // Takes over a connection and sends the preface and SETTINGS.
  static std::expected<std::shared_ptr<H2Session>, Error> Start(ConnectionPtr connection);

  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Sends the request and waits for its final answer head; 1xx answers are
  // skipped. The answer's body stream keeps the session alive. Safe to call
  // from several threads at once. reserved: the stream was promised by
  // TryReserve, and this call takes the promise up.
  std::expected<Answer, Error> RoundTrip(std::shared_ptr<const Request> request,
                                         bool reserved = false);

  // Promises one stream below the peer's limit of concurrent streams (counting
  // streams in progress and promised), if the session will take new streams
  // and was in use within look_after; the promise is taken up by RoundTrip or
  // given back by Unreserve. Neither takes the session's lock, so a promise
  // never waits for the caller that is taking in a batch.
  H2Promise TryReserve(std::chrono::milliseconds look_after = std::chrono::milliseconds::max());
  void Unreserve();
  // Until the peer's SETTINGS come, one stream is promised; hook is called
  // once they did (or the session ended), with no lock of the session held.
  void WhenSettled(std::function<void()> hook);

  // Takes in every frame already waiting (socket and TLS buffers), without
  // blocking, and tells what the session can do now.
  H2Health Probe();
  bool CanTakeRequest() { return Probe().can_take_request; }
  // What the session can do by what it has taken in so far; no I/O.
  H2Health State();

  // The idle time of the last Probe or I/O turn; no I/O of its own.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() const;

  struct Impl;  // shared with the answers' body streams

 private:
  explicit H2Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
