/*
 * A scripted HTTP/2 test server built on nghttp2. An acceptor thread takes loopback connections
 * and runs each on its own thread as a ServerConnection, which feeds the received bytes to an
 * nghttp2 server session and collects each stream's headers and body. When a request's stream
 * ends, the script returns a reply that is sent at once, held until enough requests have arrived
 * on all connections, swapped for raw bytes, or used to end or reset the connection. Shared holds
 * the state every connection sees: script, options, stop flag, recorded requests, resets and
 * GOAWAYs, counters and threads. Free helpers build raw frames and HPACK blocks for scripts to
 * send.
 */
#include "testing/h2_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <map>

#include "testing/recorded.h"

namespace lumotest {

// One instance per server, referenced by every connection; mu guards connections,
// closed_connections and threads, and cv is notified each time a connection's thread finishes.
struct H2Server::Shared {
  Script script;
  H2ServerOptions options;
  std::atomic<bool> stop{false};

  Recorded<H2ReceivedRequest> requests;
  Recorded<H2Reset> resets;
  Recorded<H2Goaway> goaways;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int connections = 0;
  int closed_connections = 0;
  std::list<std::thread> threads;
};

namespace {

using Clock = std::chrono::steady_clock;
// Longest wait of any single read or accept poll, so stop, deferred replies and end deadlines are
// rechecked at least this often.
constexpr std::chrono::milliseconds kPollStep{20};

// A reply held back until defer_until_requests requests are recorded; once deadline passes it goes
// out anyway, with its :status rewritten to 408.
struct Pending {
  std::int32_t stream_id = 0;
  H2Reply reply;
  Clock::time_point deadline;
};

// What one stream has received and, once answered, still has to send.
struct ServerStream {
  H2ReceivedRequest request;
  H2Reply reply;
  // Bytes of reply.body already handed to nghttp2 by ReadBody.
  std::size_t sent = 0;
};

// The entries point into the strings of fields, so fields must stay alive and unchanged until the
// nghttp2 call that takes them returns.
std::vector<nghttp2_nv> ToNv(H2Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

class ServerConnection {
 public:
  ServerConnection(H2Server::Shared& shared, int index) : shared_(shared), index_(index) {}
  ~ServerConnection() {
    if (session_) nghttp2_session_del(session_);
  }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Each turn submits due deferred replies, flushes queued frames, writes raw bytes, then handles
  // a reset or a due end before reading. Returning ends the connection, and the caller closes it;
  // a read gap longer than idle_limit also returns.
  void Run(H2ByteStream& io) {
    if (!Init()) return;
    auto last_traffic = Clock::now();
    std::array<char, 16384> buf;
    while (!shared_.stop) {
      SubmitDue();
      if (!Flush(io)) return;
      // Raw script bytes go out after the frames flushed just before, so they follow anything
      // nghttp2 had queued.
      if (!raw_.empty() && !io.write(std::exchange(raw_, {}))) return;
      if (reset_) {
        // For sockets abort sets a zero linger, so the close that follows this return sends a TCP
        // reset instead of a normal close.
        if (io.abort) io.abort();
        return;
      }
      if (end_at_ && Clock::now() >= *end_at_) {
        EndConnection(io);
        Linger(io, buf);
        return;
      }
      // The session wants neither once it has finished, for example after terminate_session's
      // GOAWAY has been sent.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
      long n = io.read(buf, kPollStep);
      if (n < 0) return;
      if (n == 0) {
        if (Clock::now() - last_traffic > shared_.options.idle_limit) return;
        continue;
      }
      last_traffic = Clock::now();
      // Callbacks run inside this call, so a completed request can queue its reply here, to be
      // sent on the next turn; a negative result is a fatal session error.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()),
                                   static_cast<std::size_t>(n)) < 0) {
        return;
      }
    }
  }

