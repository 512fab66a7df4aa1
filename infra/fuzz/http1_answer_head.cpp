// The HTTP/1.x answer head parser and its header fix-ups. The first byte
// picks the request method (GET, HEAD, POST, CONNECT), the rest is what the
// server sent. A complete head reads the same whatever follows it, and every
// shorter prefix of it is still incomplete; a failure stays a failure however
// much more arrives; the fields agree with the framing the head announces;
// and a head written back out from the parsed one reads the same again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ascii/ascii.h"
#include "fuzz_support.h"
#include "http/answer.h"
#include "http/http1.h"

namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};

std::string Describe(const http::AnswerHead& h) {
  std::string out = fuzz::Show(h.proto) + " " + fuzz::Show(h.status) +
                    " length=" + std::to_string(h.content_length) + (h.chunked ? " chunked" : "") +
                    (h.close ? " close" : "") +
                    " framing=" + std::to_string(static_cast<int>(h.framing)) +
                    (h.has_body ? " body" : "");
  for (const auto& [name, values] : h.header) {
    out += "\n  " + fuzz::Show(name) + ":";
    for (const std::string_view value : values) out += " " + fuzz::Show(value);
  }
  for (const auto& [name, values] : h.trailer) out += "\n  trailer " + fuzz::Show(name);
  return out;
}

bool SameHead(const http::AnswerHead& a, const http::AnswerHead& b) {
  return a.status == b.status && a.status_code == b.status_code && a.proto == b.proto &&
         a.proto_major == b.proto_major && a.proto_minor == b.proto_minor && a.header == b.header &&
         a.content_length == b.content_length && a.chunked == b.chunked && a.close == b.close &&
         a.trailer == b.trailer && a.framing == b.framing && a.has_body == b.has_body;
}

