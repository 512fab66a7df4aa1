// HTTP/2 header blocks as the client writes and reads them, free of sessions
// and sockets: the block sent for a request, and the answer head read from a
// received block, the same head that ParseAnswerHead gives for HTTP/1.x, so
// both protocols share the answer's rules (see answer.h).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "http/answer.h"
#include "http/error.h"
#include "http/message.h"

namespace http {

inline constexpr std::size_t kH2MaxHeaderListBytes = 1 << 20;

using H2HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header block sent for request, in order: :method, :scheme, :authority,
// :path, user-agent, content-length (body present), then the request's own
// headers and the Basic authorization from the URL's user part, sorted by name
// and lower-cased, last accept-encoding: gzip. Fields that HTTP/2 forbids or
// that the block already carries are left out of the request's own headers.
H2HeaderList H2RequestHeaders(const Request& request);

// The head of a received header block; ends_stream says the block ended the
// stream (no body). ":status" must be there and be digits; the status text is
// the code, a blank and its standard phrase; names become canonical, other
// pseudo-fields are dropped, "Trailer" turns into the announced trailer names,
// the length is 0 for a block that ends the stream and otherwise that of a
// single valid "Content-Length" or -1. Interim (1xx) heads come back as heads
// too; what to do with them is the session's business.
std::expected<AnswerHead, Error> H2AnswerHead(const H2HeaderList& block, bool ends_stream);

}  // namespace http
