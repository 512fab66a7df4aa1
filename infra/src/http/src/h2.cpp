#include "h2.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "ascii/brief_lock.h"
#include "ascii/debug_check.h"
#include "h2_memory.h"
#include "http/answer.h"
#include "http/wake_signal.h"

namespace http {

using ascii::LockBriefly;

namespace {

// The stream window bounds what one unread body can hold in memory; the
// connection window lets several such bodies be in flight at once.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::size_t kWriteBatch = 64 << 10;
constexpr std::size_t kMaxContinuations = kH2MaxHeaderListBytes / 16384 + 16;
// Reads a probe takes in at most before reuse; frames beyond are for a later turn.
constexpr int kMaxProbeReads = 64;

using Clock = std::chrono::steady_clock;

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

// Wakes the thread that holds the I/O turn out of its wait for the socket.
class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = read(fd_, &value, sizeof value);
  }

 private:
  int fd_;
};

// What RoundTrip hands out for a stream, decided once its answer head (or
// the reason there is none) is in: by its caller, or by the turn's holder for
// a caller that sleeps (see DecideForSleepers).
struct HeadOutcome {
  std::optional<Error> error;  // no answer: why
  bool whole = false;          // else whether its whole body came with the head
};

// What the session receives for a stream lives in the session's memory
// (h2_memory.h), since the holder of the turn writes it and its caller reads it.
struct Stream : std::enable_shared_from_this<Stream> {
  explicit Stream(std::pmr::memory_resource* memory) : head_block(memory), data(memory) {}

  std::int32_t id = 0;
  std::shared_ptr<const Request> request;
  // nghttp2's view of the request's header block, which RoundTrip keeps in
  // its caller's frame: nghttp2 copies it when the stream is submitted, and
  // it is emptied then (see Submit).
  std::span<const nghttp2_nv> request_nva;
  std::size_t upload_offset = 0;
  bool sent = false;             // a frame of it was written (or may have been)
  std::uint64_t write_mark = 0;  // the connection's written bytes before its first frame

  int interim = 0;
  bool head_ready = false;
  // The final answer head as received, checked; its caller builds the head
  // from it (Deliver), so that what it hands out is made by its own thread.
  H2ReceivedBlock head_block;
  bool head_ends_stream = false;

  std::pmr::string data;  // received body bytes not yet read
  std::size_t data_offset = 0;
  std::size_t discarded = 0;  // body bytes dropped after release
  bool ended = false;         // END_STREAM seen
  bool closed = false;
  bool abandoned = false;
  // Released before its end while another caller drove the session: the end
  // is awaited by the session until then (see SettleDrains).
  std::optional<Clock::time_point> drain_until;
  std::optional<Error> error;

  // Its caller, while it waits for news of this stream (see WaitFor), and
  // where it sleeps (see WakeNews).
  WakeSignal wake;
  std::optional<WakeBoard::Seat> seat;
  bool waiting = false;
  bool news = false;  // something changed since its caller last looked

  // Its caller waits in RoundTrip for the answer head; outcome is empty until
  // then. decided: the turn's holder decided outcome while the caller slept,
  // and from that release on outcome is the caller's alone, read without mu.
  bool awaiting_head = true;
  std::optional<HeadOutcome> outcome;
  std::atomic<bool> decided{false};

  std::size_t Buffered() const { return data.size() - data_offset; }
};

}  // namespace

struct H2Session::Impl : std::enable_shared_from_this<H2Session::Impl> {
  // The nghttp2 session goes first: its teardown must not see freed streams.
  ~Impl() { session.reset(); }

  // The session's own memory (h2_memory.h), first so that it outlives all
  // that use it: its streams, the map of open ones, the library's allocations
  // and the turn's read buffer.
  SessionMemory memory;

  ConnectionPtr connection;
  std::unique_ptr<nghttp2_session, SessionDeleter> session;
  WakeFd wake;
  WakeBoard board;  // before the streams, whose seats it outlives
  // The turn's holder reads into and writes from these, with mu let go. They
  // are the session's, not on each holder's stack or made anew each round, so
  // that whichever caller drives the session the memory is the same.
  std::span<char> read_buffer = memory.Room(kReadChunk);
  std::string write_buffer;

  // The locking rule: mu guards everything here and the nghttp2 session.
  // The connection is read and written only by the holder of the I/O turn
  // (an IoTurn, taken under mu), and only with mu let go; nobody else touches
  // it. A caller waits for its own stream on that stream's wake signal and
  // is woken only when the turn holder finds news of that stream
  // (Touch), or when the turn is handed to it (HandOn). The checks below
  // (HoldsTurn) fail in debug builds when the rule is broken.
  mutable std::mutex mu;
  bool turn_held = false;
  std::thread::id turn_owner;
  // Requests handed to the turn's holder, which submits them in its next
  // round, so that a caller arriving while the turn is held never waits for
  // mu (Enqueue). queue_mu is held for a few instructions only, and taken
  // under mu or alone, never the other way round. Under it: turn_active
  // mirrors turn_held, and the queue is empty whenever the turn is free.
  std::mutex queue_mu;
  bool turn_active = false;
  std::vector<std::shared_ptr<Stream>> queued;
  std::vector<std::shared_ptr<Stream>> spare_queued;
  bool polling = false;                        // the turn holder waits in poll, mu let go
  bool wake_signaled = false;                  // the wake descriptor is set and not yet drained
  std::shared_ptr<Stream> offered;             // the waiter the free turn was handed to
  std::vector<std::shared_ptr<Stream>> woken;  // waiters to wake once mu is let go
  std::vector<std::shared_ptr<Stream>> spare_woken;  // room for the next woken
  // What the pool's promise (TryReserve) reads without mu, so that a caller
  // arriving while the turn's holder takes in a batch does not wait for it:
  // taken counts the streams open and promised; limit and open mirror
  // StreamLimit() and Open(), published under mu (Publish) wherever these can
  // change, so they hold exactly those values whenever mu is free.
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> limit{1};
  std::atomic<bool> open{false};
  // Since when no stream has been open, in steady clock ticks (kBusy: one is).
  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> idle_ticks{Clock::now().time_since_epoch().count()};
  // The peer's SETTINGS came (or the session ended): its stream limit is
  // known. Until then one stream is promised, not the protocol's unlimited
  // default, and on_settled is told once it is known, with mu let go.
  bool settled = false;
  bool settled_told = false;
  std::function<void()> on_settled;
  bool goaway = false;
  std::uint32_t goaway_code = NGHTTP2_NO_ERROR;  // the error code of the peer's GOAWAY
  std::optional<Error> failed;
  // A protocol failure found while frames came in (a cap, a malformed frame or
  // block, a flood limit), with the code of the GOAWAY that answers it. The
  // session is retired for it before the I/O turn ends.
  std::optional<Error> broken;
  std::uint32_t broken_code = NGHTTP2_PROTOCOL_ERROR;
  bool broken_by_library = false;  // its cause then gains the code of the GOAWAY sent
  std::uint32_t sent_goaway_code = NGHTTP2_NO_ERROR;
  std::pmr::map<std::int32_t, std::shared_ptr<Stream>> streams{&memory};  // open streams
  // The header block being received. Blocks of different streams never
  // interleave, so one list serves them all, and keeps its room.
  H2ReceivedBlock block{&memory};
  std::size_t block_bytes = 0;
  std::vector<std::shared_ptr<Stream>> batch;     // streams whose frames are being written
  std::vector<std::shared_ptr<Stream>> draining;  // released bodies whose end is awaited

