// URLs as the client reads and writes them: parsing of absolute URLs and
// references, resolution of a reference against a base (RFC 3986, 5.2), and
// writing a parsed URL out again, optionally with its password as "***".
// Parsing is pure and strict; a failure carries the parser's cause.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct UserInfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool has_password = false;
  bool operator==(const UserInfo&) const = default;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "8080" in "localhost:8080": the part after the scheme when it has no "//"
                       // and no "/"
  std::optional<UserInfo> user;
  std::string host;      // host or host:port as written, "[::1]:8080" for IPv6, decoded
  std::string path;      // decoded
  std::string raw_path;  // the original encoding when it differs from the default encoding of path
  bool force_query = false;  // "?" with an empty query
  std::string raw_query;     // without "?", still encoded
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // the original encoding when it differs from the default one

  std::string Hostname() const;  // host without port and without IPv6 brackets
  std::string Port() const;      // port digits or empty
  // Port(), or the scheme's well-known port ("80", "443", "1080" for socks5
  // and socks5h); empty for another scheme without a port.
  std::string PortOrDefault() const;
  std::string EscapedPath() const;  // raw_path when it still encodes path, else path escaped
  void AppendEscapedPath(std::string& out) const;  // the same, at the end of out
  std::string EscapedFragment() const;             // the same for the fragment
  // "/path?query" as written in a request line ("/" when empty), with blank and
  // control bytes percent-encoded wherever they are.
  std::string RequestUri() const;
  void AppendRequestUri(std::string& out) const;  // the same, at the end of out
  std::string String() const;                     // the URL written out again
  // String() with a present password replaced by "***"; in an opaque URL,
  // whatever stands before an "@" where a user part would.
  std::string Redacted() const;

  bool operator==(const Url&) const = default;
};

// "host:port", with an IPv6 host in brackets ("[::1]:443").
std::string JoinHostPort(std::string_view host, std::string_view port);

// text with the password of "scheme://user:password@host" replaced by "***",
// matched on the text alone, for URLs that may not parse.
std::string RedactPassword(std::string_view text);

struct UrlError {
  std::string url;    // the input up to its first "#", password replaced by "***"
  std::string cause;  // e.g. "first path segment in URL cannot contain colon"
  std::string Message() const { return "parse " + url + ": " + cause; }
};

// Parses raw (an absolute URL or a relative reference, fragment included).
std::expected<Url, UrlError> ParseUrl(std::string_view raw);

// Resolves ref against base, as for a "Location" header.
Url ResolveReference(const Url& base, const Url& ref);

}  // namespace http
