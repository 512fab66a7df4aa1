// The failure value of the HTTP client. Every layer reports what failed as one
// line of text; the client adds the method and the redacted URL in front of the
// cause ("Post http://host/: cause") before handing it to the caller.
#pragma once

#include <string>

namespace http {

struct Error {
  std::string message;
};

}  // namespace http