 private:
  // Registers the callbacks with this connection as user data. The no-HTTP-messaging option lets
  // scripts send malformed or unusual responses. The header block limit is 4 << 20 = 4194304
  // bytes.
  bool Init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Let scripts send what a strict peer would refuse (no :status, odd codes).
    nghttp2_option_set_no_http_messaging(option, 1);
    nghttp2_option_set_max_send_header_block_length(option, 4 << 20);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    std::vector<nghttp2_settings_entry> settings;
    if (shared_.options.max_concurrent_streams) {
      settings.push_back(
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, *shared_.options.max_concurrent_streams});
    }
    // SETTINGS is queued before anything else; with no options set the list is empty and an empty
    // SETTINGS frame is still sent.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ==
           0;
  }

  // Drains everything nghttp2 has queued, one chunk per mem_send; zero means nothing is left, and
  // negative means a session error.
  bool Flush(H2ByteStream& io) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!io.write(
              std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
        return false;
      }
    }
  }

  // The last frames before the connection closes (on return).
  void EndConnection(H2ByteStream& io) {
    // The PING is flushed on its own first, so it reaches the client ahead of the GOAWAY.
    if (end_ == H2ConnectionEnd::kPingThenGoaway) {
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      if (!Flush(io)) return;
    }
    // kClose sends no frame; every other end sends GOAWAY naming the highest stream the session
    // processed, with NO_ERROR.
    if (end_ != H2ConnectionEnd::kClose) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      Flush(io);
    }
  }

  // Streams above the GOAWAY's last id are not processed: their bytes are
  // dropped while the client takes the GOAWAY in and closes.
  void Linger(H2ByteStream& io, std::span<char> buf) {
    // Only kGoaway lingers; bytes read here go into buf and are never given to the session.
    if (end_ != H2ConnectionEnd::kGoaway) return;
    const auto until = Clock::now() + shared_.options.linger_after_goaway;
    while (!shared_.stop && Clock::now() < until && io.read(buf, kPollStep) >= 0) {
    }
  }

  // A reply is due once the request count across all connections reaches defer_until_requests.
  // Example: it waits for 3, only 2 are recorded at the deadline, so it goes out as a 408.
  void SubmitDue() {
    const std::size_t received = shared_.requests.Count();
    auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      bool due = received >= it->reply.defer_until_requests;
      if (!due && now >= it->deadline) {
        for (auto& [name, value] : it->reply.headers) {
          // Only an existing :status header is rewritten; a reply without one gets none added.
          if (name == ":status") value = "408";
        }
        due = true;
      }
      if (!due) {
        ++it;
        continue;
      }
      Submit(it->stream_id, std::move(it->reply));
      // erase returns the next element, so the loop continues without skipping.
      it = pending_.erase(it);
    }
  }

  // Order matters: the optional GOAWAY and the connection-end schedule take effect even when no
  // answer follows. Then raw bytes replace frames, interim header blocks go without END_STREAM,
  // and the final headers go last.
  void Submit(std::int32_t id, H2Reply reply) {
    if (reply.goaway_last_stream_id) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, *reply.goaway_last_stream_id,
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    // Only the first reply asking to end the connection sets when and how; later ones leave
    // end_at_ unchanged, and end_after counts from this submit.
    if (reply.end_connection != H2ConnectionEnd::kKeepOpen && !end_at_) {
      end_ = reply.end_connection;
      end_at_ = Clock::now() + reply.end_after;
    }
    auto it = streams_.find(id);
    if (reply.reset_connection) reset_ = true;
    // A stream already closed, and so erased by OnClose, gets no answer, though its GOAWAY, end
    // and reset still apply.
    if (reply.no_answer || reply.reset_connection || it == streams_.end()) return;
    if (reply.raw) {
      // The script gets the stream id so it can build frames for this stream, for instance with
      // H2Frame.
      raw_ += reply.raw(id);
      return;
    }
    for (auto& block : reply.interim) {
      auto nva = ToNv(block);
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(),
                             nullptr);
    }
    // Stored in the stream so ReadBody can read the body and trailers for as long as the stream
    // lives; nva is built from the stored copy, after the move.
    it->second.reply = std::move(reply);
    H2Reply& stored = it->second.reply;
    auto nva = ToNv(stored.headers);
    if (stored.end_stream_on_headers) {
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_END_STREAM, id, nullptr, nva.data(), nva.size(),
                             nullptr);
      return;
    }
    // std::map nodes do not move, so this pointer stays valid until OnClose erases the stream.
    nghttp2_data_provider provider{};
    provider.source.ptr = &it->second;
    provider.read_callback = &ReadBody;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
  }

  // The request is recorded before the script runs, so this request already counts toward any
  // deferral it or others wait on. Without a script the reply is a default H2Reply.
  void Complete(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    H2ReceivedRequest copy = it->second.request;
    shared_.requests.Add(copy);
    H2Reply reply = shared_.script ? shared_.script(copy) : H2Reply{};
    // Even if enough requests are already recorded, a deferred reply waits for SubmitDue on the
    // next turn of Run.
    if (reply.defer_until_requests > 0) {
      auto deadline = Clock::now() + reply.defer_limit;
      pending_.push_back({id, std::move(reply), deadline});
      return;
    }
    Submit(id, std::move(reply));
  }

  // nghttp2 calls this for each DATA frame, with up to length bytes copied from offset sent.
  // Example: a 10-byte body with length 4 returns 4, 4, then 2 with EOF. With keep_open, the end
  // of the body returns DEFERRED instead, so the stream stays open.
  static ssize_t ReadBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                          void*) {
    auto* stream = static_cast<ServerStream*>(source->ptr);
    const std::string& body = stream->reply.body;
    std::size_t n = std::min(length, body.size() - stream->sent);
    std::memcpy(buf, body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent < body.size()) return static_cast<ssize_t>(n);
    if (stream->reply.keep_open)
      return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // EOF with NO_END_STREAM keeps the last DATA frame from ending the stream; the trailer HEADERS
    // submitted here carries END_STREAM instead.
    if (!stream->reply.trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = ToNv(stream->reply.trailers);
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(n);
  }

  // A stream's entry is made only on its first HEADERS frame; a later trailer HEADERS finds it,
  // and OnHeader appends those fields to the same list.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<ServerConnection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && !self->streams_.contains(frame->hd.stream_id)) {
      ServerStream& stream = self->streams_[frame->hd.stream_id];
      stream.request.connection = self->index_;
      stream.request.stream_id = frame->hd.stream_id;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* self = static_cast<ServerConnection*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    // Client trailers land after the request headers, in arrival order.
    it->second.request.headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  // DATA on a stream with no entry is dropped.
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* user) {
    auto* self = static_cast<ServerConnection*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  // After goaway_after_resets RST_STREAM frames on this connection the session is terminated with
  // ENHANCE_YOUR_CALM. Because of ==, this happens once: with a limit of 3, on the third reset. A
  // HEADERS or DATA frame carrying END_STREAM completes the request.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<ServerConnection*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->shared_.goaways.Add({self->index_, frame->goaway.error_code});
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self->shared_.resets.Add({self->index_, frame->hd.stream_id, frame->rst_stream.error_code});
      const auto limit = self->shared_.options.goaway_after_resets;
      if (limit && ++self->resets_ == *limit) {
        nghttp2_session_terminate_session(self->session_, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self->Complete(frame->hd.stream_id);
    }
    return 0;
  }

  // Deferred replies for the stream are dropped too, so SubmitDue never submits to a stream that
  // no longer exists.
  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<ServerConnection*>(user);
    self->streams_.erase(id);
    std::erase_if(self->pending_, [id](const Pending& p) { return p.stream_id == id; });
    return 0;
  }

  H2Server::Shared& shared_;
  int index_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, ServerStream> streams_;
  std::vector<Pending> pending_;
  std::size_t resets_ = 0;  // RST_STREAM frames received on this connection
  H2ConnectionEnd end_ = H2ConnectionEnd::kKeepOpen;
  // Set once by Submit; when reached, Run sends the end frames chosen in end_ and returns.
  std::optional<Clock::time_point> end_at_;
  std::string raw_;     // scripted bytes still to be written
  bool reset_ = false;  // a script asked for the connection to be reset
};