  std::expected<void, Error> Init();
  std::expected<Answer, Error> RoundTrip(std::shared_ptr<const Request> request, bool reserved);
  H2Health Probe(bool take_in_waiting);
  H2Promise TryReserve(std::chrono::milliseconds look_after);
  void Unreserve();

  // Body stream operations.
  std::expected<std::size_t, Error> ReadBody(Stream& stream, std::span<char> out);
  void Abandon(Stream& stream);
  // Forgets the drained streams that ended and resets (CANCEL) the ones past
  // their drain time or budget; returns the earliest drain time still ahead.
  std::optional<Clock::time_point> SettleDrains();
  // SettleDrains by a caller that does no I/O: the turn's holder, if it waits
  // in poll, is woken to send the resets; with the turn free they go out with
  // the next turn.
  void SettleResetsDue(std::unique_lock<std::mutex>& lock) {
    if (draining.empty()) return;
    SettleDrains();
    if (turn_held) Kick(lock);
  }

  // Runs I/O turns (or waits for news of stream) until done() holds, the
  // session fails or the deadline passes; tells whether done() holds, with
  // lock held. kDecided: the holder decided the outcome of the head that
  // stream's caller slept for, and lock is not taken again.
  enum class Waited { kDone, kNotDone, kDecided };
  Waited WaitFor(std::unique_lock<std::mutex>& lock, Stream& stream,
                 const std::function<bool()>& done,
                 std::optional<Clock::time_point> deadline = std::nullopt);
  // Whether what RoundTrip hands out for stream is known.
  static bool HeadDecided(const Stream& stream) {
    return stream.head_ready || stream.error.has_value() || stream.closed;
  }
  // Under mu, once HeadDecided (or the session failed): what RoundTrip hands
  // out. For a whole answer the stream is done here and its window is given
  // back; its caller takes the bytes (Deliver).
  HeadOutcome DecideHead(Stream& stream);
  // By the holder, before it wakes them: decides the outcome for the callers
  // whose head came, so that they return without taking mu again.
  void DecideForSleepers();
  // The answer of a decided stream; no lock taken.
  std::expected<Answer, Error> Deliver(const std::shared_ptr<Stream>& stream,
                                       std::shared_ptr<const Request> request);
  // Hands a request to the turn's holder without mu; false when the turn is
  // free (the caller then takes mu and the turn itself).
  bool Enqueue(const std::shared_ptr<Stream>& stream);
  // Under queue_mu: whether the caller is to set the wake descriptor, which
  // the holder waiting in poll wants set once (it is then so until drained).
  bool ClaimWakeLocked() {
    if (!polling || wake_signaled) return false;
    wake_signaled = true;
    return true;
  }
  // No stream is open any more: the session is idle from now.
  void MarkIdleIfNoStreams() {
    if (streams.empty()) {
      idle_ticks.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
  }
  // By the turn's holder: submits the queued requests; a request refused or
  // failed before it was submitted is its caller's news. last: the turn ends.
  void SubmitQueued(bool last);
  // Submits stream's request, or tells why it cannot go out.
  std::optional<Error> Submit(const std::shared_ptr<Stream>& stream);
  bool HoldsTurn() const { return turn_held && turn_owner == std::this_thread::get_id(); }
  // Marks news of stream; its caller, if it waits, is woken by WakeNews.
  void Touch(Stream& stream) {
    LUMO_DCHECK(HoldsTurn());
    if (!stream.waiting || stream.news) return;
    stream.news = true;
    woken.push_back(stream.shared_from_this());
  }
  // With the turn free, hands it to one caller that waits without news, so
  // that somebody reads for it; nobody else is woken.
  void HandOn();
  // Wakes the callers marked by Touch and HandOn, with mu let go.
  void WakeNews(std::unique_lock<std::mutex>& lock);
  std::size_t StreamLimit() const {
    if (!settled) return 1;
    return nghttp2_session_get_remote_settings(session.get(),
                                               NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  // Tells on_settled, once, that the stream limit is known; with mu let go.
  void TellSettled(std::unique_lock<std::mutex>& lock) {
    if (!settled || settled_told || !on_settled) return;
    settled_told = true;
    const std::function<void()> hook = std::move(on_settled);
    lock.unlock();
    hook();
    LockBriefly(lock);
  }
  void Publish() {
    limit.store(StreamLimit(), std::memory_order_release);
    open.store(Open(), std::memory_order_release);
  }
  std::optional<Clock::time_point> IdleSince() const {
    const Clock::rep ticks = idle_ticks.load(std::memory_order_acquire);
    if (ticks == kBusy) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }
  bool Open() const {
    return !failed && !goaway && nghttp2_session_check_request_allowed(session.get()) &&
           nghttp2_session_get_next_stream_id(session.get()) <= 0x7fffffff;
  }
  // One turn: sends what is queued, then waits up to wait (negative: without
  // limit) for bytes and takes in one batch. Returns whether bytes came in.
  bool IoRound(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);
  bool Flush(std::unique_lock<std::mutex>& lock);
  // Takes in, without blocking, what the peer sent before a write failed (a
  // GOAWAY refuses the streams above it); returns whether its close was there.
  bool TakeInWaiting(std::unique_lock<std::mutex>& lock);
  void Kick(std::unique_lock<std::mutex>& lock);
  void Break(Error cause, std::uint32_t code = NGHTTP2_PROTOCOL_ERROR) {
    if (broken) return;
    broken = std::move(cause);
    broken_code = code;
  }
  // A connection error the library found, in its words ("http2: " + text).
  void BreakConnection(std::string text) {
    if (broken) return;
    Break(Error{"http2: " + std::move(text)});
    broken_by_library = true;
  }
  // Ends a broken session by the I/O turn's holder: GOAWAY goes out, every
  // open stream fails (one none of whose frames was written may go out
  // elsewhere) and the connection shuts at once. It is never handed out again.
  void Retire(std::unique_lock<std::mutex>& lock);
  // Takes in bytes read from the connection; false once the session failed.
  bool Receive(std::unique_lock<std::mutex>& lock, std::span<const char> bytes);
  // The cause of an end of stream from the peer: its GOAWAY's code, if any.
  Error ClosedByPeer() const {
    if (goaway_code == NGHTTP2_NO_ERROR) return Error{"http2: server closed the connection"};
    return Error{std::string("http2: server sent GOAWAY (") + nghttp2_http2_strerror(goaway_code) +
                 ") and closed the connection"};
  }
  // closed_by_peer: the connection ended cleanly, after which a stream none
  // of whose bytes the peer acknowledged counts as never sent.
  void Fail(Error error, bool closed_by_peer = false);
  // The failure of a stream whose session failed: how far it got decides the kind.
  Error StreamFailure(const Stream& stream, const Error& failure,
                      bool closed_by_peer = false) const {
    ErrorKind kind = ErrorKind::kOther;
    if (!stream.sent || (closed_by_peer && !stream.head_ready &&
                         connection->NoneAcknowledgedSince(stream.write_mark))) {
      kind = ErrorKind::kNotSent;
    } else if (!stream.head_ready) {
      kind = ErrorKind::kUnanswered;
    }
    return Error{failure.message, kind};
  }

  Stream* Find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // A stream the peer broke the protocol on: it fails with message, and so
  // does the session (see Retire).
  void FailStream(Stream& stream, std::string message, std::uint32_t code) {
    if (!stream.error) stream.error = Error{std::move(message)};
    Touch(stream);
    Break(*stream.error, code);
  }

  // nghttp2 callbacks; all run under mu, inside mem_recv or mem_send.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                            void* user);
  static int OnError(nghttp2_session*, int lib_error, const char* message, std::size_t length,
                     void* user);
  static ssize_t ReadUpload(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void* user);
  void OnHeadBlock(Stream& stream, bool end_stream);
};

namespace {

// The I/O turn, held from construction to destruction, both under mu. Its
// end hands the turn on (to one waiter at most) and wakes the callers whose
// streams have news.
class IoTurn {
 public:
  IoTurn(H2Session::Impl& impl, std::unique_lock<std::mutex>& lock) : impl_(impl), lock_(lock) {
    LUMO_DCHECK(lock_.owns_lock());
    LUMO_DCHECK(!impl_.turn_held);
    impl_.turn_held = true;
    impl_.turn_owner = std::this_thread::get_id();
    impl_.offered.reset();  // somebody drives the session now
    std::lock_guard queue(impl_.queue_mu);
    LUMO_DCHECK(impl_.queued.empty());  // a free turn leaves nothing queued
    impl_.turn_active = true;
  }
  ~IoTurn() {
    LUMO_DCHECK(lock_.owns_lock());
    LUMO_DCHECK(impl_.HoldsTurn());
    impl_.SubmitQueued(true);  // nobody is left to submit them
    impl_.turn_held = false;
    impl_.turn_owner = {};
    impl_.HandOn();
    impl_.WakeNews(lock_);
    impl_.TellSettled(lock_);
  }
  IoTurn(const IoTurn&) = delete;
  IoTurn& operator=(const IoTurn&) = delete;

 private:
  H2Session::Impl& impl_;
  std::unique_lock<std::mutex>& lock_;
};

// The answer's body: reads from the stream's buffer, reopening the window as
// bytes are taken; destruction releases the stream.
class H2Body final : public BodyStream {
 public:
  H2Body(std::shared_ptr<H2Session::Impl> impl, std::shared_ptr<Stream> stream)
      : impl_(std::move(impl)), stream_(std::move(stream)) {}
  ~H2Body() override { impl_->Abandon(*stream_); }
  std::expected<std::size_t, Error> Read(std::span<char> out) override {
    return impl_->ReadBody(*stream_, out);
  }

 private:
  std::shared_ptr<H2Session::Impl> impl_;
  std::shared_ptr<Stream> stream_;
};

// The body of an answer that was complete when its head was handed out,
// copied out of the session by its caller, so reading it takes no lock.
class H2WholeBody final : public BodyStream {
 public:
  explicit H2WholeBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, Error> Read(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

int H2Session::Impl::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  self->block.clear();
  self->block_bytes = 0;
  return 0;
}

int H2Session::Impl::OnHeader(nghttp2_session*, const nghttp2_frame* frame,
                              const std::uint8_t* name, std::size_t namelen,
                              const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                              void* user) {
  auto* self = static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = self->Find(frame->hd.stream_id);
  if (!stream || stream->error) return 0;
  // The usual per-field overhead of 32 bytes keeps many tiny fields bounded too.
  self->block_bytes += namelen + valuelen + 32;
  if (self->block_bytes > kH2MaxHeaderListBytes) {
    stream->error = Error{"server response headers exceeded " +
                          std::to_string(kH2MaxHeaderListBytes) + " bytes; aborted"};
    self->Touch(*stream);
    self->Break(*stream->error, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view name_text(reinterpret_cast<const char*>(name), namelen);
  const std::string_view value_text(reinterpret_cast<const char*>(value), valuelen);
  if (stream->head_ready) {
    // Trailers: counted and checked, not kept. No pseudo-header among them.
    auto problem = H2FieldProblem(name_text, value_text);
    if (!problem && name_text.starts_with(':')) {
      problem = "malformed response from server: pseudo header in trailers";
    }
    if (problem) {
      self->FailStream(*stream, std::move(*problem), NGHTTP2_PROTOCOL_ERROR);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }
  self->block.emplace_back(name_text, value_text);
  return 0;
}

void H2Session::Impl::OnHeadBlock(Stream& stream, bool end_stream) {
  const auto checked = H2CheckHead(block);
  if (!checked) {
    block.clear();
    FailStream(stream, std::move(checked.error().message), NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  const int code = *checked;
  if (code >= 100 && code <= 199) {
    block.clear();
    if (end_stream) {
      FailStream(stream,
                 "malformed response from server: 1xx informational response ended the stream",
                 NGHTTP2_PROTOCOL_ERROR);
    } else if (++stream.interim > kH2MaxInterimAnswers) {
      FailStream(stream, "too many 1xx informational responses", NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return;
  }
  stream.head_block = std::move(block);  // the same memory: its room moves over
  block.clear();
  stream.head_ends_stream = end_stream;
  stream.head_ready = true;
  Touch(stream);
}

int H2Session::Impl::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Impl*>(user);
  bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      self->goaway = true;
      self->goaway_code = frame->goaway.error_code;
      self->settled = true;
      return 0;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->settled = true;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      Stream* stream = self->Find(frame->hd.stream_id);
      if (!stream || stream->error) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_ready) {
        self->OnHeadBlock(*stream, end_stream);
        if (stream->error) return 0;
      } else if (frame->hd.type == NGHTTP2_DATA && !stream->head_ready) {
        self->FailStream(*stream, "malformed response from server: body before the header block",
                         NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      if (end_stream) {
        stream->ended = true;
        self->Touch(*stream);
      }
      return 0;
    }
    default:
      return 0;
  }
}

int H2Session::Impl::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    // The library ends the connection for an error it found in what came in;
    // its reason rides in the GOAWAY's debug data.
    self->sent_goaway_code = frame->goaway.error_code;
    const auto* reason = reinterpret_cast<const char*>(frame->goaway.opaque_data);
    self->BreakConnection(frame->goaway.opaque_data_len > 0
                              ? std::string(reason, frame->goaway.opaque_data_len)
                              : std::string("connection error"));
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams.find(frame->hd.stream_id);
  if (it == self->streams.end()) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) self->batch.push_back(it->second);
  // The whole request is out: the session lets go of it, so that its caller,
  // who made it, is the one to free it.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) it->second->request.reset();
  return 0;
}

int H2Session::Impl::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                 const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<Impl*>(user);
  Stream* stream = self->Find(id);
  if (!stream || stream->abandoned || stream->error || !stream->head_ready) {
    // Nobody will read these bytes: give the window back at once.
    nghttp2_session_consume(session, id, len);
    if (stream) {
      stream->discarded += len;
      if (stream->discarded > kDrainWireLimit) self->Touch(*stream);
    }
    return 0;
  }
  if (stream->data_offset == stream->data.size()) {
    stream->data.clear();
    stream->data_offset = 0;
  }
  stream->data.append(reinterpret_cast<const char*>(data), len);
  self->Touch(*stream);
  return 0;
}

int H2Session::Impl::OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code,
                                   void* user) {
  auto* self = static_cast<Impl*>(user);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  Stream& stream = *it->second;
  stream.closed = true;
  self->Touch(stream);
  if (!stream.ended && !stream.error) {
    if (code == NGHTTP2_REFUSED_STREAM) {
      // Also how streams above the last stream id of a GOAWAY end.
      stream.error =
          Error{self->goaway ? "http2: server sent GOAWAY and did not process the request"
                             : "http2: server refused the stream before processing the request",
                ErrorKind::kRefused};
    } else {
      stream.error =
          Error{std::string("http2: stream closed by server before the answer was complete (") +
                    nghttp2_http2_strerror(code) + ")",
                stream.head_ready ? ErrorKind::kOther : ErrorKind::kUnanswered};
    }
  }
  self->streams.erase(it);
  self->taken.fetch_sub(1, std::memory_order_acq_rel);
  self->MarkIdleIfNoStreams();
  return 0;
}

int H2Session::Impl::OnInvalidFrame(nghttp2_session*, const nghttp2_frame*, int lib_error,
                                    void* user) {
  static_cast<Impl*>(user)->BreakConnection(nghttp2_strerror(lib_error));
  return 0;
}

// The library's own account of a connection error it found, in its words.
int H2Session::Impl::OnError(nghttp2_session*, int, const char* message, std::size_t length,
                             void* user) {
  static_cast<Impl*>(user)->BreakConnection(std::string(message, length));
  return 0;
}

ssize_t H2Session::Impl::ReadUpload(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* flags,
                                    nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  const std::string& body = *stream->request->body;
  std::size_t n = std::min(length, body.size() - stream->upload_offset);
  std::memcpy(buf, body.data() + stream->upload_offset, n);
  stream->upload_offset += n;
  if (stream->upload_offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

std::expected<void, Error> H2Session::Impl::Init() {
  if (wake.fd() < 0)
    return std::unexpected(Error{"http2: eventfd: " + std::string(std::strerror(errno))});
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) {
    return std::unexpected(Error{"http2: out of memory"});
  }
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &OnStreamClose);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks.get(), &OnInvalidFrame);
  nghttp2_session_callbacks_set_error_callback2(callbacks.get(), &OnError);

  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) return std::unexpected(Error{"http2: out of memory"});
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  // The answer rules (status checks, 1xx handling) are ours; the window is
  // reopened only as bodies are read, which bounds what is buffered.
  nghttp2_option_set_no_http_messaging(option.get(), 1);
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  nghttp2_option_set_max_send_header_block_length(option.get(), kH2MaxHeaderListBytes);
  // Enough CONTINUATION frames (at the default 16 KiB frame size) for a block
  // to reach the header list cap, which then fails only its stream.
  nghttp2_option_set_max_continuations(option.get(), kMaxContinuations);

  nghttp2_session* raw_session = nullptr;
  if (nghttp2_session_client_new3(&raw_session, callbacks.get(), this, option.get(),
                                  memory.ForLibrary()) != 0) {
    return std::unexpected(Error{"http2: out of memory"});
  }
  session.reset(raw_session);

  std::array<nghttp2_settings_entry, 3> settings = {{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListBytes},
  }};
  int rv =
      nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(session.get(), NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindow);
  if (rv != 0) return std::unexpected(Error{std::string("http2: ") + nghttp2_strerror(rv)});

  std::unique_lock lock(mu, std::defer_lock);
  LockBriefly(lock);
  IoTurn turn(*this, lock);
  Publish();
  if (!Flush(lock)) return std::unexpected(*failed);
  return {};
}

void H2Session::Impl::Fail(Error error, bool closed_by_peer) {
  if (!failed) failed = Error{std::move(error.message)};
  settled = true;
  Publish();
  draining.clear();
  for (auto& [id, stream] : streams) {
    if (!stream->ended && !stream->error) {
      stream->error = StreamFailure(*stream, *failed, closed_by_peer);
    }
    Touch(*stream);
  }
}

void H2Session::Impl::HandOn() {
  if (turn_held || offered || failed) return;
  for (auto& [id, stream] : streams) {
    if (stream->waiting && !stream->news) {
      offered = stream;
      woken.push_back(stream);
      return;
    }
  }
}

void H2Session::Impl::WakeNews(std::unique_lock<std::mutex>& lock) {
  if (woken.empty()) return;
  DecideForSleepers();
  // Each stream is held here, so its signal outlives the wake. The two
  // vectors trade places, so waking allocates nothing once they have room.
  std::vector<std::shared_ptr<Stream>> wake = std::move(spare_woken);
  wake.swap(woken);
  lock.unlock();
  // The waiters that sleep are woken with a futex call for each word of the
  // board they sleep on, and the few without a seat there two to a call.
  WakeBoard::Round round;
  WakeSignal* unpaired = nullptr;
  for (const auto& stream : wake) {
    if (!stream->wake.MarkPosted()) continue;
    if (const int slot = stream->seat->slot(); slot >= 0) {
      round.Add(slot);
    } else if (unpaired == nullptr) {
      unpaired = &stream->wake;
    } else {
      WakeSignal::WakeTwo(*unpaired, stream->wake);
      unpaired = nullptr;
    }
  }
  if (unpaired != nullptr) unpaired->WakeOne();
  board.Wake(round);
  wake.clear();
  LockBriefly(lock);
  if (wake.capacity() > spare_woken.capacity()) spare_woken = std::move(wake);
}

bool H2Session::Impl::Flush(std::unique_lock<std::mutex>& lock) {
  LUMO_DCHECK(HoldsTurn());
  while (!failed) {
    std::string& out = write_buffer;
    out.clear();
    batch.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session.get(), &data);
      if (n < 0) {
        Fail(Error{std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))});
        return false;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    Publish();  // a GOAWAY going out ends new streams
    if (out.empty()) return true;
    std::vector<std::shared_ptr<Stream>> writing = std::move(batch);
    batch.clear();
    const std::uint64_t mark = connection->WrittenBytes();
    lock.unlock();
    auto written = connection->Write(out);
    LockBriefly(lock);
    // Only a write that put nothing on the wire leaves its requests unsent.
    if (written || written.error().kind != ErrorKind::kNotSent) {
      for (auto& stream : writing) {
        if (!stream->sent) stream->write_mark = mark;
        stream->sent = true;
      }
    }
    if (!written) {
      const bool closed = TakeInWaiting(lock);
      Fail(written.error(), closed);
    } else if (broken) {
      Retire(lock);  // what went out ended the connection (a GOAWAY for an error)
    }
  }
  return false;
}

bool H2Session::Impl::TakeInWaiting(std::unique_lock<std::mutex>& lock) {
  LUMO_DCHECK(HoldsTurn());
  const std::span<char> buf = read_buffer;
  for (int reads = 0; reads < kMaxProbeReads; ++reads) {
    lock.unlock();
    const bool readable = connection->WaitReadable(std::chrono::milliseconds(0));
    std::expected<std::size_t, Error> got = 0;
    if (readable) got = connection->Read(buf);
    LockBriefly(lock);
    if (!readable || !got) return false;
    if (*got == 0) return true;
    if (!Receive(lock, buf.first(*got))) return false;
  }
  return false;
}

bool H2Session::Impl::Receive(std::unique_lock<std::mutex>& lock, std::span<const char> bytes) {
  const ssize_t rv = nghttp2_session_mem_recv(
      session.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) BreakConnection(nghttp2_strerror(static_cast<int>(rv)));
  Publish();  // SETTINGS or GOAWAY may have come
  if (!broken) return true;
  Retire(lock);
  return false;
}

void H2Session::Impl::Retire(std::unique_lock<std::mutex>& lock) {
  LUMO_DCHECK(HoldsTurn());
  // A GOAWAY the library already queued for the same failure stays the only one.
  nghttp2_session_terminate_session(session.get(), broken_code);
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session.get(), &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (broken_by_library && sent_goaway_code != NGHTTP2_NO_ERROR) {
    broken->message += std::string(" (") + nghttp2_http2_strerror(sent_goaway_code) + ")";
  }
  Fail(*broken);
  // Every other caller sees the failure and does no more I/O: the turn's
  // holder has the connection to itself.
  lock.unlock();
  if (!out.empty()) (void)connection->Write(out);
  ::shutdown(connection->Fd(), SHUT_RDWR);
  LockBriefly(lock);
}

bool H2Session::Impl::IoRound(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
  LUMO_DCHECK(HoldsTurn());
  SubmitQueued(false);
  WakeNews(lock);  // requests that cannot go out
  const std::optional<Clock::time_point> drain_by = SettleDrains();
  if (!Flush(lock)) return false;
  if (!nghttp2_session_want_read(session.get()) && !nghttp2_session_want_write(session.get())) {
    Fail(goaway_code == NGHTTP2_NO_ERROR ? Error{"http2: connection closed"} : ClosedByPeer());
    return false;
  }
  if (drain_by && wait.count() != 0) {
    // Back in time to reset a drained stream whose end does not come.
    const auto left =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::ceil<std::chrono::milliseconds>(*drain_by - Clock::now()));
    wait = wait.count() < 0 ? left : std::min(wait, left);
  }
  // While the holder waits in poll, a caller with frames to send sets the
  // wake descriptor (Kick); it is drained here, and set once at most.
  {
    std::lock_guard queue(queue_mu);
    // Requests came in while frames went out: they go out first.
    if (!queued.empty() && wait.count() != 0) return false;
    polling = wait.count() != 0;
  }
  bool drained = false;
  lock.unlock();
  // A wait polls the socket anyway; a look first is needed only for input
  // already taken off it, which the socket cannot tell of.
  bool readable = (wait.count() == 0 || connection->HoldsUnreadInput()) &&
                  connection->WaitReadable(std::chrono::milliseconds(0));
  if (!readable && wait.count() != 0) {
    std::array<pollfd, 2> fds = {{{connection->Fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    int n = poll(fds.data(), fds.size(), wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
    if (n > 0 && fds[1].revents) {
      wake.Drain();
      drained = true;
    }
    readable = n > 0 && fds[0].revents;
  }
  const std::span<char> buf = read_buffer;
  std::size_t taken = 0;
  std::expected<std::size_t, Error> end = 1;  // 0 or a failure: how the connection ended
  while (readable) {
    end = connection->Read(buf.subspan(taken));
    if (!end || *end == 0) break;
    taken += *end;
    // Records already taken off the socket (a TLS read hands out one at a
    // time) join the batch: one take-in under mu and one round of wakes for
    // all of them, with no syscall more.
    if (taken == buf.size() || !connection->HoldsUnreadInput() ||
        !connection->WaitReadable(std::chrono::milliseconds(0))) {
      break;
    }
  }
  LockBriefly(lock);
  {
    std::lock_guard queue(queue_mu);
    polling = false;
    if (drained) wake_signaled = false;
  }
  if (!readable) return false;  // woken up (new frames to send), or nothing waiting
  if (taken > 0 && !Receive(lock, buf.first(taken))) return false;
  if (!end) {
    Fail(end.error());
    return false;
  }
  if (*end == 0) {
    Fail(ClosedByPeer(), true);
    return false;
  }
  WakeNews(lock);
  TellSettled(lock);
  SubmitQueued(false);  // what came in meanwhile goes out with this write
  Flush(lock);
  return true;
}

H2Session::Impl::Waited H2Session::Impl::WaitFor(std::unique_lock<std::mutex>& lock, Stream& stream,
                                                 const std::function<bool()>& done,
                                                 std::optional<Clock::time_point> deadline) {
  stream.waiting = true;
  std::optional<IoTurn> turn;
  while (!done() && !failed) {
    std::chrono::milliseconds wait(-1);
    if (deadline) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (wait.count() <= 0) break;
    }
    if (!turn && turn_held) {
      // Frames of ours wait to go out: the holder, if it waits in poll, is woken.
      Kick(lock);
      stream.news = false;
      const bool head_due = stream.awaiting_head;
      stream.wake.Arm();
      lock.unlock();
      stream.seat->Wait(stream.wake, deadline);
      if (head_due && stream.decided.load(std::memory_order_acquire)) return Waited::kDecided;
      LockBriefly(lock);
      continue;
    }
    if (!turn) turn.emplace(*this, lock);
    IoRound(lock, wait);
  }
  stream.waiting = false;
  stream.news = false;
  if (turn) {
    turn.reset();  // hands the turn on
  } else if (offered.get() == &stream) {
    // Handed the turn, but done without it: the next waiter gets it.
    offered.reset();
    HandOn();
    WakeNews(lock);
  }
  return done() ? Waited::kDone : Waited::kNotDone;
}

// Gets queued frames (WINDOW_UPDATE, RST_STREAM, a new request) on their way:
// by the turn holder, woken if it waits in poll, or in a turn of our own.
void H2Session::Impl::Kick(std::unique_lock<std::mutex>& lock) {
  if (failed || !nghttp2_session_want_write(session.get())) return;
  if (turn_held) {
    bool signal = false;
    {
      std::lock_guard queue(queue_mu);
      signal = ClaimWakeLocked();
    }
    if (signal) wake.Signal();
    return;
  }
  IoTurn turn(*this, lock);
  Flush(lock);
}

H2Health H2Session::Impl::Probe(bool take_in_waiting) {
  std::unique_lock lock(mu, std::defer_lock);
  LockBriefly(lock);
  // Everything already waiting goes in, or a close queued behind the last
  // answer's frames would stay unseen until the next request ran into it.
  if (take_in_waiting && !failed && !turn_held) {
    IoTurn turn(*this, lock);
    for (int reads = 0; reads < kMaxProbeReads && IoRound(lock, std::chrono::milliseconds(0));
         ++reads) {
    }
  } else if (take_in_waiting) {
    SettleResetsDue(lock);
  }
  H2Health health;
  // Every change of Open() or StreamLimit() is published before mu is let go.
  LUMO_DCHECK(open.load() == Open() && limit.load() == StreamLimit());
  health.idle_since = IdleSince();
  health.open = Open();
  health.can_take_request = health.open && taken.load() < StreamLimit();
  return health;
}

bool H2Session::Impl::Enqueue(const std::shared_ptr<Stream>& stream) {
  bool signal = false;
  {
    std::unique_lock queue(queue_mu, std::defer_lock);
    LockBriefly(queue);
    if (!turn_active) return false;
    queued.push_back(stream);
    signal = ClaimWakeLocked();
  }
  if (signal) wake.Signal();
  return true;
}

void H2Session::Impl::SubmitQueued(bool last) {
  LUMO_DCHECK(HoldsTurn());
  std::vector<std::shared_ptr<Stream>> submit = std::move(spare_queued);
  {
    std::lock_guard queue(queue_mu);
    submit.swap(queued);
    if (last) turn_active = false;
  }
  for (const auto& stream : submit) {
    stream->waiting = true;  // its caller sleeps until news
    if (auto refused = Submit(stream)) {
      stream->error = std::move(*refused);
      Touch(*stream);
    }
  }
  submit.clear();
  if (submit.capacity() > spare_queued.capacity()) spare_queued = std::move(submit);
}

std::optional<Error> H2Session::Impl::Submit(const std::shared_ptr<Stream>& stream) {
  std::optional<Error> refused;
  if (goaway) {
    refused =
        Error{"http2: server sent GOAWAY; no new requests on this connection", ErrorKind::kRefused};
  } else if (failed) {
    refused = StreamFailure(*stream, *failed);
  } else {
    nghttp2_data_provider upload{};
    upload.source.ptr = stream.get();
    upload.read_callback = &ReadUpload;
    const bool with_data = stream->request->body && !stream->request->body->empty();
    const std::int32_t id =
        nghttp2_submit_request(session.get(), nullptr, stream->request_nva.data(),
                               stream->request_nva.size(), with_data ? &upload : nullptr, nullptr);
    if (id >= 0) {
      stream->id = id;
      streams.emplace(id, stream);
    } else {
      refused = Error{std::string("http2: ") + nghttp2_strerror(id), ErrorKind::kNotSent};
    }
  }
  stream->request_nva = {};  // copied by nghttp2, or never to go out
  if (refused) {
    Unreserve();
    MarkIdleIfNoStreams();
  }
  Publish();  // the stream ids may have run out
  return refused;
}

H2Promise H2Session::Impl::TryReserve(std::chrono::milliseconds look_after) {
  // No lock: a promise is a place in taken below the published limit. One
  // made as the session closes is given back at once, and one that slips in
  // just before is refused by RoundTrip as not sent.
  if (!open.load(std::memory_order_acquire)) return H2Promise::kClosed;
  if (look_after != std::chrono::milliseconds::max()) {
    const auto since = IdleSince();
    if (since && Clock::now() - *since >= look_after) return H2Promise::kLookFirst;
  }
  std::size_t now_taken = taken.load(std::memory_order_acquire);
  do {
    if (now_taken >= limit.load(std::memory_order_acquire)) return H2Promise::kFull;
  } while (!taken.compare_exchange_weak(now_taken, now_taken + 1, std::memory_order_acq_rel));
  if (!open.load(std::memory_order_acquire)) {
    Unreserve();
    return H2Promise::kClosed;
  }
  return H2Promise::kPromised;
}

void H2Session::Impl::Unreserve() {
  [[maybe_unused]] const std::size_t before = taken.fetch_sub(1, std::memory_order_acq_rel);
  LUMO_DCHECK(before > 0);
}

std::expected<Answer, Error> H2Session::Impl::RoundTrip(std::shared_ptr<const Request> request,
                                                        bool reserved_stream) {
  // The header block stays in this frame, so that the thread that made it
  // frees it: RoundTrip returns only once its stream was submitted (nghttp2
  // then holds its own copy), refused, or failed with the session, after
  // which nothing submits it (Submit).
  H2HeaderList fields = H2RequestHeaders(*request);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  auto stream =
      std::allocate_shared<Stream>(std::pmr::polymorphic_allocator<Stream>(&memory), &memory);
  stream->request_nva = nva;
  stream->request = request;
  stream->seat.emplace(board);

  // The stream takes its place in taken: its promise's, or a new one.
  if (!reserved_stream) taken.fetch_add(1, std::memory_order_acq_rel);
  idle_ticks.store(kBusy, std::memory_order_release);
  std::unique_lock lock(mu, std::defer_lock);
  stream->wake.Arm();
  if (Enqueue(stream)) {
    // The holder submits it and wakes us with its first news: most often
    // the whole answer, decided for us.
    stream->seat->Wait(stream->wake, std::nullopt);
    if (stream->decided.load(std::memory_order_acquire)) return Deliver(stream, std::move(request));
    LockBriefly(lock);
  } else {
    LockBriefly(lock);
    if (auto refused = Submit(stream)) return std::unexpected(std::move(*refused));
    SettleDrains();  // a reset due goes out with this request
  }
  if (WaitFor(lock, *stream, [&] { return HeadDecided(*stream); }) == Waited::kDecided) {
    return Deliver(stream, std::move(request));
  }
  if (!stream->outcome) {
    stream->outcome = DecideHead(*stream);
    Kick(lock);  // the window a whole answer gave back
  }
  LUMO_DCHECK(stream->request_nva.empty() || failed);  // the header block is free
  lock.unlock();
  return Deliver(stream, std::move(request));
}

HeadOutcome H2Session::Impl::DecideHead(Stream& stream) {
  LUMO_DCHECK(stream.awaiting_head && !stream.outcome);
  stream.awaiting_head = false;
  HeadOutcome outcome;
  if (!stream.head_ready) {
    if (stream.error) {
      outcome.error = *stream.error;
    } else if (failed) {
      outcome.error = StreamFailure(stream, *failed);
    } else {
      outcome.error = Error{"http2: stream closed without an answer", ErrorKind::kUnanswered};
    }
    return outcome;
  }
  if (stream.ended && !stream.error) {
    // The whole answer is in (the usual short one): the stream is done and
    // the window its body took is given back. Nothing changes its bytes any
    // more; its caller takes them (Deliver).
    if (const std::size_t rest = stream.Buffered()) {
      nghttp2_session_consume(session.get(), stream.id, rest);
    }
    stream.abandoned = true;
    outcome.whole = true;
  }
  return outcome;
}

void H2Session::Impl::DecideForSleepers() {
  for (const auto& stream : woken) {
    // Only news can decide a head; a stream handed the turn has none.
    if (!stream->news || !stream->awaiting_head || !HeadDecided(*stream)) continue;
    LUMO_DCHECK(stream->request_nva.empty() || failed);  // its caller may free the block now
    stream->outcome = DecideHead(*stream);
    stream->waiting = false;  // no more news for this wait
    stream->decided.store(true, std::memory_order_release);
  }
}

std::expected<Answer, Error> H2Session::Impl::Deliver(const std::shared_ptr<Stream>& stream,
                                                      std::shared_ptr<const Request> request) {
  LUMO_DCHECK(stream->outcome.has_value());
  HeadOutcome& outcome = *stream->outcome;
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  // What is handed out is made here, by the caller's thread, which frees it.
  auto head = H2AnswerHead(stream->head_block, stream->head_ends_stream);
  if (!head) return std::unexpected(std::move(head.error()));  // checked when it came
  std::unique_ptr<BodyStream> body;
  if (outcome.whole) {
    body = std::make_unique<H2WholeBody>(
        std::string(std::string_view(stream->data).substr(stream->data_offset)));
  } else {
    body = std::make_unique<H2Body>(shared_from_this(), stream);
  }
  return AssembleAnswer(std::move(*head), Wire::kHttp2, std::move(body), std::move(request),
                        connection->Tls());
}

std::expected<std::size_t, Error> H2Session::Impl::ReadBody(Stream& stream, std::span<char> out) {
  if (out.empty()) return 0;
  std::unique_lock lock(mu, std::defer_lock);
  LockBriefly(lock);
  WaitFor(lock, stream, [&] {
    return stream.Buffered() > 0 || stream.ended || stream.error.has_value() || stream.closed;
  });
  if (std::size_t available = stream.Buffered()) {
    std::size_t n = std::min(available, out.size());
    std::memcpy(out.data(), stream.data.data() + stream.data_offset, n);
    stream.data_offset += n;
    nghttp2_session_consume(session.get(), stream.id, n);
    Kick(lock);
    return n;
  }
  if (stream.ended) return 0;
  if (stream.error) return std::unexpected(*stream.error);
  if (failed) return std::unexpected(*failed);
  return std::unexpected(Error{"http2: stream closed before the body was complete"});
}

void H2Session::Impl::Abandon(Stream& stream) {
  std::unique_lock lock(mu, std::defer_lock);
  LockBriefly(lock);
  stream.abandoned = true;
  if (failed) return;
  if (std::size_t rest = stream.Buffered()) {
    nghttp2_session_consume(session.get(), stream.id, rest);
  }
  stream.data.clear();
  stream.data_offset = 0;
  if (!stream.closed && !stream.ended && !stream.error) {
    // The end of a short body is usually on its way; waiting a moment for it
    // spares the peer a reset, which servers count against rapid resets.
    const auto until = Clock::now() + kDrainTime;
    if (turn_held) {
      // Another caller reads for every stream: the session awaits the end,
      // and this caller does not sleep for it.
      stream.drain_until = until;
      draining.push_back(stream.shared_from_this());
    } else {
      WaitFor(
          lock, stream,
          [&] {
            return stream.ended || stream.closed || stream.error.has_value() ||
                   stream.discarded > kDrainWireLimit;
          },
          until);
      if (!failed && !stream.closed && !stream.ended && !stream.error) {
        nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
      }
    }
  }
  Kick(lock);
}

std::optional<Clock::time_point> H2Session::Impl::SettleDrains() {
  std::optional<Clock::time_point> next;
  if (draining.empty()) return next;
  const auto now = Clock::now();
  std::erase_if(draining, [&](const std::shared_ptr<Stream>& stream) {
    // Only a body its caller let go of is the session's to end.
    LUMO_DCHECK(stream->abandoned && stream->drain_until.has_value());
    if (failed || stream->closed || stream->ended || stream->error) return true;
    if (now >= *stream->drain_until || stream->discarded > kDrainWireLimit) {
      nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
      return true;
    }
    if (!next || *stream->drain_until < *next) next = stream->drain_until;
    return false;
  });
  return next;
}

std::expected<std::shared_ptr<H2Session>, Error> H2Session::Start(ConnectionPtr connection) {
  auto impl = std::make_shared<Impl>();
  impl->connection = std::move(connection);
  if (auto started = impl->Init(); !started) return std::unexpected(started.error());
  return std::shared_ptr<H2Session>(new H2Session(std::move(impl)));
}

H2Session::~H2Session() = default;

std::expected<Answer, Error> H2Session::RoundTrip(std::shared_ptr<const Request> request,
                                                  bool reserved) {
  return impl_->RoundTrip(std::move(request), reserved);
}

H2Promise H2Session::TryReserve(std::chrono::milliseconds look_after) {
  return impl_->TryReserve(look_after);
}

void H2Session::WhenSettled(std::function<void()> hook) {
  std::unique_lock lock(impl_->mu, std::defer_lock);
  LockBriefly(lock);
  impl_->on_settled = std::move(hook);
  // At once if the SETTINGS are in, whoever holds the turn: its holder may
  // wait long for an answer, and the hook's waiters must not wait with it.
  // If not, whoever takes them in tells it.
  impl_->TellSettled(lock);
}

void H2Session::Unreserve() { impl_->Unreserve(); }

H2Health H2Session::Probe() { return impl_->Probe(true); }

H2Health H2Session::State() { return impl_->Probe(false); }

std::optional<std::chrono::steady_clock::time_point> H2Session::IdleSince() const {
  return impl_->IdleSince();
}

}  // namespace http
