// The proxy variables and NO_PROXY. The input's lines are HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY, REQUEST_METHOD, a target URL, then http_proxy,
// https_proxy and no_proxy. The upper-case form wins when not empty; a named
// proxy has a scheme and a host; NO_PROXY's entries are independent of one
// another and of case and blanks around them, a host matches when one entry
// matches it, without regard to case or a final dot; an entry matches the
// address, network or domain it names; the proxy chosen for a target is the
// one its scheme calls for unless the target is loopback or exempt, and the
// refusal under CGI does not depend on the target; a proxy's pool key never
// shows its credentials.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "proxy.h"

namespace {

using Rules = std::vector<http::NoProxyRule>;

bool SameRule(const http::NoProxyRule& a, const http::NoProxyRule& b) {
  return a.kind == b.kind && a.address == b.address && a.prefix_bits == b.prefix_bits &&
         a.domain == b.domain && a.subdomains_only == b.subdomains_only && a.port == b.port;
}

bool SameRules(const Rules& a, const Rules& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameRule);
}

std::string AsciiCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The address of an address or network rule as text.
std::string AddressText(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(address.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

std::string AddressText(const http::NoProxyRule& rule) { return AddressText(rule.address); }

// The rule's address with the last bit it compares flipped: an address it must not match.
std::string OutsideAddress(const http::NoProxyRule& rule) {
  std::array<std::uint8_t, 16> address = rule.address;
  const int bit = rule.kind == http::NoProxyRule::Kind::kNetwork ? rule.prefix_bits - 1 : 127;
  address[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return AddressText(address);
}

bool IsIpLiteral(const std::string& text) {
  std::uint8_t address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// "localhost", 127.0.0.0/8 (also mapped into IPv6) and ::1, a final dot allowed.
bool IsLoopback(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost") return true;
  std::uint8_t a[16] = {};
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  static constexpr std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kOne, 16) == 0 || (std::memcmp(a, kMapped, 12) == 0 && a[12] == 127);
}

// A host that rule names: its address, or a subdomain of its domain.
std::string HostOf(const http::NoProxyRule& rule) {
  return rule.kind == http::NoProxyRule::Kind::kDomain ? "sub." + rule.domain : AddressText(rule);
}

void CheckNoProxy(std::string_view value, std::string_view host, std::string_view port,
                  const std::string& shown) {
  const Rules rules = http::ParseNoProxy(value);

  Rules one_by_one;
  for (const std::string_view entry : fuzz::Split(value, ',')) {
    const Rules alone = http::ParseNoProxy(entry);
    one_by_one.insert(one_by_one.end(), alone.begin(), alone.end());
  }
  if (!SameRules(rules, one_by_one)) fuzz::Fail("NO_PROXY's entries are read one by one", shown);

  std::string padded;
  for (const std::string_view entry : fuzz::Split(value, ',')) {
    if (!padded.empty()) padded += ',';
    padded += " \t" + AsciiCase(entry, true) + "\t ";
  }
  if (!SameRules(rules, http::ParseNoProxy(padded))) {
    fuzz::Fail("NO_PROXY entries are read without regard to case and blanks around them",
               shown + "\npadded: " + fuzz::Show(padded));
  }

  const bool matches = http::NoProxyMatches(rules, host, port);
  bool any = false;
  for (const http::NoProxyRule& rule : rules) any = any || http::NoProxyMatches({rule}, host, port);
  if (matches != any) fuzz::Fail("a host matches when one entry matches it", shown);
  if (http::NoProxyMatches(rules, AsciiCase(host, true), port) != matches ||
      http::NoProxyMatches(rules, AsciiCase(host, false), port) != matches) {
    fuzz::Fail("names match without regard to case", shown);
  }
  if (!host.ends_with('.') &&
      http::NoProxyMatches(rules, std::string(host) + ".", port) != matches) {
    fuzz::Fail("a final dot does not change a match", shown);
  }

  for (const http::NoProxyRule& rule : rules) {
    const std::string other_port = rule.port == "1" ? "2" : "1";
    const std::string rule_port = rule.port.empty() ? "443" : rule.port;
    using Kind = http::NoProxyRule::Kind;
    switch (rule.kind) {
      case Kind::kEverything:
        if (!http::NoProxyMatches({rule}, host, port)) fuzz::Fail("* matches every host", shown);
        break;
      case Kind::kAddress:
      case Kind::kNetwork:
        if (!http::NoProxyMatches({rule}, HostOf(rule), rule_port)) {
          fuzz::Fail("an address entry matches its address", shown + " " + AddressText(rule));
        }
        if ((rule.kind == Kind::kAddress || rule.prefix_bits > 0) &&
            http::NoProxyMatches({rule}, OutsideAddress(rule), rule_port)) {
          fuzz::Fail("an address entry matches nothing outside its address or network",
                     shown + " " + OutsideAddress(rule));
        }
        break;
      case Kind::kDomain:
        // A name that reads as an IP literal is left to the address entries,
        // and one that still ends with a dot names no host.
        if (rule.domain.ends_with('.')) break;
        if (!IsIpLiteral(rule.domain) &&
            http::NoProxyMatches({rule}, rule.domain, rule_port) == rule.subdomains_only) {
          fuzz::Fail("a domain entry matches the name unless it asks for subdomains only",
                     shown + " " + fuzz::Show(rule.domain));
        }
        if (!http::NoProxyMatches({rule}, HostOf(rule), rule_port)) {
          fuzz::Fail("a domain entry matches its subdomains",
                     shown + " " + fuzz::Show(rule.domain));
        }
        // A name that merely ends with the domain's letters is another name.
        if (!rule.domain.starts_with('.') &&
            http::NoProxyMatches({rule}, "x" + rule.domain, rule_port)) {
          fuzz::Fail("a domain entry matches no other name", shown + " " + fuzz::Show(rule.domain));
        }
        break;
    }
    if (!rule.port.empty() && rule.kind != Kind::kEverything &&
        http::NoProxyMatches({rule}, HostOf(rule), other_port)) {
      fuzz::Fail("an entry with a port matches only that port", shown);
    }
  }
}

void CheckPoolKey(const std::optional<http::Url>& proxy, const std::string& shown) {
  if (!proxy || !proxy->user) return;
  http::Url without_user = *proxy;
  without_user.user.reset();
  const std::string key = http::ProxyPoolKey(proxy);
  const std::string plain = without_user.String();
  for (const std::string& secret : {proxy->user->username, proxy->user->password}) {
    if (secret.size() >= 6 && plain.find(secret) == std::string::npos &&
        key.find(secret) != std::string::npos) {
      fuzz::Fail("a pool key never shows the proxy's credentials",
                 shown + " key " + fuzz::Show(key));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::Split(fuzz::Bytes(data, size), '\n');
  const std::string shown = fuzz::Show(fuzz::Bytes(data, size));
  const auto getenv_from = [&](bool lower_case_too) {
    return [&lines, lower_case_too](std::string_view name) -> std::string {
      static constexpr std::string_view kNames[] = {
          "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",    "REQUEST_METHOD",
          "",           "http_proxy",  "https_proxy", "no_proxy"};
      for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (name != kNames[i] || kNames[i].empty()) continue;
        if (i >= 5 && !lower_case_too) return "junk://elsewhere:1";
        return std::string(fuzz::Part(lines, i));
      }
      return {};
    };
  };
  const http::ProxySettings settings = http::ReadProxySettings(getenv_from(true));

  // Where the upper-case form is set, the lower-case one is never looked at.
  const http::ProxySettings upper_only = http::ReadProxySettings(getenv_from(false));
  const auto written = [](const std::optional<http::Url>& url) {
    return url ? "some " + url->String() : std::string("none");
  };
  const auto same_choice = [&](std::size_t upper, const std::optional<http::Url>& a,
                               const std::optional<http::Url>& b) {
    return fuzz::Part(lines, upper).empty() || written(a) == written(b);
  };
  if (!same_choice(0, settings.http_proxy, upper_only.http_proxy) ||
      !same_choice(1, settings.https_proxy, upper_only.https_proxy) ||
      (!fuzz::Part(lines, 2).empty() && !SameRules(settings.no_proxy, upper_only.no_proxy))) {
    fuzz::Fail("the upper-case form wins when it is not empty", shown);
  }
  for (const auto* proxy : {&settings.http_proxy, &settings.https_proxy}) {
    if (*proxy && ((*proxy)->scheme.empty() || (*proxy)->host.empty())) {
      fuzz::Fail("a named proxy has a scheme and a host", shown + " " + written(*proxy));
    }
    CheckPoolKey(*proxy, shown);
  }
  if (settings.cgi != !fuzz::Part(lines, 3).empty()) fuzz::Fail("CGI is REQUEST_METHOD set", shown);

  const auto target = http::ParseUrl(fuzz::Part(lines, 4));
  const std::string_view no_proxy =
      fuzz::Part(lines, 2).empty() ? fuzz::Part(lines, 7) : fuzz::Part(lines, 2);
  if (!target) {
    CheckNoProxy(no_proxy, fuzz::Part(lines, 4), "80", shown);
    return 0;
  }
  std::string port = target->Port();
  if (port.empty()) port = target->scheme == "https" ? "443" : "80";
  CheckNoProxy(no_proxy, target->Hostname(), port, shown);

  const auto chosen = http::ProxyFor(settings, *target);
  const std::optional<http::Url>* called_for = nullptr;
  if (target->scheme == "https") {
    called_for = settings.https_proxy ? &settings.https_proxy : &settings.http_proxy;
  } else if (target->scheme == "http") {
    called_for = &settings.http_proxy;
  }
  const bool refused = called_for != nullptr && called_for->has_value() && settings.cgi &&
                       called_for == &settings.http_proxy;
  if (!chosen) {
    if (!refused) fuzz::Fail("only HTTP_PROXY under CGI is refused", shown);
    return 0;
  }
  if (refused) fuzz::Fail("HTTP_PROXY under CGI is refused whatever the target", shown);
  if (*chosen) {
    if (called_for == nullptr || written(*chosen) != written(*called_for)) {
      fuzz::Fail("the proxy is the one the target's scheme calls for", shown);
    }
    const std::string host = AsciiCase(target->Hostname(), false);
    if (IsLoopback(host) || http::NoProxyMatches(settings.no_proxy, host, port)) {
      fuzz::Fail("loopback and exempt targets go direct", shown);
    }
  }

  const auto options = http::ProxyRequestHeadOptions(*chosen, *target);
  const bool plain_proxy = *chosen && ((*chosen)->scheme == "http" || (*chosen)->scheme == "https");
  if (options.absolute_form != (plain_proxy && target->scheme == "http") ||
      !options.proxy_authorization.empty() != (options.absolute_form && (*chosen)->user)) {
    fuzz::Fail("absolute form, with the proxy's credentials, only for http through http(s)", shown);
  }
  return 0;
}
