// Proxy selection: the environment's proxy variables and NO_PROXY.
#include "proxy.h"

#include <arpa/inet.h>

#include <cstring>

#include "ascii/ascii.h"
#include "env/environment.h"

namespace http {
namespace {

// An IP literal in its 128-bit form (IPv4 mapped into ::ffff:0:0/96).
std::optional<std::array<std::uint8_t, 16>> ParseIp(std::string_view text, bool* v4 = nullptr) {
  // Empty text and text over 64 characters are rejected before the copy, which gives inet_pton the
  // NUL-terminated string it reads.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4 != nullptr) *v4 = true;
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4 != nullptr) *v4 = false;
    return out;
  }
  return std::nullopt;
}

bool PrefixEqual(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                 int bits) {
  // Whole bytes are compared while 8 or more bits remain, then the top bits of one partial byte.
  // For bits=20, bytes 0 and 1 compare fully and byte 2 under mask 0xf0. For bits=0 nothing is
  // compared and the result is true.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(std::string_view host) {
  // One trailing dot is dropped, so "localhost." counts too. Only the name "localhost" itself is
  // exempt, not names under it.
  if (host.ends_with(".")) host.remove_suffix(1);
  if (host == "localhost") return true;
  const auto ip = ParseIp(host);
  if (!ip) return false;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 16> kV4Loopback{0, 0, 0,    0,    0,   0, 0, 0,
                                                            0, 0, 0xff, 0xff, 127, 0, 0, 0};
  // ::1 must match exactly, while any mapped 127.x.y.z counts: 96+8 bits cover the ::ffff: prefix
  // plus the first octet.
  return *ip == kV6Loopback || PrefixEqual(*ip, kV4Loopback, 96 + 8);
}

std::optional<NoProxyRule> ParseNoProxyEntry(std::string_view entry) {
  NoProxyRule rule;
  // "*" yields the default rule: kind kEverything with no port.
  if (entry == "*") return rule;

  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    bool v4 = false;
    const auto ip = ParseIp(entry.substr(0, slash), &v4);
    const std::string_view bits = entry.substr(slash + 1);
    if (!ip || !ascii::IsDigits(bits) || bits.size() > 3) return std::nullopt;
    const int n = std::stoi(std::string(bits));
    if (n > (v4 ? 32 : 128)) return std::nullopt;
    rule.kind = NoProxyRule::Kind::kNetwork;
    rule.address = *ip;
    rule.prefix_bits = v4 ? 96 + n : n;
    return rule;
  }

  // Split off a port: "[v6]:port", "[v6]", "host:port"; a bare IPv6 literal has no port.
  std::string_view host = entry;
  // The host is taken from inside the brackets. Anything after "]" must be ":" followed by digits.
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !ascii::IsDigits(rest.substr(1))) return std::nullopt;
      rule.port = std::string(rest.substr(1));
    }
  } else if (!ParseIp(entry)) {
    if (const auto colon = entry.rfind(':'); colon != std::string_view::npos) {
      if (!ascii::IsDigits(entry.substr(colon + 1))) return std::nullopt;
      host = entry.substr(0, colon);
      rule.port = std::string(entry.substr(colon + 1));
    }
  }
  if (host.empty()) return std::nullopt;

  // An IP literal host, bracketed or not, becomes an exact-address rule and keeps any port.
  if (const auto ip = ParseIp(host)) {
    rule.kind = NoProxyRule::Kind::kAddress;
    rule.address = *ip;
    return rule;
  }
  // "*.x" and ".x" both become a subdomains-only rule for "x"; a plain "x" matches x and its
  // subdomains.
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with(".")) {
    rule.subdomains_only = true;
    host.remove_prefix(1);
  }
  if (host.ends_with(".")) host.remove_suffix(1);
  // After the trailing dot is removed, a host that is empty or holds ':', '[', ']', '*' or '/'
  // rejects the whole entry.
  if (host.empty() || host.find_first_of(":[]*/") != std::string_view::npos) return std::nullopt;
  rule.kind = NoProxyRule::Kind::kDomain;
  rule.domain = std::string(host);
  return rule;
}

std::optional<Url> ParseProxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto url = ParseUrl(value);
  // A value that already has "://" is not retried: a broken URL would come
  // back as a proxy named after its scheme.
  if ((!url || url->scheme.empty() || url->host.empty()) &&
      value.find("://") == std::string::npos) {
    url = ParseUrl("http://" + value);
  }
  if (!url || url->scheme.empty() || url->host.empty()) return std::nullopt;
  return *url;
}

}  // namespace

