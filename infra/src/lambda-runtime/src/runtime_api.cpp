#include "runtime_api.h"

#include <array>
#include <chrono>
#include <memory>

#include "http/http1.h"
#include "http/message.h"

namespace lambda {
namespace {

// The host answers on loopback at once or not at all.
constexpr std::chrono::milliseconds kDialLimit{10000};

void SplitEndpoint(std::string_view endpoint, std::string& host, std::string& port) {
  std::string_view rest = endpoint;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      host = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      port = rest.starts_with(':') ? rest.substr(1) : "80";
      return;
    }
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    host = rest;
    port = "80";
  } else {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
}

http::Error Closed(bool in_body) {
  return {in_body ? "the runtime API closed the connection in the middle of an answer"
                  : "the runtime API closed the connection before answering"};
}

}  // namespace

RuntimeApi::RuntimeApi(std::string endpoint) : endpoint_(std::move(endpoint)) {
  SplitEndpoint(endpoint_, host_, port_);
}

std::string RuntimeApi::Describe(std::string_view method, std::string_view path) const {
  return std::string(method) + " http://" + endpoint_ + std::string(kApiVersion) +
         std::string(path);
}

std::expected<ApiAnswer, http::Error> RuntimeApi::Exchange(std::string_view method,
                                                           std::string_view path,
                                                           const http::Header& extra_header,
                                                           std::string body, std::size_t body_cap) {
  http::Request request;
  request.method = std::string(method);
  request.url.scheme = "http";
  request.url.host = endpoint_;
  request.url.path = std::string(kApiVersion) + std::string(path);
  request.header = extra_header;
  if (method != "GET") request.body = std::make_shared<const std::string>(std::move(body));
  // Head and body go out in one write.
  std::string message = http::WriteRequestHead(request);
  if (request.body) message.append(*request.body);

  bool reused = connection_ != nullptr;
  // A kept connection with something to read while idle was closed by the host.
  if (reused && connection_->WaitReadable(std::chrono::milliseconds(0))) {
    connection_.reset();
    reused = false;
  }
  Attempt attempt = Once(message, method, body_cap, reused);
  if (attempt.retry) attempt = Once(message, method, body_cap, false);
  return std::move(attempt.answer);
}

RuntimeApi::Attempt RuntimeApi::Once(std::string_view request, std::string_view method,
                                     std::size_t body_cap, bool reused) {
  auto fail = [&](http::Error error, bool retry = false) {
    connection_.reset();
    buffer_.clear();
    return Attempt{std::unexpected(std::move(error)), retry && reused};
  };
  if (!connection_) {
    auto dialed = http::DialTcp(host_, port_, kDialLimit);
    if (!dialed) return fail(dialed.error());
    connection_ = std::move(*dialed);
  }
  buffer_.clear();
  if (auto written = connection_->Write(request); !written) return fail(written.error(), true);

  std::array<char, 64 * 1024> chunk;
  // Reads more into buffer_; false at the end of the stream.
  auto read_more = [&]() -> std::expected<bool, http::Error> {
    auto n = connection_->Read(chunk);
    if (!n) return std::unexpected(n.error());
    buffer_.append(chunk.data(), *n);
    return *n > 0;
  };

  http::AnswerHead head;
  std::size_t consumed = 0;
  for (;;) {
    auto parsed = http::ParseAnswerHead(buffer_, method);
    if (!parsed) return fail(parsed.error());
    if (*parsed) {
      const int code = (*parsed)->head.status_code;
      if (code >= 100 && code < 200 && code != 101) {  // interim answers carry nothing for us
        buffer_.erase(0, (*parsed)->consumed);
        continue;
      }
      head = std::move((*parsed)->head);
      consumed = (*parsed)->consumed;
      break;
    }
    const bool nothing_yet = buffer_.empty();
    auto more = read_more();
    if (!more) return fail(more.error(), nothing_yet);
    if (!*more) return fail(Closed(false), nothing_yet);
  }

  ApiAnswer answer{head.status_code, head.status, std::move(head.header), {}, false};
  buffer_.erase(0, consumed);
  bool keep = !head.close;
  switch (head.framing) {
    case http::Framing::kNone:
      break;
    case http::Framing::kLength: {
      const auto length = static_cast<std::size_t>(head.content_length);
      if (head.content_length < 0 || length > body_cap) {
        answer.body_too_large = true;
        keep = false;
        break;
      }
      while (buffer_.size() < length) {
        auto more = read_more();
        if (!more) return fail(more.error());
        if (!*more) return fail(Closed(true));
      }
      answer.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
      break;
    }
    case http::Framing::kChunked: {
      http::ChunkedDecoder decoder;
      std::size_t used = 0;
      for (;;) {
        auto step = decoder.Feed(std::string_view(buffer_).substr(used));
        if (!step) return fail(step.error());
        used += step->consumed;
        if (answer.body.size() + step->data.size() > body_cap) {
          answer.body.clear();
          answer.body_too_large = true;
          keep = false;
          break;
        }
        answer.body.append(step->data);
        if (decoder.Done()) break;
        if (step->consumed == 0 || used == buffer_.size()) {
          buffer_.erase(0, used);
          used = 0;
          auto more = read_more();
          if (!more) return fail(more.error());
          if (!*more) return fail(Closed(true));
        }
      }
      buffer_.erase(0, used);
      break;
    }
    case http::Framing::kUntilClose:
      keep = false;
      for (;;) {
        if (buffer_.size() > body_cap) {
          answer.body_too_large = true;
          break;
        }
        auto more = read_more();
        if (!more) return fail(more.error());
        if (!*more) break;
      }
      if (!answer.body_too_large) answer.body = std::move(buffer_);
      break;
  }
  if (!keep) connection_.reset();
  buffer_.clear();
  return Attempt{std::move(answer), false};
}

}  // namespace lambda
