// The standard reason phrase of an HTTP status code, for answers whose
// protocol carries only the number (HTTP/2 builds "200 OK" from it), and for
// the status lines the local host writes: one table for both.
#pragma once

#include <string_view>

namespace http {

// "OK" for 200; empty for a code without a registered phrase.
std::string_view StatusText(int code);

}  // namespace http
