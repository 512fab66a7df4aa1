// The HTTP/1.x codec, free of sockets: the request head as bytes, the answer
// head parsed from bytes (with the client's header fix-ups applied), and a
// chunked-body decoder. The transport feeds bytes in and writes bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer.h"
#include "http/error.h"
#include "http/header.h"
#include "http/message.h"

namespace http {

inline constexpr std::string_view kUserAgent = "lumo-http/1.0";
inline constexpr std::size_t kMaxAnswerHeadBytes = 1 << 20;
inline constexpr std::size_t kMaxChunkSizeLineBytes = 4096;
inline constexpr std::size_t kMaxChunkTrailerBytes = 64 * 1024;

// "Basic " + base64("user:password") of decoded credentials, for
// Authorization and Proxy-Authorization.
std::string BasicCredentials(const UserInfo& user);

// The request's own fields as they go out on either protocol, sorted by name:
// its headers (less the fields the writers set themselves, names that are not
// tokens and values holding control bytes) and Authorization from the URL's
// user part unless the request carries one.
Header RequestFields(const Request& request);

struct RequestHeadOptions {
  bool absolute_form = false;       // request target as the full URL (plain proxy)
  std::string proxy_authorization;  // "Basic ..." or empty
  // HostLines of the request's host, for a caller that writes many requests
  // to one host; empty: written for each.
  std::string host_lines;
};

// The Host and User-Agent lines of a request head to host ("Host: h\r\n
// User-Agent: ...\r\n"), host as a URL writes it, less an IPv6 zone and CR/LF.
std::string HostLines(std::string_view host);

// The request line and header block, ending with the blank line. Order:
// Host, User-Agent, Content-Length (when a body is present), then the sorted
// union of the request's headers, "Authorization" (Basic, from the URL's user
// part) and "Proxy-Authorization", last "Accept-Encoding: gzip".
// The head cannot be split by its inputs: a field whose name is not a token or
// whose value holds a control byte (CR, LF, ...) is left out, CR and LF are
// removed from the request line and Host, and the fields the writer owns
// (Host, User-Agent, Content-Length, Transfer-Encoding, Trailer,
// Accept-Encoding) are never copied from the request's own header.
std::string WriteRequestHead(const Request& request, const RequestHeadOptions& options = {});
// The same, at the end of out, with room reserved for the body too.
void AppendRequestHead(std::string& out, const Request& request,
                       const RequestHeadOptions& options = {});

struct ParsedHead {
  // Its own, so that making one only runs the members' initializers instead
  // of first clearing the whole record.
  ParsedHead() {}
  AnswerHead head;
  std::size_t consumed = 0;  // bytes of the input the head took, blank line included
};

// Parses one answer head from the start of input. Returns nullopt while the
// blank line has not arrived (and input is below kMaxAnswerHeadBytes), the head
// once complete, or the cause of a malformed or oversized head; a malformed
// status line fails as soon as it is complete. request_method
// decides the framing of bodies that a HEAD answer does not carry. searched
// is how much of input an earlier call already looked through and found no
// end of head in (it returned nullopt), so a head arriving in many reads is
// searched once, not again from its start on every read.
std::expected<std::optional<ParsedHead>, Error> ParseAnswerHead(std::string_view input,
                                                                std::string_view request_method,
                                                                std::size_t searched = 0);

// Decodes a chunked body incrementally, trailers skipped. Bounded: a chunk-size
// line past kMaxChunkSizeLineBytes or a trailer section past
// kMaxChunkTrailerBytes is an error. Line ends may be CRLF or a bare LF. Feed
// stops right after the last trailer line, so bytes that follow (the next
// answer on the connection) are left unconsumed. After an error every further
// Feed repeats it.
class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes used
    std::string_view data;     // decoded bytes (a view into the input)
  };
  // Consumes from input; call again with the rest until Done().
  std::expected<Step, Error> Feed(std::string_view input);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  std::unexpected<Error> Fail(std::string cause);

  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::string line_;  // the partial size, data-end or trailer line
  std::string failure_;
};

}  // namespace http