std::vector<NoProxyRule> ParseNoProxy(std::string_view value) {
  std::vector<NoProxyRule> rules;
  ascii::ForEachListItem(value, [&](std::string_view item) {
    if (item.empty()) return;
    // Items are lower-cased before parsing, matching the lower-cased host in NoProxyMatches. Items
    // that fail to parse are dropped without error.
    if (auto rule = ParseNoProxyEntry(ascii::Lower(item))) rules.push_back(std::move(*rule));
  });
  return rules;
}

bool NoProxyMatches(const std::vector<NoProxyRule>& rules, std::string_view host,
                    std::string_view port) {
  // The host gets the same normalization as the rules and is parsed once as an IP, which decides
  // whether address or domain rules can apply.
  std::string name = ascii::Lower(host);
  if (name.ends_with(".")) name.pop_back();
  const auto ip = ParseIp(name);
  for (const NoProxyRule& rule : rules) {
    // A rule with a port applies only on an exact text match of the port. Rules are tried in order
    // and the first match wins.
    if (!rule.port.empty() && rule.port != port) continue;
    switch (rule.kind) {
      case NoProxyRule::Kind::kEverything:
        return true;
      case NoProxyRule::Kind::kAddress:
        if (ip && *ip == rule.address) return true;
        break;
      case NoProxyRule::Kind::kNetwork:
        if (ip && PrefixEqual(*ip, rule.address, rule.prefix_bits)) return true;
        break;
      case NoProxyRule::Kind::kDomain:
        // Domain rules never match IP literals.
        if (ip) break;
        if (!rule.subdomains_only && name == rule.domain) return true;
        // The suffix must be preceded by a dot, so "example.com" matches "a.example.com" but not
        // "badexample.com".
        if (name.size() > rule.domain.size() && name.ends_with(rule.domain) &&
            name[name.size() - rule.domain.size() - 1] == '.') {
          return true;
        }
        break;
    }
  }
  return false;
}

ProxySettings ReadProxySettings(const std::function<std::string(std::string_view)>& getenv) {
  // The upper-case form wins when it is not empty.
  const auto either = [&](std::string_view upper, std::string_view lower) {
    std::string value = getenv(upper);
    // The lower-case variable is read only when the upper-case one is empty or unset.
    return value.empty() ? getenv(lower) : value;
  };
  ProxySettings settings;
  settings.http_proxy = ParseProxyValue(either("HTTP_PROXY", "http_proxy"));
  settings.https_proxy = ParseProxyValue(either("HTTPS_PROXY", "https_proxy"));
  settings.no_proxy = ParseNoProxy(either("NO_PROXY", "no_proxy"));
  settings.cgi = !getenv("REQUEST_METHOD").empty();
  return settings;
}

const ProxySettings& ProcessProxySettings() {
  // A function-local static is initialized once, even with concurrent first calls, so later
  // changes to the environment are not seen.
  static const ProxySettings settings =
      ReadProxySettings([](std::string_view name) { return env::Get(name); });
  return settings;
}

std::expected<std::optional<Url>, Error> ProxyFor(const ProxySettings& settings,
                                                  const Url& target) {
  const std::optional<Url>* chosen = nullptr;
  if (target.scheme == "https") {
    // An https target falls back to the http proxy when no https proxy is set. Any other scheme
    // gets no proxy.
    chosen = settings.https_proxy ? &settings.https_proxy : &settings.http_proxy;
  } else if (target.scheme == "http") {
    chosen = &settings.http_proxy;
  }
  if (chosen == nullptr || !chosen->has_value()) return std::nullopt;
  // Checked before any exemption: under CGI the variable may come from a
  // client's "Proxy:" header, and whether it applies must not depend on the target.
  if (settings.cgi && chosen == &settings.http_proxy) {
    // This also covers an https target that fell back to http_proxy, because chosen then points at
    // http_proxy.
    return std::unexpected(
        Error{"refusing to use HTTP_PROXY value in CGI environment (REQUEST_METHOD is set)"});
  }
  const std::string host = ascii::Lower(target.Hostname());
  // Targets with no hostname, and loopback targets, always go direct.
  if (host.empty() || IsLoopback(host)) return std::nullopt;
  // PortOrDefault lets a rule such as "host:443" match an https URL that names no port.
  if (NoProxyMatches(settings.no_proxy, host, target.PortOrDefault())) return std::nullopt;
  return *chosen;
}

}  // namespace http
