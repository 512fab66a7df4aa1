#include "http1_exchange.h"

#include <algorithm>
#include <optional>

#include "http/answer.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kKeptBuffer = 2 * kReadChunk;
constexpr int kMaxInterimAnswers = 5;

// Appends up to count bytes read from connection to buffer, without first
// zero-filling the room they go into.
std::expected<std::size_t, Error> ReadInto(Connection& connection, std::string& buffer,
                                           std::size_t count) {
  std::expected<std::size_t, Error> n = 0;
  const std::size_t size = buffer.size();
  buffer.resize_and_overwrite(size + count, [&](char* data, std::size_t) {
    n = connection.Read(std::span(data + size, count));
    return size + (n ? *n : 0);
  });
  return n;
}

class Http1Body final : public BodyStream {
 public:
  Http1Body(Lease&& lease, std::string buffered, const AnswerHead& head)
      : lease_(std::move(lease)),
        buffered_(std::move(buffered)),
        framing_(head.framing),
        remaining_(head.content_length),
        keep_alive_(!head.close && head.status_code != 101) {
    done_ = framing_ == Framing::kNone;
  }

  ~Http1Body() override { Release(); }

  std::expected<std::size_t, Error> Read(std::span<char> out) override { return ReadSome(out); }

 private:
  // During a drain: when to give up, and what may still be read.
  struct Budget {
    Clock::time_point deadline;
    std::size_t wire_bytes;
  };

  // Reads body bytes. Within a budget, gives up (returning 0 and marking the
  // stream broken) when it runs out before the bytes arrive.
  std::expected<std::size_t, Error> ReadSome(std::span<char> out, Budget* budget = nullptr) {
    if (out.empty()) return 0;
    while (!done_) {
      if (offset_ == buffered_.size()) {
        if (auto refilled = Refill(budget); !refilled) return std::unexpected(refilled.error());
        if (broken_) return 0;
        if (done_) return 0;
      }
      std::string_view input(buffered_.data() + offset_, buffered_.size() - offset_);
      switch (framing_) {
        case Framing::kNone:
          done_ = true;
          return 0;
        case Framing::kUntilClose:
        case Framing::kLength: {
          std::size_t n = std::min(out.size(), input.size());
          if (framing_ == Framing::kLength) {
            n = std::min<std::size_t>(n, static_cast<std::size_t>(remaining_));
            remaining_ -= static_cast<std::int64_t>(n);
            done_ = remaining_ == 0;
          }
          std::copy_n(input.data(), n, out.data());
          offset_ += n;
          return n;
        }
        case Framing::kChunked: {
          // Fed no more than fits, so every decoded byte it yields is delivered.
          auto step = chunked_.Feed(input.substr(0, out.size()));
          if (!step) {
            broken_ = true;
            return std::unexpected(step.error());
          }
          offset_ += step->consumed;
          done_ = chunked_.Done();
          const std::size_t n = std::min(out.size(), step->data.size());
          std::copy_n(step->data.data(), n, out.data());
          if (n > 0 || done_) return n;
          break;
        }
      }
    }
    return 0;
  }

