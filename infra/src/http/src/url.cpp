#include "http/url.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ascii/ascii.h"
#include "ascii/scan.h"
#include "textform/quote.h"

namespace http {
namespace {

// Which component a byte is escaped or unescaped for; each allows a different
// set of bytes through unchanged.
enum class Mode { kPath, kHost, kUserPassword, kFragment };

constexpr bool IsIn(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// "%XX", upper-case hex digits.
void AppendPercentEncoded(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

constexpr bool ShouldEscape(unsigned char c, Mode mode) {
  if (ascii::IsAlnum(c) || IsIn(c, "-._~")) return false;
  if (mode == Mode::kHost) {
    // Sub-delimiters, plus ":" and "[]" because host carries the port and IPv6
    // brackets, and "<>\"" which a host may not percent-encode either.
    return !IsIn(c, "!$&'()*+,;=:[]<>\"");
  }
  if (IsIn(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kUserPassword:
        return IsIn(c, "@/?:");
      default:
        return false;
    }
  }
  return !(mode == Mode::kFragment && IsIn(c, "!()*"));
}

// ShouldEscape for every byte in every mode, worked out at compile time:
// paths are escaped on every request.
constexpr auto kShouldEscape = [] {
  constexpr int kModes = static_cast<int>(Mode::kFragment) + 1;
  std::array<std::array<bool, 256>, kModes> table{};
  for (int m = 0; m < kModes; ++m) {
    for (int b = 0; b < 256; ++b) {
      table[m][b] = ShouldEscape(static_cast<unsigned char>(b), static_cast<Mode>(m));
    }
  }
  return table;
}();

constexpr bool ShouldEscapeByTable(unsigned char c, Mode mode) {
  return kShouldEscape[static_cast<int>(mode)][c];
}

// The scan's rule for paths is this file's rule for paths.
static_assert([] {
  for (int b = 0; b < 256; ++b) {
    if (ascii::kStops<ascii::PathStops>[b] !=
        ShouldEscapeByTable(static_cast<unsigned char>(b), Mode::kPath))
      return false;
  }
  return true;
}());

void AppendEscaped(std::string& out, std::string_view s, Mode mode) {
  const auto& escaped = kShouldEscape[static_cast<int>(mode)];
  const char* run = s.data();  // the first byte not yet in out
  const char* const end = s.data() + s.size();
  // A path goes out on every request, and nearly always as it is.
  const std::size_t kept = mode == Mode::kPath ? ascii::PassingRun<ascii::PathStops>(s) : 0;
  for (const char* at = run + kept; at != end; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    if (!escaped[c]) continue;
    out.append(run, static_cast<std::size_t>(at - run));
    AppendPercentEncoded(out, c);
    run = at + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, mode);
  return out;
}

std::string EscapeError(std::string_view at_percent) {
  return "invalid URL escape " + textform::Quote(at_percent.substr(0, 3));
}

// Decodes %XX escapes; a failure is the cause. Hosts may escape only bytes
// outside ASCII (and "%25", the IPv6 zone separator), so an ASCII byte that
// has no place in a host name is refused rather than decoded.
std::expected<std::string, std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;  // bytes of s already in out
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || ascii::HexValue(s[i + 1]) < 0 || ascii::HexValue(s[i + 2]) < 0) {
        return std::unexpected(EscapeError(s.substr(i)));
      }
      if (mode == Mode::kHost && ascii::HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected(EscapeError(s.substr(i)));
      }
      out.append(s.substr(done, i - done));
      out += static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2]));
      i += 2;
      done = i + 1;
      continue;
    }
    if (mode == Mode::kHost && c < 0x80 && ShouldEscapeByTable(c, mode)) {
      return std::unexpected("invalid character " + textform::Quote(s.substr(i, 1)) +
                             " in host name");
    }
  }
  out.append(s.substr(done));
  return out;
}

// Whether escaping decoded the default way gives escaped, without writing it.
bool EscapesTo(std::string_view decoded, std::string_view escaped, Mode mode) {
  std::size_t at = 0;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscapeByTable(c, mode)) {
      if (at == escaped.size() || escaped[at] != ch) return false;
      ++at;
      continue;
    }
    if (escaped.size() - at < 3 || escaped[at] != '%' || escaped[at + 1] != kUpperHex[c >> 4] ||
        escaped[at + 2] != kUpperHex[c & 0xF]) {
      return false;
    }
    at += 3;
  }
  return at == escaped.size();
}

// Whether raw may stand for its decoded form as written: every byte either
// needs no escape or is one that servers read the same escaped or not.
bool IsValidEncoding(std::string_view raw, Mode mode) {
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsIn(c, "!$&'()*+,;=:@[]%") && ShouldEscapeByTable(c, mode)) return false;
  }
  return true;
}

