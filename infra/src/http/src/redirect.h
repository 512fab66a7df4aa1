// The redirect policy, free of I/O: which answers are followed, and the
// request that follows one. 301, 302 and 303 become a GET without body (HEAD
// stays HEAD); 307 and 308 repeat the method with the first request's body.
// Headers come from the request before, so one that was left behind stays
// behind; "Authorization" (also the one made from the URL's user part),
// "Www-Authenticate", "Cookie" and "Cookie2" go on only to the same host or
// one of its subdomains; "Referer" names the previous URL without its user
// part, and is left out from https to http.
#pragma once

#include <memory>
#include <string>

#include "http/message.h"

namespace http {

bool IsRedirect(int code);

// The request for target (already resolved against previous.url) after
// previous got the redirect answer code. first_body is the body of the
// request the caller made.
Request FollowRedirect(const Request& previous, int code, Url target,
                       const std::shared_ptr<const std::string>& first_body);

}  // namespace http
