// The answer head read from a received HTTP/2 header block: field names and
// values from the input, each ended by a backslash and another byte; whether
// the block ended the stream at the end of the input. The head exists exactly
// when the block is well formed: every name of token bytes without upper
// case (a colon only first, for a pseudo-header), no value with NUL, CR or LF
// or a blank at either end, no connection-specific field, and one ":status"
// of one to nine digits before every other field, beside no other
// pseudo-header. Then its code is their value and its status starts with
// them; every other field is in the header under its canonical name, values
// in order, except "Trailer", whose comma-separated names become the
// announced trailers; the length is 0 for a block that ends the stream, else
// that of a single valid Content-Length, else unknown. The record made from
// it over HTTP/2 holds its body in a record unless gzip was undone, and then
// has no length; it never names a transfer coding or a close.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ascii/ascii.h"
#include "fuzz_support.h"
#include "h2_head.h"

namespace {

bool Digits(std::string_view s, std::size_t most) {
  return !s.empty() && s.size() <= most &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal of at most 63 bits, or -1.
std::int64_t Length(std::string_view s) {
  if (!Digits(s, 1000)) return -1;
  std::uint64_t n = 0;
  for (char c : s) {
    if (n > (std::uint64_t{1} << 63) / 10) return -1;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n >= std::uint64_t{1} << 63) return -1;
  }
  return static_cast<std::int64_t>(n);
}

// The rules for one field, written apart from the client's.
bool WellFormedField(std::string_view name, std::string_view value) {
  const std::string_view bare = name.starts_with(':') ? name.substr(1) : name;
  if (bare.empty()) return false;
  for (const char c : bare) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || (b >= 0x41 && b <= 0x5a) || b >= 0x7f || c == ':') return false;
  }
  for (const char c : value) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!value.empty() && (blank(value.front()) || blank(value.back()))) return false;
  for (const std::string_view banned :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (name == banned) return false;
  }
  return true;
}

// Whether the block is well formed, and then where its ":status" is.
const std::pair<std::string, std::string>* WellFormedStatus(const http::H2HeaderList& block) {
  const std::pair<std::string, std::string>* status = nullptr;
  bool regular = false;
  for (const auto& field : block) {
    if (!WellFormedField(field.first, field.second)) return nullptr;
    if (!field.first.starts_with(':')) {
      regular = true;
      continue;
    }
    if (regular || field.first != ":status" || status) return nullptr;
    status = &field;
  }
  return status && Digits(status->second, 9) ? status : nullptr;
}

class NoBody final : public http::BodyStream {
 public:
  std::expected<std::size_t, http::Error> Read(std::span<char>) override { return 0; }
};

std::string Listed(const http::H2HeaderList& block) {
  std::string out;
  for (const auto& [name, value] : block)
    out += "\n  " + fuzz::Show(name) + " " + fuzz::Show(value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  http::H2HeaderList block;
  while (block.size() < 32 && input.remaining_bytes() > 1) {
    std::string name = input.ConsumeRandomLengthString(64);
    block.emplace_back(std::move(name), input.ConsumeRandomLengthString(128));
  }
  const bool ends_stream = input.ConsumeBool();
  const auto fail = [&](std::string_view property, std::string_view detail = {}) {
    fuzz::Fail(property, std::string(ends_stream ? "ending the stream:" : "with a body:") +
                             Listed(block) + "\n" + std::string(detail));
  };

  auto head = http::H2AnswerHead(block, ends_stream);
  const auto* status = WellFormedStatus(block);
  if (head.has_value() != (status != nullptr)) fail("a head exactly for a well-formed block");
  if (!head) {
    if (head.error().message.empty()) fail("a failure has a cause");
    return 0;
  }

  if (head->status_code != std::stoi(status->second) ||
      !head->status.starts_with(status->second + " ")) {
    fail("the status is the code and its phrase", fuzz::Show(head->status));
  }
  if (head->proto != "HTTP/2.0" || head->proto_major != 2 || head->proto_minor != 0) {
    fail("the version is HTTP/2.0");
  }

  http::Header header;
  http::Header trailer;
  for (const auto& [name, value] : block) {
    if (name.starts_with(':')) continue;
    const std::string key = http::CanonicalHeaderKey(name);
    if (key != "Trailer") {
      header.Add(key, value);
      continue;
    }
    for (const std::string_view item : fuzz::Split(value, ',')) {
      const std::string_view trimmed = ascii::TrimBlanks(item);
      if (!trimmed.empty()) trailer.AddName(http::CanonicalHeaderKey(trimmed));
    }
  }
  if (http::HeaderValue(header, "Pragma") == "no-cache" && !header.contains("Cache-Control")) {
    header.Set("Cache-Control", "no-cache");
  }
  if (head->header != header) fail("every other field is in the header, values in order");
  if (head->trailer != trailer) fail("the Trailer field names the announced trailers");

  const auto lengths = header.Get("Content-Length");
  const std::int64_t length = ends_stream ? 0 : lengths.size() == 1 ? Length(lengths.front()) : -1;
  if (head->content_length != length) {
    fail("the length",
         "got " + std::to_string(head->content_length) + ", want " + std::to_string(length));
  }
  if (head->has_body != !ends_stream) fail("a body follows unless the block ended the stream");

  const auto answer = http::AssembleAnswer(std::move(*head), http::Wire::kHttp2,
                                           std::make_unique<NoBody>(), nullptr, nullptr);
  if (answer->body_form !=
      (answer->uncompressed ? http::BodyForm::kStream : http::BodyForm::kBoxedStream)) {
    fail("over HTTP/2 the body is a record unless gzip was undone");
  }
  if (answer->uncompressed && answer->content_length != -1) fail("undone gzip has no length");
  if (!answer->transfer_encoding.empty() || answer->close) fail("no coding and no close");
  return 0;
}
