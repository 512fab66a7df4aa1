/*
 * Reads HTTP/1.1 requests from a connection and writes answers back, with a listener, a thread
 * pool for connections and base64 helpers alongside. ReadRequest runs ParseRequestHead over
 * buffer_, calling Fill to append more bytes until the head's blank line arrives. It then erases
 * the head and hands the rest to ReadBody, which decodes chunked data or counts Content-Length
 * bytes. buffer_ lasts across requests, so bytes received past one request begin the next. Failure
 * turns any status into 0 once the peer is gone or stop is raised, so nothing is answered to a
 * closed socket.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "ascii/ascii.h"
#include "http/http1.h"
#include "http/status_text.h"

namespace localhost {
namespace {

// Each poll waits at most this long, so the stop flag is looked at no less often than every 100
// ms.
constexpr std::chrono::milliseconds kPollSlice{100};

}  // namespace

// Fields are scanned in the order sent, so the first of several fields with the same name wins;
// the value is returned as a copy.
std::optional<std::string> RequestHead::Field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (ascii::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// Where the head's blank line begins and how long it is, accepting bare LF
// line ends as well as CRLF; npos while it has not arrived.
std::pair<std::size_t, std::size_t> FindHeadEnd(std::string_view input) {
  // For each LF, the next byte being LF or the next two being CR LF marks the blank line. For "GET
  // / HTTP/1.1\r\n\r\n" the first LF is at 15 and bytes 16 and 17 are CR LF, giving {16, 2}, so
  // the head consumes 18 bytes.
  for (std::size_t i = input.find('\n'); i != std::string_view::npos; i = input.find('\n', i + 1)) {
    if (i + 1 < input.size() && input[i + 1] == '\n') return {i + 1, 1};
    if (i + 2 < input.size() && input[i + 1] == '\r' && input[i + 2] == '\n') return {i + 1, 2};
  }
  return {std::string_view::npos, 0};
}

// The next line of block, its line end removed.
std::string_view NextLine(std::string_view& block) {
  // Without an LF the whole rest is the line and block becomes empty, which lets the field loop in
  // ParseRequestHead end.
  const std::size_t lf = block.find('\n');
  std::string_view line = block.substr(0, lf);
  block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Method, target and version; the version is returned.
std::expected<std::string_view, std::string> ParseRequestLine(std::string_view line,
                                                              RequestHead& head) {
  // The target lies between the first and the last space. Only one space gives first == last, and
  // a leading space gives an empty method; both are refused.
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || first == 0) {
    return std::unexpected("malformed request line");
  }
  head.method = line.substr(0, first);
  head.target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  for (unsigned char c : head.method) {
    if (!ascii::IsTokenChar(c)) return std::unexpected("malformed request line");
  }
  // Because last comes from rfind, extra spaces in the line land inside the target, and this check
  // rejects them.
  if (head.target.empty() || head.target.find(' ') != std::string::npos) {
    return std::unexpected("malformed request line");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return std::unexpected("unsupported protocol version");
  }
  return version;
}

// What one field tells of the framing and the connection.
struct Framing {
  std::optional<std::int64_t> length;
  bool keep_alive = false;
};

std::expected<void, std::string> ParseField(std::string_view line, RequestHead& head,
                                            Framing& framing) {
  // line is never empty here, because ParseRequestHead skips empty lines before calling.
  if (line.front() == ' ' || line.front() == '\t') return std::unexpected("folded header line");
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected("malformed header line");
  }
  const std::string_view name = line.substr(0, colon);
  for (unsigned char c : name) {
    if (!ascii::IsTokenChar(c)) return std::unexpected("malformed header name");
  }
  const std::string_view value = ascii::TrimBlanks(line.substr(colon + 1));
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected("control byte in header");
  }
  if (ascii::EqualFold(name, "Content-Length")) {
    std::int64_t n = 0;
    // from_chars accepts a leading minus, which the n < 0 test rejects; a plus sign, blanks or
    // trailing text fail the ptr test. A repeated Content-Length with the same value passes, but
    // "10" followed by "12" is refused.
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || n < 0 ||
        (framing.length && *framing.length != n)) {
      return std::unexpected("malformed Content-Length");
    }
    framing.length = n;
  } else if (ascii::EqualFold(name, "Transfer-Encoding")) {
    // Only the exact value "chunked" passes, so a list such as "gzip, chunked" is refused.
    if (!ascii::EqualFold(value, "chunked"))
      return std::unexpected("unsupported Transfer-Encoding");
    head.chunked = true;
  } else if (ascii::EqualFold(name, "Connection")) {
    if (ascii::ListHasToken(value, "close")) head.close = true;
    if (ascii::ListHasToken(value, "keep-alive")) framing.keep_alive = true;
  }
  // Every valid field is recorded, the framing ones included, in the order they came.
  head.fields.emplace_back(name, value);
  return {};
}

}  // namespace

// Before the blank line arrives, more than kMaxRequestHeadBytes buffered is an error rather than a
// wait; once it arrives, the head with its blank line must fit the same cap.
std::expected<std::optional<RequestHead>, std::string> ParseRequestHead(std::string_view input) {
  const auto [end, end_length] = FindHeadEnd(input);
  if (end == std::string_view::npos) {
    if (input.size() > kMaxRequestHeadBytes) return std::unexpected("request head too large");
    return std::nullopt;
  }
  if (end + end_length > kMaxRequestHeadBytes) return std::unexpected("request head too large");

  RequestHead head;
  head.consumed = end + end_length;
  std::string_view block = input.substr(0, end);
  // The version is a view into input, still valid through the end of this call.
  const auto version = ParseRequestLine(NextLine(block), head);
  if (!version) return std::unexpected(version.error());
  Framing framing;
  while (!block.empty()) {
    const std::string_view line = NextLine(block);
    if (line.empty()) continue;
    if (auto field = ParseField(line, head, framing); !field) {
      return std::unexpected(field.error());
    }
  }
  // Both framings at once is how requests are smuggled; refuse it.
  if (head.chunked && framing.length) return std::unexpected("both Content-Length and chunked");
  // Without Content-Length or chunked framing the body is empty.
  head.content_length = framing.length.value_or(0);
  // HTTP/1.0 closes unless the client sent keep-alive; HTTP/1.1 stays open unless Connection:
  // close was sent.
  if (*version == "HTTP/1.0" && !framing.keep_alive) head.close = true;
  return head;
}

// Adds at most one recv worth of bytes, up to 64 KiB, and returns true. It returns false when stop
// is raised, the deadline passes, poll fails, or recv reports a close or a hard error; those last
// two set eof_. Without a deadline it waits in slices until stop.
bool HttpConnection::Fill(const std::atomic<bool>& stop, Deadline deadline) {
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    if (stop.load()) return false;
    auto slice = kPollSlice;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      slice = std::min(slice, left);
    }
    pollfd p{fd_.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (ready < 0 && errno != EINTR) return false;
    // A timed-out or interrupted poll loops back so stop and the deadline are checked again.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd_.fd(), chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
}

std::expected<std::optional<HttpRequest>, ReadFailure> HttpConnection::ReadRequest(
    const std::atomic<bool>& stop, std::chrono::milliseconds io_limit, std::size_t body_cap,
    Oversized oversized) {
  Deadline deadline;
  HttpRequest request;
  for (;;) {
    // The deadline starts with the first buffered byte, so waiting between requests is unbounded
    // until stop, but the whole request, body included, must arrive within io_limit of that byte.
    if (!buffer_.empty() && !deadline) deadline = std::chrono::steady_clock::now() + io_limit;
    auto parsed = ParseRequestHead(buffer_);
    if (!parsed) return std::unexpected(Failure(stop, 400, parsed.error(), ""));
    if (*parsed) {
      request.head = std::move(**parsed);
      break;
    }
    if (!Fill(stop, deadline)) {
      // Nothing buffered means the peer closed, or stop came, between requests: that is not a
      // failure.
      if (buffer_.empty()) return std::nullopt;
      return std::unexpected(Failure(stop, 408, "the request head did not complete", ""));
    }
  }
  // What remains after the head is the start of the body or of the next request.
  buffer_.erase(0, request.head.consumed);
  const auto length = static_cast<std::uint64_t>(request.head.content_length);
  // A chunked body's size is unknown here, so only ReadBody can find it too large.
  const bool too_large = !request.head.chunked && length > body_cap;
  if (too_large && oversized == Oversized::kRefuse) {
    return std::unexpected(Failure(stop, 413, "request body too large", request.head.target));
  }
  // A client that asked to be told before it sends the body waits for this.
  const auto expect = request.head.Field("Expect");
  // The 100 answer goes out only when no body bytes have arrived yet and a body is expected;
  // WriteAnswer gives it no Content-Length.
  if (expect && ascii::EqualFold(*expect, "100-continue") && buffer_.empty() &&
      (request.head.chunked || length > 0)) {
    WriteAnswer(100, {}, "");
  }
  auto body = ReadBody(request, stop, deadline, body_cap, oversized);
  if (!body) return std::unexpected(std::move(body.error()));
  return request;
}

ReadFailure HttpConnection::Failure(const std::atomic<bool>& stop, int status, std::string cause,
                                    const std::string& target) const {
  // in_sync is false here; only ReadBody's dropped-body case sets it.
  return ReadFailure{eof_ || stop.load() ? 0 : status, std::move(cause), target, false};
}

// taken counts body bytes seen so far. In drop mode no body is kept, and the request is read to
// its end so the next one starts cleanly in buffer_.
std::expected<void, ReadFailure> HttpConnection::ReadBody(HttpRequest& request,
                                                          const std::atomic<bool>& stop,
                                                          Deadline deadline, std::size_t body_cap,
                                                          Oversized oversized) {
  const std::string& target = request.head.target;
  auto too_large = [&] {
    return std::unexpected(Failure(stop, 413, "request body too large", target));
  };
  auto incomplete = [&] {
    return std::unexpected(Failure(stop, 408, "the request body did not complete", target));
  };
  std::uint64_t taken = 0;
  bool drop =
      !request.head.chunked && static_cast<std::uint64_t>(request.head.content_length) > body_cap;
  if (request.head.chunked) {
    http::ChunkedDecoder decoder;
    for (;;) {
      auto step = decoder.Feed(buffer_);
      if (!step) return std::unexpected(Failure(stop, 400, step.error().message, target));
      taken += step->data.size();
      // Once the decoded total passes body_cap, kRefuse fails at once; kDrop clears what was kept
      // and keeps decoding only to find the end.
      if (taken > body_cap && !drop) {
        if (oversized == Oversized::kRefuse) return too_large();
        drop = true;
        request.body.clear();
      }
      if (!drop) request.body.append(step->data);
      buffer_.erase(0, step->consumed);
      if (decoder.Done()) break;
      // When the decoder made progress and bytes remain, it is fed again without waiting; consumed
      // == 0 means it needs more input.
      if (!buffer_.empty() && step->consumed > 0) continue;
      if (!Fill(stop, deadline)) return incomplete();
    }
  } else {
    const auto length = static_cast<std::uint64_t>(request.head.content_length);
    while (taken + buffer_.size() < length) {
      // Dropping discards each batch as it arrives, so memory stays near one Fill's worth. With a
      // 10 MiB Content-Length over the default cap, every pass clears the buffer until the count
      // reaches 10 MiB.
      if (drop) {
        taken += buffer_.size();
        buffer_.clear();
      }
      if (!Fill(stop, deadline)) return incomplete();
    }
    // The loop above ensures taken + buffer_.size() >= length, so rest fits in buffer_; the bytes
    // after it stay for the next request.
    const auto rest = static_cast<std::size_t>(length - taken);
    if (!drop) request.body = buffer_.substr(0, rest);
    buffer_.erase(0, rest);
  }
  if (drop) {
    auto failure = too_large();
    // The whole body was consumed, so the 413 can be answered and the connection can carry another
    // request.
    failure.error().in_sync = true;
    return failure;
  }
  return {};
}

bool HttpConnection::WriteAnswer(int status, const Fields& fields, std::string_view body,
                                 bool close) {
  // The whole answer is built as one string before sending, using http::StatusText for the reason
  // phrase.
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::StatusText(status));
  out += "\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  // 1xx and 204 answers get no Content-Length; every other answer declares the body's exact size.
  if (status >= 200 && status != 204) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out.append(body);
  std::string_view rest = out;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
    // the loop resends whatever a partial send left.
    const ssize_t n = ::send(fd_.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Shutting down the write side tells the peer the answer is complete while its remaining bytes are
// still read and dropped; the loop ends on close, error or limit, then fd_ is reset to a default
// http::Socket.
void HttpConnection::DrainAndClose(std::chrono::milliseconds limit) {
  ::shutdown(fd_.fd(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd_.fd(), chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
  fd_ = http::Socket();
}

std::expected<Listener, std::string> Listener::Open(std::uint16_t port) {
  return Open("127.0.0.1", port);
}

std::expected<Listener, std::string> Listener::Open(std::string_view address, std::uint16_t port) {
  Listener listener;
  const std::string text = address == "localhost" ? "127.0.0.1" : std::string(address);
  sockaddr_storage storage{};
  socklen_t size = 0;
  // v4 and v6 both alias storage, which is large enough for either; only the one matching the
  // parsed family is used.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
    listener.loopback_ = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    listener.address_ = text;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
    listener.loopback_ = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    // IPv6 addresses are bracketed so that Authority gives forms such as "[::1]:9000".
    listener.address_ = "[" + text + "]";
  } else {
    return std::unexpected("cannot listen on " + text +
                           ": not an IP address (such as 127.0.0.1, 0.0.0.0 or ::1)");
  }
  // SOCK_CLOEXEC keeps the listening socket from being inherited across exec by spawned children.
  listener.fd_ = http::Socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd_) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listener.fd_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.fd_.fd(), reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    return std::unexpected("cannot listen on " + listener.address_ + ":" + std::to_string(port) +
                           ": " + std::strerror(errno));
  }
  if (::listen(listener.fd_.fd(), 64) != 0) {
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  }
  ::getsockname(listener.fd_.fd(), reinterpret_cast<sockaddr*>(&storage), &size);
  listener.port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return listener;
}

std::string Listener::Authority() const { return address_ + ":" + std::to_string(port_); }

std::optional<http::Socket> Listener::Accept(std::chrono::milliseconds wait) {
  pollfd p{fd_.fd(), POLLIN, 0};
  // A poll timeout or error gives nullopt, as does a failed accept4 below.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  http::Socket fd(::accept4(fd_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::nullopt;
  return fd;
}

void ConnectionThreads::Start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Finished threads are joined and removed first; done is set only after work returns, so these
  // joins do not block for long.
  std::erase_if(entries_, [](Entry& entry) {
    if (!entry.done->load()) return false;
    entry.thread.join();
    return true;
  });
  // The flag is shared between the thread's lambda and the entry, so it lives for as long as
  // either does.
  auto done = std::make_shared<std::atomic<bool>>(false);
  entries_.push_back({std::thread([work = std::move(work), done] {
                        work();
                        done->store(true);
                      }),
                      done});
}

void ConnectionThreads::JoinAll() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    // Entries are swapped out under the lock and joined without it, so Start may run meanwhile;
    // threads started after the swap are not joined by this call.
    entries.swap(entries_);
  }
  for (auto& entry : entries) entry.thread.join();
}

std::string EncodeBase64(std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Each group packs up to three bytes into 24 bits and emits n + 1 digits, then '=' for the rest.
  // For "M", n is 1 and the group is 0x4D0000, whose top two sextets are 19 and 16, giving "TQ==".
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=');
    }
  }
  return out;
}

// All trailing '=' are stripped, however many there are; a byte is emitted each time eight bits
// have accumulated, and only the low bits of bits are ever read.
std::optional<std::string> DecodeBase64(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // A lone trailing sextet cannot hold a byte.
  if (count >= 6) return std::nullopt;
  return out;
}

}  // namespace localhost
