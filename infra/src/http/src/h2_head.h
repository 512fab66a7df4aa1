// HTTP/2 header blocks as the client writes and reads them, free of sessions
// and sockets: the block sent for a request, and the answer head read from a
// received block, the same head that ParseAnswerHead gives for HTTP/1.x, so
// both protocols share the answer's rules (see answer.h).
#pragma once

#include <cstddef>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/answer.h"
#include "http/error.h"
#include "http/message.h"

namespace http {

inline constexpr std::size_t kH2MaxHeaderListBytes = 1 << 20;

using H2HeaderList = std::vector<std::pair<std::string, std::string>>;
// A received header block, kept in a session's own memory (h2_memory.h).
using H2ReceivedBlock = std::pmr::vector<std::pair<std::pmr::string, std::pmr::string>>;

// The header block sent for request, in order: :method, :scheme, :authority,
// :path, user-agent, content-length (body present), then the request's own
// headers and the Basic authorization from the URL's user part, sorted by name
// and lower-cased, last accept-encoding: gzip. Fields that HTTP/2 forbids or
// that the block already carries are left out of the request's own headers.
H2HeaderList H2RequestHeaders(const Request& request);

// Why a received field makes its header block malformed (RFC 9113, 8.2.1 and
// 8.2.2): a name with a byte a name may not hold (upper case among them), a
// value with NUL, CR or LF or with a blank at either end, or a field that
// describes a connection (Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade). The cause, in the "malformed response from
// server: ..." form; empty for a field that may stand.
std::optional<std::string> H2FieldProblem(std::string_view name, std::string_view value);

// The head of a received header block; ends_stream says the block ended the
// stream (no body). The block is malformed, and the head an error, when a
// field has a problem (above), or ":status" is missing, repeated, comes after
// a regular field, or is joined by another pseudo-header. ":status" must be
// digits, taken as received whatever their number (at most nine); the status
// text is the code, a blank and its standard phrase; names become canonical,
// "Trailer" turns into the announced trailer names, the length is 0 for a
// block that ends the stream and otherwise that of a single valid
// "Content-Length" or -1. Interim (1xx) heads come back as heads too; what to
// do with them is the session's business.
std::expected<AnswerHead, Error> H2AnswerHead(const H2HeaderList& block, bool ends_stream);
std::expected<AnswerHead, Error> H2AnswerHead(const H2ReceivedBlock& block, bool ends_stream);

// The status code of block's head, or why the block is malformed: the checks
// of H2AnswerHead, without building the head (nor allocating, when it is well
// formed).
std::expected<int, Error> H2CheckHead(const H2ReceivedBlock& block);

}  // namespace http