  // Reads the next bytes from the connection into the (consumed) buffer. At
  // the end of the stream, a body framed by the close is done; any other is
  // broken.
  std::expected<void, Error> Refill(Budget* budget) {
    buffered_.clear();
    offset_ = 0;
    std::size_t want = kReadChunk;
    if (budget) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(budget->deadline - Clock::now());
      if (budget->wire_bytes == 0 || left.count() <= 0 ||
          !lease_.connection()->WaitReadable(left)) {
        broken_ = true;
        return {};
      }
      want = std::min(want, budget->wire_bytes);
    }
    auto n = ReadInto(*lease_.connection(), buffered_, want);
    if (!n) {
      broken_ = true;
      return std::unexpected(n.error());
    }
    if (budget) budget->wire_bytes -= *n;
    if (*n == 0) {
      broken_ = true;
      if (framing_ != Framing::kUntilClose) return std::unexpected(Error{"unexpected EOF"});
      done_ = true;
    }
    return {};
  }

  // Hands the connection back when the body ended cleanly, draining a short
  // rest within the budget first; otherwise the lease closes it.
  void Release() {
    if (!keep_alive_) return;
    const bool short_rest = framing_ == Framing::kChunked ||
                            (framing_ == Framing::kLength && remaining_ <= kDrainLimit);
    if (!done_ && short_rest) {
      Budget budget{Clock::now() + kDrainTime, kDrainWireLimit};
      char sink[kDrainLimit];
      std::size_t drained = 0;
      while (!done_ && !broken_ && drained < sizeof sink) {
        auto n = ReadSome(std::span(sink, sizeof sink - drained), &budget);
        if (!n || *n == 0) break;
        drained += *n;
      }
    }
    // Bytes past the answer would be read as the next answer: never reuse then.
    if (done_ && !broken_ && offset_ == buffered_.size()) {
      // The room goes along for the next answer, unless a long head grew it.
      if (buffered_.capacity() <= kKeptBuffer) lease_.KeepReadBuffer(std::move(buffered_));
      lease_.Release();
    }
  }

  Lease lease_;
  std::string buffered_;
  std::size_t offset_ = 0;
  Framing framing_;
  std::int64_t remaining_;
  ChunkedDecoder chunked_;
  bool keep_alive_;
  bool done_ = false;
  bool broken_ = false;
};

}  // namespace

std::expected<Answer, Error> ExchangeHttp1(Lease&& lease,
                                           const std::shared_ptr<const Request>& request,
                                           const RequestHeadOptions& head_options) {
  Connection& connection = *lease.connection();
  // The connection's buffer carries the request out and then the answer in.
  std::string buffer = lease.TakeReadBuffer();
  buffer.clear();
  AppendRequestHead(buffer, *request, head_options);
  if (request->body) buffer += *request->body;
  const std::uint64_t mark = connection.WrittenBytes();
  if (auto written = connection.Write(buffer); !written) {
    Error error = std::move(written.error());
    if (error.kind != ErrorKind::kNotSent) error.kind = ErrorKind::kUnanswered;
    return std::unexpected(std::move(error));
  }
  buffer.clear();
  std::size_t parsed_up_to = 0;  // bytes of earlier (interim) heads
  std::size_t searched = 0;      // bytes of the current head known not to end it
  int interim = 0;
  for (;;) {
    const std::string_view unparsed = std::string_view(buffer).substr(parsed_up_to);
    auto parsed = ParseAnswerHead(unparsed, request->method, searched);
    if (!parsed) return std::unexpected(parsed.error());
    searched = unparsed.size();
    if (*parsed) {
      ParsedHead& head = **parsed;
      parsed_up_to += head.consumed;
      searched = 0;
      const int code = head.head.status_code;
      // Interim answers come before the final one and are skipped; 101 is
      // final, the connection then speaks another protocol (RFC 9110, 15.2).
      if (code >= 100 && code <= 199 && code != 101) {
        if (++interim > kMaxInterimAnswers) {
          return std::unexpected(Error{"too many 1xx informational responses"});
        }
        continue;
      }
      auto tls = connection.Tls();
      buffer.erase(0, parsed_up_to);
      auto body = std::make_unique<Http1Body>(std::move(lease), std::move(buffer), head.head);
      return AssembleAnswer(std::move(head.head), Wire::kHttp1, std::move(body), request,
                            std::move(tls));
    }
    // Until the first byte of an answer, the request may not have been acted on.
    const ErrorKind kind = buffer.empty() ? ErrorKind::kUnanswered : ErrorKind::kOther;
    auto n = ReadInto(connection, buffer, kReadChunk);
    if (!n) return std::unexpected(Error{std::move(n.error().message), kind});
    if (*n == 0) {
      if (kind == ErrorKind::kOther) return std::unexpected(Error{"unexpected EOF", kind});
      // A peer that closed (an idle connection, say) before any of the request
      // arrived has not seen it (RFC 9112, 9.3.1): it may go out again.
      const bool unseen = connection.NoneAcknowledgedSince(mark);
      return std::unexpected(Error{"EOF", unseen ? ErrorKind::kNotSent : kind});
    }
  }
}

}  // namespace http