// The written form of decoded: raw when it is a faithful encoding of it, so
// that "%2F" or "!" survive a round trip, else the default escaping.
void AppendEscapedForm(std::string& out, std::string_view decoded, std::string_view raw,
                       Mode mode) {
  if (!raw.empty() && IsValidEncoding(raw, mode)) {
    const auto unescaped = Unescape(raw, mode);
    if (unescaped && *unescaped == decoded) {
      out += raw;
      return;
    }
  }
  AppendEscaped(out, decoded, mode);
}

std::string EscapedForm(std::string_view decoded, std::string_view raw, Mode mode) {
  std::string out;
  out.reserve(decoded.size());
  AppendEscapedForm(out, decoded, raw, mode);
  return out;
}

// Stores escaped as decoded + raw, raw only when the default escaping would
// not reproduce escaped.
std::expected<void, std::string> SetDecoded(std::string_view escaped, Mode mode,
                                            std::string& decoded, std::string& raw) {
  auto unescaped = Unescape(escaped, mode);
  if (!unescaped) return std::unexpected(std::move(unescaped.error()));
  decoded = std::move(*unescaped);
  raw = EscapesTo(decoded, escaped, mode) ? std::string() : std::string(escaped);
  return {};
}

bool IsValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  return colon_port.front() == ':' &&
         (colon_port.size() == 1 || ascii::IsDigits(colon_port.substr(1)));
}