// read returns the byte count, 0 on timeout or EINTR, and -1 on error or when the peer has closed
// (recv returns 0). write waits up to 5 s per chunk, and MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
H2ByteStream SocketStream(int fd) {
  H2ByteStream io;
  io.read = [fd](std::span<char> out, std::chrono::milliseconds timeout) -> long {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    ssize_t n = recv(fd, out.data(), out.size(), 0);
    return n > 0 ? static_cast<long>(n) : -1;
  };
  io.abort = [fd] {
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  };
  io.write = [fd](std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  return io;
}

}  // namespace

H2Server::H2Server(Script script, H2ServerOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
  shared_->options = options;
  listener_ = ListenOnLoopback();
  // When listening fails, ListenOnLoopback has already recorded a test failure, and no acceptor is
  // started.
  if (!listener_.socket) return;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first so no thread is added afterwards. The list is swapped out under the
// lock and joined outside it, because each finishing thread takes mu to count its close.
H2Server::~H2Server() {
  shared_->stop = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(shared_->mu);
    threads.swap(shared_->threads);
  }
  for (auto& t : threads) t.join();
}

// mu is held while a thread is added, so the destructor's swap never races with emplace_back.
void H2Server::AcceptLoop() {
  while (!shared_->stop) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Frames go out as written; otherwise a small one can wait behind the
    // client's delayed acknowledgement.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(shared_->mu);
    shared_->threads.emplace_back([this, fd] {
      // The fd is closed only after Serve returns; then the close is counted and waiters in
      // WaitForClosedConnections are woken.
      Serve(SocketStream(fd));
      close(fd);
      {
        std::lock_guard lock(shared_->mu);
        ++shared_->closed_connections;
      }
      shared_->cv.notify_all();
    });
  }
}

