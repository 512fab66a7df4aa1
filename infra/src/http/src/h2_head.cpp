#include "h2_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "ascii/ascii.h"
#include "header_builder.h"
#include "http/header.h"
#include "http/http1.h"
#include "http/status_text.h"

namespace http {
namespace {

// Fields the header block carries itself, or that HTTP/2 does not allow.
bool IsReservedField(std::string_view lower) {
  static constexpr std::array<std::string_view, 9> kReserved = {
      "host",       "content-length",   "user-agent", "accept-encoding",  "connection",
      "keep-alive", "proxy-connection", "upgrade",    "transfer-encoding"};
  return std::find(kReserved.begin(), kReserved.end(), lower) != kReserved.end();
}

// A received name as a cause can show it: printable ASCII, at most 64 bytes.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 64));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out;
}

// A non-negative decimal that fits in 63 bits.
std::optional<std::int64_t> ParseLength(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s[0] == '-' || v < 0) return std::nullopt;
  return v;
}

// Adds each comma-separated name in value, blanks trimmed, to trailer.
void AddTrailerNames(std::string_view value, Header& trailer) {
  ascii::ForEachListItem(value, [&](std::string_view item) {
    if (!item.empty()) trailer.AddName(CanonicalHeaderKey(item));
  });
}

}  // namespace

H2HeaderList H2RequestHeaders(const Request& request) {
  const Url& url = request.url;
  H2HeaderList out = {{":method", request.method},
                      {":scheme", url.scheme},
                      {":authority", url.host},
                      {":path", url.RequestUri()}};
  out.emplace_back("user-agent", std::string(kUserAgent));
  if (request.body) out.emplace_back("content-length", std::to_string(request.body->size()));
  // The same fields in the same order as over HTTP/1.1, less those that
  // HTTP/2 carries otherwise or forbids.
  for (const auto& [name, values] : RequestFields(request)) {
    std::string lower = ascii::Lower(name);
    if (IsReservedField(lower)) continue;
    for (const auto& value : values) out.emplace_back(lower, value);
  }
  out.emplace_back("accept-encoding", "gzip");
  return out;
}

std::optional<std::string> H2FieldProblem(std::string_view name, std::string_view value) {
  // Bytes a name may not hold (RFC 9113, 8.2.1): controls, blanks, upper case,
  // DEL and above; a colon only as a pseudo-header's first byte.
  const auto bad_name_byte = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || (b >= 'A' && b <= 'Z') || b >= 0x7f || c == ':';
  };
  const std::string_view bare = name.starts_with(':') ? name.substr(1) : name;
  if (bare.empty() || std::any_of(bare.begin(), bare.end(), bad_name_byte)) {
    return "malformed response from server: invalid header field name \"" + Printable(name) + "\"";
  }
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
      (!value.empty() && (ascii::IsBlank(value.front()) || ascii::IsBlank(value.back())))) {
    return "malformed response from server: invalid header field value for \"" + std::string(name) +
           "\"";
  }
  // Fields that describe one connection have no meaning over HTTP/2 (8.2.2).
  static constexpr std::array<std::string_view, 5> kConnectionSpecific = {
      "connection", "proxy-connection", "keep-alive", "transfer-encoding", "upgrade"};
  if (std::find(kConnectionSpecific.begin(), kConnectionSpecific.end(), name) !=
      kConnectionSpecific.end()) {
    return "malformed response from server: connection-specific header field \"" +
           std::string(name) + "\"";
  }
  return std::nullopt;
}

namespace {

// The checks of a received block (see H2AnswerHead); the index of its ":status".
template <class Block>
std::expected<std::size_t, Error> FindStatus(const Block& block) {
  // Exactly one ":status", the only pseudo-header of an answer, before every
  // other field (RFC 9113, 8.3).
  std::optional<std::size_t> status;
  bool regular_seen = false;
  for (std::size_t at = 0; at < block.size(); ++at) {
    const std::string_view name = block[at].first;
    if (auto problem = H2FieldProblem(name, block[at].second)) {
      return std::unexpected(Error{*problem});
    }
    if (!name.starts_with(':')) {
      regular_seen = true;
      continue;
    }
    const char* fault = nullptr;
    if (regular_seen) {
      fault = "malformed response from server: pseudo header after regular header fields";
    } else if (name != ":status") {
      return std::unexpected(Error{"malformed response from server: unknown pseudo header \"" +
                                   std::string(name) + "\""});
    } else if (status) {
      fault = "malformed response from server: duplicate status pseudo header";
    }
    if (fault) return std::unexpected(Error{fault});
    status = at;
  }
  if (!status) {
    return std::unexpected(Error{"malformed response from server: missing status pseudo header"});
  }
  // At most nine digits, so that any of them fits an int.
  const std::string_view digits = block[*status].second;
  if (digits.size() > 9 || !ascii::IsDigits(digits)) {
    return std::unexpected(
        Error{"malformed response from server: malformed non-numeric status pseudo header"});
  }
  return *status;
}

// The code of a status FindStatus accepted.
int StatusCode(std::string_view digits) {
  int code = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), code);
  return code;
}

template <class Block>
std::expected<AnswerHead, Error> HeadOf(const Block& block, bool ends_stream) {
  const auto status = FindStatus(block);
  if (!status) return std::unexpected(status.error());
  const std::string_view digits = block[*status].second;
  AnswerHead head;
  head.status_code = StatusCode(digits);
  head.status = std::string(digits) + " " + std::string(StatusText(head.status_code));
  head.proto = "HTTP/2.0";
  head.proto_major = 2;
  head.proto_minor = 0;
  std::size_t bytes = 0;
  for (const auto& [name, value] : block) bytes += name.size() + value.size();
  HeaderBuilder fields(head.header, block.size(), bytes);
  for (const auto& [name, value] : block) {
    if (name.starts_with(':')) continue;
    if (ascii::EqualFold(name, "Trailer")) {
      AddTrailerNames(value, head.trailer);
    } else {
      fields.Append(name, value);
    }
  }
  std::move(fields).Finish();
  AddCacheControlForPragma(head.header);
  head.has_body = !ends_stream;
  head.content_length = -1;
  if (ends_stream) {
    head.content_length = 0;
  } else if (const Header::Values lengths = head.header.Get("Content-Length");
             lengths.size() == 1) {
    head.content_length = ParseLength(lengths[0]).value_or(-1);
  }
  return head;
}

}  // namespace

std::expected<AnswerHead, Error> H2AnswerHead(const H2HeaderList& block, bool ends_stream) {
  return HeadOf(block, ends_stream);
}

std::expected<AnswerHead, Error> H2AnswerHead(const H2ReceivedBlock& block, bool ends_stream) {
  return HeadOf(block, ends_stream);
}

std::expected<int, Error> H2CheckHead(const H2ReceivedBlock& block) {
  const auto status = FindStatus(block);
  if (!status) return std::unexpected(status.error());
  return StatusCode(block[*status].second);
}

}  // namespace http
