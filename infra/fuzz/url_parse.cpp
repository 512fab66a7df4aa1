// URL parsing and writing. A URL that parses writes out to a text that parses
// to the same URL and writes out the same again; its redacted form differs
// only in the password, shown as "***" (in an opaque URL, in what stands
// before an "@"); its request target never holds a blank or control byte. A
// failure has a cause and shows the input before its fragment.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "http/url.h"

namespace {

std::string Fields(const http::Url& u) {
  std::string out = "scheme=" + fuzz::Show(u.scheme) + " opaque=" + fuzz::Show(u.opaque);
  if (u.user) {
    out += " user=" + fuzz::Show(u.user->username);
    if (u.user->has_password) out += " password=" + fuzz::Show(u.user->password);
  }
  out += " host=" + fuzz::Show(u.host) + " path=" + fuzz::Show(u.path) +
         " raw_path=" + fuzz::Show(u.raw_path) + " query=" + fuzz::Show(u.raw_query) +
         (u.force_query ? " force_query" : "") + " fragment=" + fuzz::Show(u.fragment);
  return out;
}

// The parts of a URL that its written form carries: the raw forms of path
// and fragment may be spelt differently as long as they decode the same.
bool SameUrl(const http::Url& a, const http::Url& b, bool compare_password = true) {
  if (a.user.has_value() != b.user.has_value()) return false;
  if (a.user) {
    if (a.user->username != b.user->username || a.user->has_password != b.user->has_password) {
      return false;
    }
    if (compare_password && a.user->password != b.user->password) return false;
  }
  return a.scheme == b.scheme && a.opaque == b.opaque && a.host == b.host && a.path == b.path &&
         a.EscapedPath() == b.EscapedPath() && a.raw_query == b.raw_query &&
         (a.force_query || !a.raw_query.empty()) == (b.force_query || !b.raw_query.empty()) &&
         a.fragment == b.fragment && a.EscapedFragment() == b.EscapedFragment();
}

void CheckRoundTrip(std::string_view input, const http::Url& url, const std::string& written) {
  const auto again = http::ParseUrl(written);
  if (!again) {
    fuzz::Fail("a written URL parses",
               fuzz::Show(input) + " wrote " + fuzz::Show(written) + ": " + again.error().cause);
  }
  // A path whose first segment holds a colon is written with "./" in front,
  // or it would read back as a scheme; the "./" is part of the path read back.
  http::Url expected = url;
  if (written.starts_with("./") && !url.path.starts_with("./")) {
    expected.path = "./" + url.path;
    expected.raw_path = url.raw_path.empty() ? "" : "./" + url.raw_path;
  }
  if (!SameUrl(expected, *again)) {
    fuzz::Fail("a written URL parses to the same URL", fuzz::Show(input) + " wrote " +
                                                           fuzz::Show(written) + "\n  " +
                                                           Fields(url) + "\n  " + Fields(*again));
  }
  if (again->String() != written) {
    fuzz::Fail("writing is stable", fuzz::Show(written) + " then " + fuzz::Show(again->String()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Bytes(data, size);
  const auto url = http::ParseUrl(input);
  if (!url) {
    fuzz::Expect(!url.error().cause.empty(), "a failure has a cause");
    const std::string_view before_fragment = input.substr(0, input.find('#'));
    // Without an "@" there is no password to hide, and the input shows as it is.
    if (before_fragment.find('@') == std::string_view::npos && url.error().url != before_fragment) {
      fuzz::Fail("a failure shows the input before its fragment",
                 fuzz::Show(url.error().url) + " for " + fuzz::Show(input));
    }
    return 0;
  }

  const std::string written = url->String();
  // A reference without scheme or authority whose path starts with "//"
  // ("/%2Fx" when its raw form cannot be kept) is written as it reads, and
  // that text reads as an authority. Such references are only ever resolved
  // against a request's URL, never written out on their own, so the round
  // trip is not asked of them.
  if (!url->scheme.empty() || !url->host.empty() || url->user || !written.starts_with("//")) {
    CheckRoundTrip(input, *url, written);
  }

  const std::string redacted = url->Redacted();
  const std::size_t opaque_at = url->opaque.substr(0, url->opaque.find('/')).rfind('@');
  if (!url->opaque.empty() && opaque_at != std::string::npos) {
    // What stands before an "@" in an opaque URL may be a user part with a
    // password; it goes, and the rest stays.
    const auto shown = http::ParseUrl(redacted);
    const std::string_view after = std::string_view(url->opaque).substr(opaque_at);
    if (!shown || shown->scheme != url->scheme || shown->raw_query != url->raw_query ||
        shown->fragment != url->fragment || !shown->opaque.ends_with(after) ||
        !shown->opaque.substr(0, shown->opaque.size() - after.size()).ends_with("***")) {
      fuzz::Fail("an opaque URL's redacted form hides what stands before its @",
                 fuzz::Show(written) + " redacted " + fuzz::Show(redacted));
    }
  } else if (!url->user || !url->user->has_password) {
    if (redacted != written) {
      fuzz::Fail("without a password the redacted form is the written one",
                 fuzz::Show(redacted) + " vs " + fuzz::Show(written));
    }
  } else {
    const auto shown = http::ParseUrl(redacted);
    if (!shown || !SameUrl(*url, *shown, false) || shown->user->password != "***") {
      fuzz::Fail("the redacted form is the URL with the password as ***",
                 fuzz::Show(written) + " redacted " + fuzz::Show(redacted));
    }
  }

  for (const char c : url->RequestUri()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      fuzz::Fail("a request target has no blank or control byte", fuzz::Show(url->RequestUri()));
    }
  }
  return 0;
}
