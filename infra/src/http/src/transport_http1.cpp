/*
 * Sends one HTTP/1 request over a connection and reads the answer head, skipping interim 1xx
 * heads, then hands the connection and any bytes read past the head to an Http1Body that delivers
 * the body by its framing. The body stream owns the connection from then on: when it is destroyed,
 * Release may drain a short unread rest and returns the connection to the pool only if the answer
 * was read to its exact end. Failures carry the reused flag only when the answer had not yet
 * yielded a byte.
 */
#include <algorithm>

#include "http/http1_exchange.h"

namespace http {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Interim heads beyond this count end the exchange with an error rather than reading on.
constexpr int kMaxInterimAnswers = 5;
// How long a release waits for the short rest of a body that is on its way.
constexpr std::chrono::milliseconds kDrainWait{200};

class Http1Body final : public BodyStream {
 public:
  // Only scalar fields of head are read here, so the caller may already have moved its strings
  // out. A 101 answer never keeps the connection alive, as its bytes stop being HTTP/1.
  Http1Body(ConnectionPtr connection, std::string buffered, const AnswerHead& head,
            const Http1Exchange& exchange)
      : connection_(std::move(connection)),
        buffered_(std::move(buffered)),
        framing_(head.framing),
        remaining_(head.content_length),
        keep_alive_(!head.close && head.status_code != 101),
        pool_(exchange.pool),
        pool_key_(exchange.pool_key) {
    done_ = framing_ == Framing::kNone;
  }

  ~Http1Body() override { Release(); }

  std::expected<std::size_t, Error> Read(std::span<char> out) override {
    return ReadWithin(out, std::nullopt);
  }

 private:
  // Reads body bytes; with a wait, gives up (returning 0 and marking the
  // stream broken) when no byte arrives in time.
  std::expected<std::size_t, Error> ReadWithin(std::span<char> out,
                                               std::optional<std::chrono::milliseconds> wait) {
    if (out.empty()) return 0;
    while (!done_) {
      // The buffer starts with the bytes read past the head; only once they are all used does the
      // stream read the connection again.
      if (offset_ == buffered_.size()) {
        buffered_.clear();
        offset_ = 0;
        // Only Release passes a wait, so that draining a stalled body gives up instead of blocking
        // the destructor.
        if (wait && !connection_->WaitReadable(*wait)) {
          broken_ = true;
          return 0;
        }
        buffered_.resize(kReadChunk);
        auto n = connection_->Read(buffered_);
        if (!n) {
          broken_ = true;
          return std::unexpected(n.error());
        }
        buffered_.resize(*n);
        // For kUntilClose, the peer closing the connection is the normal end of the body; for the
        // other framings it cuts the body short. Either way the connection is not reused.
        if (*n == 0) {
          broken_ = true;
          if (framing_ == Framing::kUntilClose) {
            done_ = true;
            return 0;
          }
          return std::unexpected(Error{"unexpected EOF"});
        }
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
            // For example, with remaining_ 10, 100 buffered bytes and a 4096-byte out, n is 10 and
            // the body is done; the other 90 bytes stay in buffered_ and keep the connection out
            // of the pool.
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
          // A step may consume only chunk framing and yield no data, so the loop goes on instead
          // of returning 0, which a caller would take as the end.
          if (n > 0 || done_) return n;
          break;
        }
      }
    }
    return 0;
  }

  void Release() {
    if (!keep_alive_ || !pool_) return;
    // A chunked body's rest has no known size, so it is still drained, but no more than
    // kDrainLimit bytes; a longer unread rest leaves the connection unreused.
    const bool short_rest = framing_ == Framing::kChunked ||
                            (framing_ == Framing::kLength && remaining_ <= kDrainLimit);
    if (!done_ && short_rest) {
      char sink[kDrainLimit];
      std::size_t drained = 0;
      while (!done_ && !broken_ && drained < sizeof sink) {
        auto n = ReadWithin(std::span(sink, sizeof sink - drained), kDrainWait);
        if (!n || *n == 0) break;
        drained += *n;
      }
    }
    // Bytes past the answer would be read as the next answer: never reuse then.
    if (done_ && !broken_ && offset_ == buffered_.size()) {
      pool_->PutIdle(pool_key_, std::move(connection_));
    }
  }

