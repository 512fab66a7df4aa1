// One HTTP/1.1 exchange on a leased connection: the request written in one
// piece, the answer head read (interim answers skipped), and the answer's
// body stream, which holds the lease until it is released.
//
// Release is bounded (see kDrainTime in message.h): the unread rest of a body
// is drained, so the connection can go back to the pool, only within a small
// budget of time and bytes; past it, the connection is closed.
//
// Failures carry how far the request got: kNotSent when no byte of it was
// written, kUnanswered when it was written and the connection ended or failed
// before any byte of an answer; later failures are kOther.
#pragma once

#include <expected>
#include <memory>

#include "http/error.h"
#include "http/http1.h"
#include "http/lease.h"
#include "http/message.h"

namespace http {

std::expected<Answer, Error> ExchangeHttp1(Lease&& lease,
                                           const std::shared_ptr<const Request>& request,
                                           const RequestHeadOptions& head_options);

}  // namespace http
