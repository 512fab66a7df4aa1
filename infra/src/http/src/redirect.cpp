#include "redirect.h"

#include "ascii/ascii.h"
#include "http/header.h"
#include "http/http1.h"

namespace http {
namespace {

// Whether destination is host itself or one of its subdomains, ASCII case ignored.
bool IsDomainOrSubdomain(std::string_view destination, std::string_view host) {
  if (ascii::EqualFold(destination, host)) return true;
  return destination.size() > host.size() &&
         destination[destination.size() - host.size() - 1] == '.' &&
         ascii::EqualFold(destination.substr(destination.size() - host.size()), host);
}

bool IsSensitive(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

// The previous URL without its user part; none from https to http (RFC 9110,
// 10.1.3).
std::string Referer(const Url& from, const Url& to) {
  if (from.scheme == "https" && to.scheme == "http") return {};
  Url referer = from;
  referer.user.reset();
  return referer.String();
}

}  // namespace

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Request FollowRedirect(const Request& previous, int code, Url target,
                       const std::shared_ptr<const std::string>& first_body) {
  Request next;
  next.method = previous.method;
  // 307 and 308 repeat the request as it was; after 301, 302 and 303 a
  // request other than GET or HEAD becomes a GET without body (RFC 9110,
  // 15.4).
  if (code == 307 || code == 308) {
    next.body = first_body;
  } else if (next.method != "GET" && next.method != "HEAD") {
    next.method = "GET";
  }
  Header carried = previous.header;
  carried.Erase("Referer");
  // Credentials from the user part went out as a header: they follow as one.
  if (previous.url.user && !carried.contains("Authorization")) {
    carried.Set("Authorization", BasicCredentials(*previous.url.user));
  }
  // A target with a user part of its own is reached with those credentials.
  if (target.user) carried.Erase("Authorization");
  const bool same_domain = IsDomainOrSubdomain(target.Hostname(), previous.url.Hostname());
  for (const auto& [name, values] : carried) {
    if (!same_domain && IsSensitive(name)) continue;
    for (const std::string_view value : values) next.header.Add(name, value);
  }
  if (std::string referer = Referer(previous.url, target); !referer.empty()) {
    next.header.Set("Referer", referer);
  }
  next.url = std::move(target);
  return next;
}

}  // namespace http
