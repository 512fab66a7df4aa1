// The request as it goes out: the HTTP/1.1 head and the HTTP/2 header block
// for a URL and header fields from the input (method, URL, proxy
// authorization, then field names and values, each ended by a backslash and
// another byte; the choices at the end of the input). Whatever the inputs, the
// head is one request line and one field per line, ending with the one blank
// line; the writer's own fields come once, in their places; every field of
// the request that may go out does, and nothing else does. The HTTP/2 block
// has its four pseudo-fields first and no field HTTP/2 forbids.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_support.h"
#include "h2_head.h"
#include "http/http1.h"

namespace {

// Names the writer sets itself. A request field with one of these names is never expected in the
// head. The match is exact and case-sensitive, so it depends on the spelling that
// CanonicalHeaderKey gives the names at input.
constexpr std::string_view kWriterOwned[] = {"Accept-Encoding", "Content-Length",    "Host",
                                             "Trailer",         "Transfer-Encoding", "User-Agent"};

// Bytes below 0x20 other than tab, and DEL, count as control bytes. For example, "a\tb" has none,
// while "a\rb" and "a\x7fb" each have one.
bool HasControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// A request field is expected on the wire only if all three hold: its name is a token, its value
// is free of control bytes, and the writer does not own the name.
bool MayGoOut(std::string_view name, std::string_view value) {
  return http::IsHeaderName(name) && !HasControlByte(value) &&
         std::find(std::begin(kWriterOwned), std::end(kWriterOwned), name) ==
             std::end(kWriterOwned);
}

void CheckHttp1(const http::Request& request, const http::RequestHeadOptions& options,
                const std::string& shown) {
  const std::string head = http::WriteRequestHead(request, options);
  const auto fail = [&](std::string_view property) {
    fuzz::Fail(property, shown + "\nhead: " + fuzz::Show(head));
  };
  if (!head.ends_with("\r\n\r\n")) fail("the head ends with a blank line");
  std::vector<std::string_view> lines;
  // The head is split at each CRLF, so the closing "\r\n\r\n" leaves an empty last line. For
  // example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" splits into the request line, "Host: a" and "".
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find_first_of("\r\n") != std::string_view::npos) fail("no bare CR or LF");
    if (lines[i].empty() != (i + 1 == lines.size())) fail("the only blank line is the last");
  }
  if (lines.size() < 4) fail("a request line, Host, User-Agent and Accept-Encoding at least");

  const std::string_view request_line = lines[0];
  if (!request_line.ends_with(" HTTP/1.1")) fail("the request line ends with the version");
  // In absolute form the target is the scheme and host in front of the same.
  const std::string target = request.url.RequestUri();
  if (!request_line.ends_with((options.absolute_form ? "" : " ") + target + " HTTP/1.1")) {
    fail("the request target is the URL's");
  }

  // The head read back the way a peer reads field lines.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  // Field lines are every line between the request line and the blank line. Each is split at its
  // first ": ", so a value may itself contain ": ".
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(": ");
    if (colon == std::string_view::npos) fail("every field line is name: value");
    fields.emplace_back(lines[i].substr(0, colon), lines[i].substr(colon + 2));
  }
  // The writer's Host and User-Agent come first, then Content-Length when there is a body. The
  // request's own fields start after them, at index 2 or 3. The last field is always
  // Accept-Encoding, and the loop at 623 stops before it.
  const std::size_t own_first = request.body ? 3 : 2;
  if (fields[0].first != "Host" || fields[1].first != "User-Agent" ||
      (request.body && fields[2] != std::pair<std::string_view, std::string_view>(
                                        "Content-Length", std::to_string(request.body->size()))) ||
      fields.back() != std::pair<std::string_view, std::string_view>("Accept-Encoding", "gzip")) {
    fail("the writer's own fields come first and Accept-Encoding last");
  }
  // A multiset keeps repeated name and value pairs as separate entries. A field that is dropped or
  // duplicated therefore makes the comparison at 647 fail, and order is checked on its own at 627.
  std::multiset<std::pair<std::string, std::string>> sent;
  for (std::size_t i = own_first; i + 1 < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (!http::IsHeaderName(name) || HasControlByte(value))
      fail("fields are tokens and safe values");
    if (i > own_first && fields[i - 1].first > name) fail("the request's fields go out sorted");
    sent.emplace(name, value);
  }
  std::multiset<std::pair<std::string, std::string>> expected;
  for (const auto& [name, values] : request.header) {
    for (const std::string_view value : values) {
      if (MayGoOut(name, value)) expected.emplace(name, value);
    }
  }
  const bool own_authorization = std::any_of(
      expected.begin(), expected.end(), [](const auto& f) { return f.first == "Authorization"; });
  // Credentials from the URL's user info become an Authorization field only when the request
  // carries no Authorization field that may go out.
  if (request.url.user && !own_authorization) {
    expected.emplace("Authorization", http::BasicCredentials(*request.url.user));
  }
  // A non-empty proxy authorization option takes the place of any Proxy-Authorization field in the
  // request. If the option holds a control byte, neither the option nor the request's field is
  // expected. An empty option leaves the request's own field expected.
  if (!options.proxy_authorization.empty() && !HasControlByte(options.proxy_authorization)) {
    std::erase_if(expected, [](const auto& f) { return f.first == "Proxy-Authorization"; });
    expected.emplace("Proxy-Authorization", options.proxy_authorization);
  } else if (!options.proxy_authorization.empty()) {
    std::erase_if(expected, [](const auto& f) { return f.first == "Proxy-Authorization"; });
  }
  if (sent != expected) fail("exactly the request's fields that may go out are sent");

  // An answer parser finds the head's end exactly where it is.
  const std::string as_answer = "HTTP/1.1 200 OK" + head.substr(request_line.size());
  const auto parsed = http::ParseAnswerHead(as_answer + "tail", "GET");
  if (!parsed || !*parsed || (*parsed)->consumed != as_answer.size()) {
    fail("a peer finds the head's end where it is");
  }
}

