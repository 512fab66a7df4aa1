// Reading an answer head: the status line, the header block and the fix-ups
// that decide length, framing and whether the connection survives.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ascii/ascii.h"
#include "header_builder.h"
#include "http/http1.h"
#include "textform/quote.h"

namespace http {
namespace {

std::unexpected<Error> Fail(std::string cause) { return std::unexpected(Error{std::move(cause)}); }

std::string_view DropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct StatusLine {
  std::string_view proto;
  std::string_view status;
  int code = 0;
  int major = 0;
  int minor = 0;
};

// Exactly three decimal digits: no sign, no blank, nothing else.
std::optional<int> ParseStatusCode(std::string_view code) {
  if (code.size() != 3) return std::nullopt;
  int value = 0;
  for (char c : code) {
    if (!ascii::IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::expected<StatusLine, Error> ParseStatusLine(std::string_view line) {
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return Fail("malformed HTTP response " + textform::Quote(line));
  }
  StatusLine out;
  out.proto = line.substr(0, blank);
  std::string_view status = line.substr(blank + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  out.status = status;
  std::string_view code = status.substr(0, status.find(' '));
  std::optional<int> parsed = ParseStatusCode(code);
  if (!parsed) return Fail("malformed HTTP status code " + textform::Quote(code));
  out.code = *parsed;
  const std::string_view p = out.proto;
  if (p.size() != 8 || !p.starts_with("HTTP/") || !ascii::IsDigit(p[5]) || p[6] != '.' ||
      !ascii::IsDigit(p[7])) {
    return Fail("malformed HTTP version " + textform::Quote(p));
  }
  out.major = p[5] - '0';
  out.minor = p[7] - '0';
  return out;
}

// The next line of block from pos on, CR LF or LF ended (the block's last
// line may have no ending), without its line break.
[[gnu::always_inline]] inline std::string_view NextLine(std::string_view block, std::size_t& pos) {
  const char* begin = block.data() + pos;
  const std::size_t left = block.size() - pos;
  const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', left));
  std::size_t size = nl ? static_cast<std::size_t>(nl - begin) : left;
  pos += nl ? size + 1 : left;
  if (size > 0 && begin[size - 1] == '\r') --size;
  return {begin, size};
}

// Header lines, a continuation (a line starting with a blank, obsolete line
// folding, RFC 9112, 5.2) folded into the field before it with one space. The
// block holds no empty line.
std::expected<void, Error> ParseFields(std::string_view block, Header& header) {
  // Names and values stay where they lie in the copy. A field line takes
  // some thirty bytes or more; a head of shorter ones grows its list.
  HeaderBuilder fields(header, block, block.size() / 32 + 1);
  if (!block.empty() && ascii::IsBlank(block.front())) {
    std::size_t pos = 0;
    return Fail("malformed MIME header initial line: " + std::string(NextLine(block, pos)));
  }
  std::string folded;  // only for a field with continuation lines
  for (std::size_t pos = 0; pos < block.size();) {
    std::string_view line = ascii::TrimBlanks(NextLine(block, pos));
    if (pos < block.size() && ascii::IsBlank(block[pos])) {
      folded.assign(line);
      while (pos < block.size() && ascii::IsBlank(block[pos])) {
        folded.push_back(' ');
        folded.append(ascii::TrimBlanks(NextLine(block, pos)));
      }
      line = folded;
    }
    const auto* colon = static_cast<const char*>(std::memchr(line.data(), ':', line.size()));
    if (!colon) return Fail("malformed MIME header line: " + std::string(line));
    std::string_view name(line.data(), static_cast<std::size_t>(colon - line.data()));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) continue;
    const std::string_view value(colon + 1, static_cast<std::size_t>(line.end() - colon - 1));
    fields.Append(name, ascii::TrimBlanks(value));
  }
  std::move(fields).Finish();
  return {};
}

// Just past the blank line that ends a head, looking at line breaks from
// from on; npos while it has not arrived.
std::size_t HeadEnd(std::string_view window, std::size_t from) {
  for (std::size_t nl = window.find('\n', from); nl != std::string_view::npos;
       nl = window.find('\n', nl + 1)) {
    const std::string_view rest = window.substr(nl + 1);
    if (rest.starts_with('\n')) return nl + 2;
    if (rest.starts_with("\r\n")) return nl + 3;
  }
  return std::string_view::npos;
}

bool BodyAllowedForStatus(int code) { return code / 100 != 1 && code != 204 && code != 304; }

std::optional<std::int64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (!ascii::IsDigit(c)) return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
      return std::nullopt;
    }
    n = n * 10 + digit;
  }
  return static_cast<std::int64_t>(n);
}

// The client's reading of the fields: what the connection does after this
// answer, how long the body is and how it is delimited.
std::expected<void, Error> ApplyFixups(AnswerHead& h, std::string_view request_method) {
  Header& header = h.header;

  AddCacheControlForPragma(header);

  const Header::Values conn = header.Get("Connection");
  const bool has_close = HeaderValuesContainToken(conn, "close");
  // Persistence: HTTP/1.1 keeps the connection unless "close"; HTTP/1.0 only
  // with "keep-alive" (RFC 9112, 9.3).
  if (h.proto_major < 1) {
    h.close = true;
  } else if (h.proto_major == 1 && h.proto_minor == 0) {
    h.close = has_close || !HeaderValuesContainToken(conn, "keep-alive");
  } else {
    h.close = has_close;
    if (has_close) header.Erase("Connection");
  }

  if (const Header::Values codings = header.Get("Transfer-Encoding"); !codings.empty()) {
    const bool at_least_1_1 = h.proto_major > 1 || (h.proto_major == 1 && h.proto_minor >= 1);
    // Transfer-Encoding overrides Content-Length, which is then dropped
    // (RFC 9112, 6.3 rule 3); an HTTP/1.0 answer's is dropped unapplied.
    if (at_least_1_1) {
      if (codings.size() != 1) {
        return Fail("too many transfer encodings: " + textform::QuoteList(codings.ToVector()));
      }
      if (!ascii::EqualFold(codings.front(), "chunked")) {
        return Fail("unsupported transfer encoding: " + textform::Quote(codings.front()));
      }
      header.Erase("Content-Length");
      h.chunked = true;
    }
    header.Erase("Transfer-Encoding");
  }

  // Repeated Content-Length fields are accepted only when they all agree
  // (RFC 9110, 8.6).
  bool has_length = false;
  std::string_view length;  // valid until the header changes
  if (const Header::Values lengths = header.Get("Content-Length"); !lengths.empty()) {
    has_length = true;
    length = lengths.front();
    if (lengths.size() > 1) {
      const std::string_view first = ascii::TrimBlanks(lengths.front());
      for (const std::string_view other : lengths) {
        if (ascii::TrimBlanks(other) != first) {
          return Fail("http: message cannot contain multiple Content-Length headers; got " +
                      textform::QuoteList(lengths.ToVector()));
        }
      }
      header.Set("Content-Length", std::string(first));  // the last use of lengths
      length = HeaderValue(header, "Content-Length");
    }
  }
  // Body length (RFC 9112, 6.3): none after HEAD, 1xx, 204 and 304; else
  // chunked, else Content-Length, else until the connection closes.
  const bool body_allowed = BodyAllowedForStatus(h.status_code);
  if (request_method == "HEAD" || !body_allowed) {
    h.content_length = 0;
  } else if (h.chunked) {
    h.content_length = -1;
  } else if (has_length) {
    std::string_view value = ascii::TrimBlanks(length);
    if (value.empty()) {
      h.content_length = -1;
    } else if (std::optional<std::int64_t> n = ParseContentLength(value)) {
      h.content_length = *n;
    } else {
      return Fail("bad Content-Length " + textform::Quote(value));
    }
  } else {
    h.content_length = -1;
  }

  // Announced trailer fields; framing fields may not be sent there (RFC 9110, 6.5.1).
  if (const Header::Values values = h.chunked ? header.Get("Trailer") : Header::Values();
      !values.empty()) {
    std::optional<std::string> refused;
    for (std::string_view value : values) {
      ascii::ForEachListItem(value, [&](std::string_view element) {
        if (element.empty() || refused) return;
        std::string key = CanonicalHeaderKey(element);
        if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") {
          refused = std::move(key);
        } else {
          h.trailer.AddName(key);
        }
      });
    }
    header.Erase("Trailer");
    if (refused) return Fail("bad trailer key " + textform::Quote(*refused));
  }