// Indexes come from one counter in the order connections enter Serve, whether they come from this
// acceptor or from another caller such as the TLS endpoint.
void H2Server::Serve(H2ByteStream stream) {
  int index = 0;
  {
    std::lock_guard lock(shared_->mu);
    index = shared_->connections++;
  }
  ServerConnection connection(*shared_, index);
  connection.Run(stream);
}

std::vector<H2ReceivedRequest> H2Server::Requests() const { return shared_->requests.Items(); }

std::size_t H2Server::RequestCount() const { return shared_->requests.Count(); }

void H2Server::StopRecording() { shared_->requests.StopKeeping(); }

std::vector<H2Reset> H2Server::Resets() const { return shared_->resets.Items(); }

std::vector<H2Goaway> H2Server::Goaways() const { return shared_->goaways.Items(); }

// Builds the 9-byte HTTP/2 frame header in big-endian order: a 24-bit length, type, flags and a
// 32-bit stream id. Example: a 5-byte payload on stream 1 gives length bytes 00 00 05 and id bytes
// 00 00 00 01. Payloads over 2^24 - 1 bytes get a truncated length.
std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id,
                    std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  const auto id = static_cast<std::uint32_t>(stream_id);
  std::string frame = {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(id >> 24),
      static_cast<char>(id >> 16),     static_cast<char>(id >> 8),     static_cast<char>(id)};
  frame += payload;
  return frame;
}

namespace {

// An HPACK string literal without Huffman coding: a length with a 7-bit prefix, then the bytes.
void AppendHpackString(std::string& out, std::string_view text) {
  // Example: length 300 gives 0x7f, then 173 remains, written as 0xad (45 with the continuation
  // bit), then 0x01; 127 + 45 + 1 * 128 = 300. The high bit of the first byte stays clear, meaning
  // no Huffman coding.
  std::size_t length = text.size();
  if (length < 127) {
    out += static_cast<char>(length);
  } else {
    out += static_cast<char>(127);
    for (length -= 127; length >= 128; length >>= 7) {
      out += static_cast<char>((length & 0x7f) | 0x80);
    }
    out += static_cast<char>(length);
  }
  out += text;
}

}  // namespace

// Names are written as given, without lowercasing, and nothing enters the decoder's dynamic table.
std::string H2LiteralBlock(const H2Fields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\x10';  // literal never indexed, literal name
    AppendHpackString(block, name);
    AppendHpackString(block, value);
  }
  return block;
}

int H2Server::Connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->connections;
}

int H2Server::ClosedConnections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed_connections;
}

// Returns false if fewer than n connections have closed when limit runs out.
bool H2Server::WaitForClosedConnections(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->closed_connections >= n; });
}

bool H2Server::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  return shared_->requests.WaitFor(n, limit);
}

bool H2Server::WaitForResets(std::size_t n, std::chrono::milliseconds limit) const {
  return shared_->resets.WaitFor(n, limit);
}

}  // namespace lumotest