std::expected<std::string, std::string> ParseHost(std::string_view host) {
  std::string_view colon_port;
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    colon_port = host.substr(close + 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!IsValidOptionalPort(colon_port)) {
    return std::unexpected("invalid port " + textform::Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

bool IsValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ascii::IsAlnum(c) && !IsIn(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

std::expected<void, std::string> ParseAuthority(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!IsValidUserinfo(userinfo)) return std::unexpected("invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  UserInfo user;
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return std::unexpected(std::move(name.error()));
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    // The usual cause would quote the bad escape, and with it part of the secret.
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return std::unexpected("invalid URL escape in password");
    user.password = std::move(*password);
    user.has_password = true;
  }
  url.user = std::move(user);
  return {};
}

// Everything before the "#". A scheme is letters first, then letters, digits
// and "+-."; anything else before the ":" means the input has none.
std::expected<void, std::string> ParseBeforeFragment(std::string_view u, Url& url) {
  for (const char ch : u) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::unexpected("invalid control character in URL");
  }
  if (u.empty()) return {};
  if (u == "*") {
    url.path = "*";
    return {};
  }

  std::string_view rest = u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (ascii::IsAlpha(c)) continue;
    if (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected("missing protocol scheme");
      url.scheme = ascii::Lower(u.substr(0, i));
      rest = u.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    // "a:b" would read back as scheme "a"; such a path must start with "./".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = ParseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  }

  if (auto ok = SetDecoded(rest, Mode::kPath, url.path, url.raw_path); !ok) {
    return std::unexpected(ok.error());
  }
  return {};
}

std::string FirstSegment(std::string_view path) {
  return std::string(path.substr(0, path.find('/')));
}

// Dot-segment removal over the merged path; the result starts with "/" when
// not empty, and a final "." or ".." leaves a trailing "/".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (!ref.starts_with('/')) {
    const std::size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};

  // out is "/" followed by the kept segments joined by "/"; a ".." drops the
  // last one. "first" is true while nothing has been written after the "/".
  std::string out = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view segment;
  bool more = true;
  while (more) {
    const std::size_t slash = remaining.find('/');
    more = slash != std::string_view::npos;
    segment = remaining.substr(0, slash);
    remaining = more ? remaining.substr(slash + 1) : std::string_view();
    if (segment == ".") {
      first = false;
      continue;
    }
    if (segment == "..") {
      const std::size_t last = out.rfind('/');
      if (last == 0) {
        out.resize(1);
        first = true;
      } else {
        out.resize(last);
      }
      continue;
    }
    if (!first) out += '/';
    out += segment;
    first = false;
  }
  if (segment == "." || segment == "..") out += '/';
  // A leading "/" in full shows up as an empty first segment after ours.
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

void SetResolvedPath(Url& url, const std::string& escaped) {
  if (!SetDecoded(escaped, Mode::kPath, url.path, url.raw_path)) {
    // Escaped paths of parsed URLs always decode; keep the text if one does not.
    url.path = escaped;
    url.raw_path.clear();
  }
}

}  // namespace

// u with the password of "scheme://user:password@host" replaced by "***".
// Matched on the text, since u may not parse far enough to find the user.
std::string RedactPassword(std::string_view u) {
  std::size_t start = u.find("://");
  if (start != std::string_view::npos) {
    start += 3;
  } else if (u.starts_with("//")) {
    start = 2;
  } else {
    return std::string(u);
  }
  const std::string_view authority = u.substr(start, u.find('/', start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, start + colon + 1));
  out += "***";
  out += u.substr(start + at);
  return out;
}

std::expected<Url, UrlError> ParseUrl(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  Url url;
  if (auto ok = ParseBeforeFragment(u, url); !ok) {
    return std::unexpected(UrlError{RedactPassword(u), std::move(ok.error())});
  }
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : raw.substr(hash + 1);
  if (!fragment.empty()) {
    if (auto set = SetDecoded(fragment, Mode::kFragment, url.fragment, url.raw_fragment); !set) {
      return std::unexpected(UrlError{RedactPassword(u), std::move(set.error())});
    }
  }
  return url;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (const std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && IsValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || !IsValidOptionalPort(std::string_view(host).substr(colon))) {
    return {};
  }
  return host.substr(colon + 1);
}

std::string Url::PortOrDefault() const {
  std::string port = Port();
  if (!port.empty()) return port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string Url::EscapedPath() const {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out);
  return out;
}

void Url::AppendEscapedPath(std::string& out) const {
  // "*" is the whole target of an OPTIONS request, not a path to escape.
  if (path == "*" && raw_path.empty()) {
    out += path;
  } else {
    AppendEscapedForm(out, path, raw_path, Mode::kPath);
  }
}

std::string Url::EscapedFragment() const {
  return EscapedForm(fragment, raw_fragment, Mode::kFragment);
}

std::string Url::RequestUri() const {
  std::string out;
  AppendRequestUri(out);
  return out;
}

void Url::AppendRequestUri(std::string& out) const {
  const std::size_t start = out.size();
  std::size_t unchecked = start;  // where bytes that may split the line can start
  if (!opaque.empty()) {
    if (opaque.starts_with("//")) out.append(scheme).append(":");
    out += opaque;
  } else {
    AppendEscapedPath(out);
    if (out.size() == start) out += '/';
    // An escaped path, or a raw one that is a valid encoding, holds no blank
    // or control byte.
    unchecked = out.size();
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  // A blank or control byte would split or end the request line; nothing else
  // is touched, so a target without them goes out as written.
  const auto splits_line = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  };
  if (std::none_of(out.begin() + static_cast<long>(unchecked), out.end(), splits_line)) return;
  const std::string target = out.substr(start);
  out.resize(start);
  for (const char c : target) {
    if (splits_line(c)) {
      AppendPercentEncoded(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
}

namespace {

std::string Write(const Url& url, bool redact_password) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.opaque.empty()) {
    // Without "//" a user part is no user part to the parser, but it may still
    // carry a password: "svc:pw@host", "http:svc:pw@host". Its text goes.
    const std::size_t at = url.opaque.substr(0, url.opaque.find('/')).rfind('@');
    if (redact_password && at != std::string::npos) {
      const std::size_t colon = url.opaque.substr(0, at).find(':');
      if (colon != std::string::npos) out += url.opaque.substr(0, colon + 1);
      out += "***" + url.opaque.substr(at);
    } else {
      out += url.opaque;
    }
  } else {
    const std::string path = url.EscapedPath();
    if (!url.scheme.empty() || !url.host.empty() || url.user) {
      if (!url.host.empty() || !url.path.empty() || url.user) out += "//";
      if (url.user) {
        out += Escape(url.user->username, Mode::kUserPassword);
        if (url.user->has_password) {
          out += ':';
          out += redact_password ? "***" : Escape(url.user->password, Mode::kUserPassword);
        }
        out += '@';
      }
      out += Escape(url.host, Mode::kHost);
    }
    if (!path.empty() && !path.starts_with('/') && !url.host.empty()) out += '/';
    // "a:b" alone would read back as scheme "a".
    if (out.empty() && FirstSegment(path).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (url.force_query || !url.raw_query.empty()) out += "?" + url.raw_query;
  if (!url.fragment.empty()) out += "#" + url.EscapedFragment();
  return out;
}

}  // namespace

std::string Url::String() const { return Write(*this, false); }

std::string Url::Redacted() const { return Write(*this, true); }

Url ResolveReference(const Url& base, const Url& ref) {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    SetResolvedPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.raw_fragment = base.raw_fragment;
    }
  }
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  url.host = base.host;
  url.user = base.user;
  SetResolvedPath(url, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

}  // namespace http
