// Resolving a reference as a Location header's value is resolved: the base
// URL (absolute, as a request's is), a line feed, then the reference. The
// result writes out to a text that parses and writes out the same; it takes
// its scheme and authority from the reference when that has them and from
// the base otherwise; its path is the merged one with its dot segments
// removed as RFC 3986 words it, and holds no "." or ".." segment; the empty
// reference resolves to the URL itself, and a result with a scheme resolves
// to itself against any base.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "http/url.h"

namespace {

bool SameAuthority(const http::Url& a, const http::Url& b) {
  if (a.host != b.host || a.user.has_value() != b.user.has_value()) return false;
  return !a.user || (a.user->username == b.user->username && a.user->password == b.user->password &&
                     a.user->has_password == b.user->has_password);
}

// Dot-segment removal in the words of RFC 3986 (5.2.4), a buffer algorithm
// unlike the segment walk of the code under test.
std::string RemoveDots(std::string in) {
  std::string out;
  const auto drop_last = [&out] {
    const std::size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.replace(0, 3, "/");
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.replace(0, 4, "/");
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const std::size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// The resolved path: the reference's when it starts with "/", the base's when
// the reference has none, else the reference after the base's last "/"; from
// the root, its dot segments removed.
std::string ExpectedPath(std::string_view base, std::string_view ref) {
  std::string merged;
  if (ref.empty()) {
    merged = base;
  } else if (ref.starts_with('/')) {
    merged = ref;
  } else {
    const std::size_t slash = base.rfind('/');
    merged = slash == std::string_view::npos ? "" : base.substr(0, slash + 1);
    merged += ref;
  }
  if (merged.empty()) return merged;
  if (!merged.starts_with('/')) merged.insert(0, "/");
  return RemoveDots(merged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Bytes(data, size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto base = http::ParseUrl(input.substr(0, newline));
  const auto ref = http::ParseUrl(input.substr(newline + 1));
  // A Location is resolved against the URL of the request, which is absolute.
  if (!base || !ref || base->scheme.empty()) return 0;

  const http::Url resolved = http::ResolveReference(*base, *ref);
  const std::string written = resolved.String();
  const std::string shown = fuzz::Show(input) + " resolved to " + fuzz::Show(written);

  const auto again = http::ParseUrl(written);
  if (!again) fuzz::Fail("a resolved URL writes out to a URL", shown + ": " + again.error().cause);
  if (again->String() != written) {
    fuzz::Fail("a resolved URL's written form is stable",
               shown + " then " + fuzz::Show(again->String()));
  }

  if (resolved.scheme != (ref->scheme.empty() ? base->scheme : ref->scheme)) {
    fuzz::Fail("the scheme is the reference's, else the base's", shown);
  }
  if (!ref->host.empty() || ref->user) {
    if (!SameAuthority(resolved, *ref)) fuzz::Fail("a reference's authority is kept", shown);
  } else if (ref->scheme.empty() && ref->opaque.empty() &&
             (!ref->path.empty() || base->opaque.empty())) {
    if (!SameAuthority(resolved, *base))
      fuzz::Fail("a path reference keeps the base's authority", shown);
  }

  const bool own_path = !ref->scheme.empty() || !ref->host.empty() || ref->user;
  const bool merged_path =
      !own_path && ref->opaque.empty() && (!ref->path.empty() || base->opaque.empty());
  if (own_path || merged_path) {
    const std::string want = own_path ? ExpectedPath(ref->EscapedPath(), "")
                                      : ExpectedPath(base->EscapedPath(), ref->EscapedPath());
    // Where a ".." climbs above the root and an empty segment follows, the
    // RFC keeps that segment ("/..//a" -> "//a") and the resolver drops it
    // ("/a"), as the client has always done; paths that would start with "//"
    // are left unchecked here.
    if (!want.starts_with("//") && resolved.EscapedPath() != want) {
      fuzz::Fail(
          "the path is the merged one without dot segments",
          shown + "\npath " + fuzz::Show(resolved.EscapedPath()) + ", want " + fuzz::Show(want));
    }
  }

  if (resolved.opaque.empty()) {
    const std::string path = resolved.EscapedPath();
    for (const std::string_view segment : fuzz::Split(path, '/')) {
      if (segment == "." || segment == "..") fuzz::Fail("no dot segment is left", shown);
    }
  }

  // A query that is only "?" is not inherited by a reference without one.
  if ((!resolved.force_query || !resolved.raw_query.empty()) &&
      http::ResolveReference(resolved, http::Url{}).String() != written) {
    fuzz::Fail("the empty reference resolves to the URL itself", shown);
  }
  if (!resolved.scheme.empty()) {
    for (const http::Url* other : {&*base, &*ref}) {
      const std::string twice = http::ResolveReference(*other, resolved).String();
      if (twice != written) {
        fuzz::Fail("a URL with a scheme resolves to itself against any base",
                   shown + " then " + fuzz::Show(twice));
      }
    }
  }
  return 0;
}