  ConnectionPtr connection_;
  std::string buffered_;
  std::size_t offset_ = 0;
  Framing framing_;
  std::int64_t remaining_;
  ChunkedDecoder chunked_;
  bool keep_alive_;
  bool done_ = false;
  bool broken_ = false;
  std::shared_ptr<ConnectionPool> pool_;
  std::string pool_key_;
};

}  // namespace

std::expected<Answer, Http1Failure> ExchangeHttp1(ConnectionPtr connection, bool reused,
                                                  const std::shared_ptr<const Request>& request,
                                                  const Http1Exchange& exchange) {
  std::string out = WriteRequestHead(*request, exchange.head_options);
  if (request->body) out += *request->body;
  if (auto written = connection->Write(out); !written) {
    return std::unexpected(Http1Failure{written.error(), reused});
  }

  std::string buffer;
  std::size_t parsed_up_to = 0;  // bytes of earlier (interim) heads
  bool any_byte = false;
  int interim = 0;
  for (;;) {
    // Heads already consumed are skipped, so each pass parses from the first byte after the last
    // interim head.
    auto parsed = ParseAnswerHead(std::string_view(buffer).substr(parsed_up_to), request->method);
    if (!parsed) return std::unexpected(Http1Failure{parsed.error()});
    if (*parsed) {
      ParsedHead& head = **parsed;
      parsed_up_to += head.consumed;
      const int code = head.head.status_code;
      // 101 is final: it ends head parsing and gives its connection to the body stream.
      if (code >= 100 && code <= 199 && code != 101) {
        if (++interim > kMaxInterimAnswers) {
          return std::unexpected(Http1Failure{Error{"too many 1xx informational responses"}});
        }
        continue;
      }
      AnswerHead& h = head.head;
      Answer answer;
      answer.status = std::move(h.status);
      answer.status_code = code;
      answer.proto = std::move(h.proto);
      answer.proto_major = h.proto_major;
      answer.proto_minor = h.proto_minor;
      answer.content_length = h.content_length;
      if (h.chunked) answer.transfer_encoding = {"chunked"};
      answer.close = h.close;
      answer.trailer = std::move(h.trailer);
      answer.request = request;
      answer.tls = connection->Tls();
      // A content length that is not zero, including one that is not known, counts as a body.
      const bool has_body = code == 101 || h.content_length != 0;
      if (has_body && request->method != "HEAD") {
        answer.uncompressed = UndoGzipHeaders(h.header, answer.content_length);
      }
      answer.header = std::move(h.header);
      answer.body_form = has_body ? BodyForm::kStream : BodyForm::kNone;
      // Leaves only the bytes past the final head, which Http1Body reads before the connection.
      buffer.erase(0, parsed_up_to);
      answer.body =
          std::make_unique<Http1Body>(std::move(connection), std::move(buffer), h, exchange);
      return answer;
    }
    const std::size_t size = buffer.size();
    buffer.resize(size + kReadChunk);
    auto n = connection->Read(std::span(buffer.data() + size, kReadChunk));
    // A connection error after some answer bytes have arrived is reported without the reused flag.
    if (!n) return std::unexpected(Http1Failure{n.error(), reused && !any_byte});
    buffer.resize(size + *n);
    if (*n == 0) {
      if (!any_byte) return std::unexpected(Http1Failure{Error{"EOF"}, reused});
      return std::unexpected(Http1Failure{Error{"unexpected EOF"}});
    }
    any_byte = true;
  }
}

}  // namespace http