void CheckHttp2(const http::Request& request, const std::string& shown) {
  const http::H2HeaderList block = http::H2RequestHeaders(request);
  const auto fail = [&](std::string_view property) {
    std::string listed;
    for (const auto& [name, value] : block)
      listed += "\n  " + fuzz::Show(name) + " " + fuzz::Show(value);
    fuzz::Fail(property, shown + "\nblock:" + listed);
  };
  // Six entries at least: the four pseudo-fields, accept-encoding last, and at least one field
  // between them.
  if (block.size() < 6 || block[0].first != ":method" || block[1].first != ":scheme" ||
      block[2].first != ":authority" || block[3].first != ":path") {
    fail("the four pseudo-fields come first, in order");
  }
  if (block[3].second != request.url.RequestUri()) fail(":path is the request target");
  if (block.back() != std::pair<std::string, std::string>("accept-encoding", "gzip")) {
    fail("accept-encoding comes last");
  }
  static constexpr std::string_view kForbidden[] = {
      "connection", "keep-alive", "proxy-connection", "upgrade", "transfer-encoding", "host"};
  // Entries from index 4 on are the regular fields. Content-length must appear exactly once with a
  // body, even a zero-length one, and never without.
  int lengths = 0;
  for (std::size_t i = 4; i < block.size(); ++i) {
    const auto& [name, value] = block[i];
    if (!http::IsHeaderName(name) ||
        std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      fail("field names are lower-case tokens");
    }
    if (std::find(std::begin(kForbidden), std::end(kForbidden), name) != std::end(kForbidden)) {
      fail("no field that HTTP/2 forbids");
    }
    if (HasControlByte(value)) fail("no value holds a control byte");
    if (name == "content-length") ++lengths;
  }
  if (lengths != (request.body ? 1 : 0)) fail("content-length only for a body, once");
}

}  // namespace

// FuzzedDataProvider reads each string up to a backslash followed by another byte, with a doubled
// backslash standing for one. The bool and integer choices are taken from the end of the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  http::Request request;
  request.method = input.ConsumeRandomLengthString(64);
  const auto url = http::ParseUrl(input.ConsumeRandomLengthString(512));
  // When the URL does not parse, there is no request whose head could be checked.
  if (!url) return 0;
  request.url = *url;
  http::RequestHeadOptions options;
  options.proxy_authorization = input.ConsumeRandomLengthString(128);
  // At most 16 fields are read. A repeated name adds another value under that name, and both
  // checks walk those values.
  for (int i = 0; i < 16 && input.remaining_bytes() > 0; ++i) {
    const std::string name = http::CanonicalHeaderKey(input.ConsumeRandomLengthString(64));
    request.header.Add(name, input.ConsumeRandomLengthString(256));
  }
  options.absolute_form = input.ConsumeBool();
  if (input.ConsumeBool()) {
    // The body is n bytes of 'b', with n from 0 to 100000. A body of length 0 still makes the head
    // carry "Content-Length: 0".
    request.body =
        std::make_shared<const std::string>(input.ConsumeIntegralInRange(0, 100000), 'b');
  }
  const std::string shown = "method " + fuzz::Show(request.method) + " url " +
                            fuzz::Show(request.url.String()) + " proxy-authorization " +
                            fuzz::Show(options.proxy_authorization);
  CheckHttp1(request, options, shown);
  CheckHttp2(request, shown);
  return 0;
}