// The head as a server would send it to be read as h: the fields the fix-ups
// took out of the header (the transfer coding, the announced trailers, a
// closing Connection over HTTP/1.1) put back as fields.
std::string WriteBack(const http::AnswerHead& h) {
  std::string out = h.proto + " " + h.status + "\r\n";
  for (const auto& [name, values] : h.header) {
    for (const std::string_view value : values) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
  }
  const bool at_least_1_1 = h.proto_major > 1 || (h.proto_major == 1 && h.proto_minor >= 1);
  if (at_least_1_1 && h.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (at_least_1_1 && h.close && !h.header.contains("Connection")) out += "Connection: close\r\n";
  if (h.chunked && !h.trailer.empty()) {
    out += "Trailer: ";
    bool first = true;
    for (const auto& [name, values] : h.trailer) {
      out.append(first ? "" : ", ").append(name);
      first = false;
    }
    out += "\r\n";
  }
  return out + "\r\n";
}

void CheckFixups(const http::AnswerHead& h, std::string_view method, const std::string& shown) {
  const auto fail = [&](std::string_view property) {
    fuzz::Fail(property, shown + "\nparsed: " + Describe(h));
  };
  const bool three_digits = h.status.size() >= 3 && (h.status.size() == 3 || h.status[3] == ' ') &&
                            std::all_of(h.status.begin(), h.status.begin() + 3,
                                        [](char c) { return c >= '0' && c <= '9'; });
  if (!three_digits || std::stoi(h.status.substr(0, 3)) != h.status_code) {
    fail("the status is its three-digit code and the text after it");
  }
  if (h.proto.size() != 8 || h.proto[5] - '0' != h.proto_major ||
      h.proto[7] - '0' != h.proto_minor) {
    fail("the version numbers are those of the version text");
  }
  for (const auto& [name, values] : h.header) {
    if (http::CanonicalHeaderKey(name) != name) fail("field names are canonical");
    for (const std::string_view value : values) {
      if (ascii::TrimBlanks(value) != value || value.find('\n') != std::string::npos) {
        fail("field values are trimmed and single lines");
      }
    }
  }
  if (h.chunked &&
      (h.header.contains("Transfer-Encoding") || h.header.contains("Content-Length"))) {
    fail("a chunked answer shows neither its coding nor a length");
  }
  const bool body_allowed =
      h.status_code / 100 != 1 && h.status_code != 204 && h.status_code != 304;
  if ((method == "HEAD" || !body_allowed) && (h.content_length != 0 || h.has_body)) {
    fail("a HEAD answer and a 1xx, 204 or 304 answer carry no body");
  }
  if (h.has_body != (h.content_length != 0))
    fail("a body follows exactly when the length is not 0");
  if (h.content_length < -1) fail("the length is -1 or a count");
  switch (h.framing) {
    case http::Framing::kChunked:
      if (!h.chunked || h.content_length != -1) fail("chunked framing is for chunked bodies");
      break;
    case http::Framing::kLength:
      if (h.chunked || h.content_length <= 0) fail("length framing is for a known length");
      break;
    case http::Framing::kUntilClose:
      if (h.chunked || h.content_length != -1 || !h.close) {
        fail("a body without a length runs until the connection closes");
      }
      break;
    case http::Framing::kNone:
      if (h.content_length > 0 || (h.chunked && body_allowed && method != "HEAD")) {
        fail("no framing only for answers without a body");
      }
      break;
  }
  if (h.content_length == -1 && !h.chunked && !h.close) {
    fail("an answer of unknown length without chunks closes the connection");
  }
  for (const auto& [name, values] : h.trailer) {
    if (!values.empty() || name == "Transfer-Encoding" || name == "Content-Length" ||
        name == "Trailer") {
      fail("announced trailers are names that may be trailers");
    }
  }
  if (!h.chunked && !h.trailer.empty()) fail("only a chunked answer announces trailers");
}

class NoBody final : public http::BodyStream {
 public:
  std::expected<std::size_t, http::Error> Read(std::span<char>) override { return 0; }
};

// The record made over an HTTP/1.x connection, whatever version the status
// line names: its body a bare stream, or {} without one; [chunked] only
// without a length (or 0, where no body can follow); undone gzip only with a body, and then without
// a length and without the fields it removed.
void CheckRecord(const http::AnswerHead& h, const std::string& shown) {
  const auto fail = [&](std::string_view property) {
    fuzz::Fail(property, shown + "\nparsed: " + Describe(h));
  };
  const auto answer = http::AssembleAnswer(http::AnswerHead(h), http::Wire::kHttp1,
                                           std::make_unique<NoBody>(), nullptr, nullptr);
  if (answer->body_form != (h.has_body ? http::BodyForm::kStream : http::BodyForm::kNone)) {
    fail("over HTTP/1.x the body is a bare stream, or {} without one");
  }
  if (answer->content_length == 0 && answer->body_form != http::BodyForm::kNone) {
    fail("a length of 0 shows no body");
  }
  if (!answer->transfer_encoding.empty() && answer->content_length != -1 &&
      (h.has_body || answer->content_length != 0)) {
    fail("[chunked] only without a length, or with 0 where no body can follow");
  }
  if (answer->uncompressed &&
      (!h.has_body || answer->content_length != -1 || answer->header.contains("Content-Encoding") ||
       answer->header.contains("Content-Length"))) {
    fail("undone gzip leaves a body without a length, Content-Encoding or Content-Length");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const std::string_view input = fuzz::Bytes(data + 1, size - 1);
  const std::string shown = std::string(method) + " answered " + fuzz::Show(input);
  const auto parsed = http::ParseAnswerHead(input, method);

  if (!parsed) {
    const std::string more = std::string(input) + "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    const auto longer = http::ParseAnswerHead(more, method);
    if (longer || longer.error().message != parsed.error().message) {
      fuzz::Fail("a failure stays the same failure as more bytes arrive",
                 shown + ": " + parsed.error().message);
    }
    return 0;
  }
  if (!*parsed) {
    if (input.find("\n\n") != std::string_view::npos ||
        input.find("\n\r\n") != std::string_view::npos) {
      // The first line may be empty itself; only a blank line after it ends the head.
      const std::size_t first_end = input.find('\n');
      const std::string_view rest = input.substr(first_end + 1);
      if (rest.starts_with('\n') || rest.starts_with("\r\n") ||
          rest.find("\n\n") != std::string_view::npos ||
          rest.find("\n\r\n") != std::string_view::npos) {
        fuzz::Fail("a head is complete once a blank line follows the status line", shown);
      }
    }
    return 0;
  }

  const http::ParsedHead& head = **parsed;
  if (head.consumed == 0 || head.consumed > input.size() || input[head.consumed - 1] != '\n') {
    fuzz::Fail("a head ends with its blank line", shown);
  }
  CheckFixups(head.head, method, shown);

  const std::string_view exact = input.substr(0, head.consumed);
  for (const std::string_view after :
       {std::string_view(), std::string_view("HTTP/1.1 500 X\r\n\r\n"),
        std::string_view("\x00\xff", 2)}) {
    const auto same = http::ParseAnswerHead(std::string(exact) + std::string(after), method);
    if (!same || !*same || (*same)->consumed != head.consumed ||
        !SameHead((*same)->head, head.head)) {
      fuzz::Fail("what follows a head does not change it", shown);
    }
  }
  // Prefixes that end after a line (at most some 16 of them, spread over the
  // head), one in the middle and the one without the last byte are incomplete.
  const auto lines = static_cast<std::size_t>(std::count(exact.begin(), exact.end(), '\n'));
  const std::size_t step = lines / 16 + 1;
  std::size_t line = 0;
  for (std::size_t end = 0; end < head.consumed; ++end) {
    const bool after_line = end > 0 && exact[end - 1] == '\n' && line++ % step == 0;
    if (!after_line && end + 1 != head.consumed && end != head.consumed / 2) continue;
    const auto partial = http::ParseAnswerHead(exact.substr(0, end), method);
    if (!partial || *partial) {
      fuzz::Fail("a head is incomplete until its blank line",
                 shown + " at " + std::to_string(end) + " of " + std::to_string(head.consumed));
    }
    const auto resumed = http::ParseAnswerHead(input, method, end);
    if (!resumed || !*resumed || (*resumed)->consumed != head.consumed ||
        !SameHead((*resumed)->head, head.head)) {
      fuzz::Fail("a search resumed after an incomplete prefix finds the same head",
                 shown + " resumed at " + std::to_string(end));
    }
  }

  const std::string written = WriteBack(head.head);
  const auto again = http::ParseAnswerHead(written, method);
  if (!again || !*again || !SameHead((*again)->head, head.head)) {
    fuzz::Fail("a head written back out reads the same",
               shown + "\nparsed: " + Describe(head.head) + "\nwritten: " + fuzz::Show(written) +
                   (again && *again ? "\nread again: " + Describe((*again)->head)
                                    : std::string("\nread again: failed or incomplete")));
  }
  CheckRecord(head.head, shown);
  return 0;
}