  // Without a length the body runs until the connection ends.
  if (h.content_length == -1 && !h.chunked && body_allowed) h.close = true;

  if (h.chunked) {
    h.framing = (request_method == "HEAD" || !body_allowed) ? Framing::kNone : Framing::kChunked;
  } else if (h.content_length > 0) {
    h.framing = Framing::kLength;
  } else if (h.content_length == 0) {
    h.framing = Framing::kNone;
  } else {
    h.framing = h.close ? Framing::kUntilClose : Framing::kNone;
  }
  h.has_body = h.content_length != 0;  // 1xx, 204, 304 and HEAD answers carry none
  return {};
}

// ParseAnswerHead's work: a complete head goes into parsed, which stays empty
// while the head has not arrived.
std::expected<void, Error> ReadAnswerHead(std::string_view input, std::string_view request_method,
                                          std::size_t searched, std::optional<ParsedHead>& parsed) {
  // Only the first kMaxAnswerHeadBytes are looked at, so a server that never
  // ends its head costs bounded work and memory.
  const std::string_view window = input.substr(0, kMaxAnswerHeadBytes);
  const std::size_t status_end = window.find('\n');
  std::size_t end = std::string_view::npos;
  if (status_end != std::string_view::npos) {
    // A blank line may have begun up to two bytes before what was searched.
    end = HeadEnd(window, std::max(status_end, searched < 2 ? 0 : searched - 2));
  }
  if (end == std::string_view::npos) {
    // A broken status line is reported at once instead of after a full head.
    if (status_end != std::string_view::npos) {
      if (auto status = ParseStatusLine(DropCr(window.substr(0, status_end))); !status)
        return std::unexpected(status.error());
    }
    if (input.size() >= kMaxAnswerHeadBytes) {
      return Fail("server response headers exceeded " + std::to_string(kMaxAnswerHeadBytes) +
                  " bytes; aborted");
    }
    return {};
  }

  auto status = ParseStatusLine(DropCr(window.substr(0, status_end)));
  if (!status) return std::unexpected(status.error());
  // The fields lie between the status line and the blank line, whose break
  // (CR LF or LF) is left out.
  std::string_view fields = window.substr(status_end + 1, end - status_end - 1);
  fields.remove_suffix(fields.ends_with("\r\n") ? 2 : 1);
  parsed.emplace();
  parsed->consumed = end;
  AnswerHead& h = parsed->head;
  if (auto read = ParseFields(fields, h.header); !read) return std::unexpected(read.error());
  h.status.append(status->status);  // both empty until now
  h.status_code = status->code;
  h.proto.append(status->proto);
  h.proto_major = status->major;
  h.proto_minor = status->minor;
  return ApplyFixups(h, request_method);
}

}  // namespace

std::expected<std::optional<ParsedHead>, Error> ParseAnswerHead(std::string_view input,
                                                                std::string_view request_method,
                                                                std::size_t searched) {
  // Built where it is returned, with one return: a head is many strings to move.
  std::expected<std::optional<ParsedHead>, Error> parsed(std::in_place, std::nullopt);
  if (auto read = ReadAnswerHead(input, request_method, searched, *parsed); !read) {
    parsed = std::unexpected(std::move(read.error()));
  }
  return parsed;
}

}  // namespace http
