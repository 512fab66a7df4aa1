#include "http/http1.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "ascii/scan.h"

namespace http {
namespace {

// Fields the head writer produces itself (Host, which every HTTP/1.1 request
// carries, RFC 9112, 3.2, and the framing fields among them); a caller's copy
// would duplicate or contradict them, so it is left out.
constexpr std::array<std::string_view, 6> kWriterOwnedFields = {
    "Accept-Encoding", "Content-Length", "Host", "Trailer", "Transfer-Encoding", "User-Agent"};

bool IsWriterOwned(std::string_view name) {
  for (std::string_view owned : kWriterOwnedFields) {
    if (owned == name) return true;
  }
  return false;
}

// A value written raw must not be able to end its line and start another.
bool IsSafeFieldValue(std::string_view value) {
  return ascii::PassingRun<ascii::FieldValueStops>(value) == value.size();
}

void AppendWithoutLineBreaks(std::string& out, std::string_view s) {
  const char* run = s.data();  // the first byte not yet in out, or left out
  const char* const end = s.data() + s.size();
  for (const char* at = run; at != end; ++at) {
    // One comparison passes nearly every byte.
    if (static_cast<unsigned char>(*at) > '\r' || (*at != '\r' && *at != '\n')) continue;
    out.append(run, static_cast<std::size_t>(at - run));
    run = at + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// "[fe80::1%eth0]:80" -> "[fe80::1]:80": a zone names a local interface and
// means nothing to the server.
void AppendHostWithoutZone(std::string& out, std::string_view host) {
  const std::size_t close = host.starts_with('[') ? host.rfind(']') : std::string_view::npos;
  const std::size_t zone =
      close == std::string_view::npos ? close : host.substr(0, close).rfind('%');
  if (zone == std::string_view::npos) {
    AppendWithoutLineBreaks(out, host);
  } else {
    AppendWithoutLineBreaks(out, host.substr(0, zone));
    AppendWithoutLineBreaks(out, host.substr(close));
  }
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  const std::size_t size = at + name.size() + value.size() + 4;
  // The size asked for, not the operation's argument: GCC 12's library
  // passes the grown capacity there.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* next = std::copy(name.begin(), name.end(), data + at);
    *next++ = ':';
    *next++ = ' ';
    next = std::copy(value.begin(), value.end(), next);
    *next++ = '\r';
    *next = '\n';
    return size;
  });
}

void AppendHostLines(std::string& out, std::string_view host) {
  out += "Host: ";
  AppendHostWithoutZone(out, host);
  out += "\r\n";
  AppendField(out, "User-Agent", kUserAgent);
}

// Calls emit(name, value) for every field that RequestFields describes, in
// name order, and for Proxy-Authorization when proxy_authorization is given
// (which replaces the request's own; a value holding control bytes is sent
// by neither). Nothing is copied on the way.
template <typename Emit>
void ForEachRequestField(const Request& request, std::string_view proxy_authorization,
                         Emit&& emit) {
  constexpr std::string_view kAuthorization = "Authorization";
  constexpr std::string_view kProxyAuthorization = "Proxy-Authorization";
  const bool proxy_replaced = !proxy_authorization.empty();
  bool authorization_due = request.url.user.has_value();  // unless the request sends its own
  bool proxy_due = proxy_replaced && IsSafeFieldValue(proxy_authorization);
  // The writer's own values go where their names sort among the request's.
  auto emit_due_before = [&](std::optional<std::string_view> name) {
    if (authorization_due && (!name || kAuthorization < *name)) {
      emit(kAuthorization, BasicCredentials(*request.url.user));
      authorization_due = false;
    }
    if (proxy_due && (!name || kProxyAuthorization < *name)) {
      emit(kProxyAuthorization, proxy_authorization);
      proxy_due = false;
    }
  };
  for (const auto& [name, values] : request.header) {
    if (IsWriterOwned(name) || !IsHeaderName(name)) continue;
    if (proxy_replaced && name == kProxyAuthorization) continue;
    emit_due_before(name);
    for (const std::string_view value : values) {
      if (!IsSafeFieldValue(value)) continue;
      if (name == kAuthorization) authorization_due = false;
      emit(name, value);
    }
  }
  emit_due_before(std::nullopt);
}

}  // namespace

std::string HostLines(std::string_view host) {
  std::string lines;
  AppendHostLines(lines, host);
  return lines;
}

std::string BasicCredentials(const UserInfo& user) {
  return "Basic " + Base64(user.username + ":" + user.password);
}

Header RequestFields(const Request& request) {
  Header fields;
  ForEachRequestField(
      request, {}, [&](std::string_view name, std::string_view value) { fields.Add(name, value); });
  return fields;
}

std::string WriteRequestHead(const Request& request, const RequestHeadOptions& options) {
  std::string out;
  AppendRequestHead(out, request, options);
  return out;
}

void AppendRequestHead(std::string& out, const Request& request,
                       const RequestHeadOptions& options) {
  const Url& url = request.url;
  // Room for the whole head, and for the body a caller sends right after it.
  std::size_t size = 160 + request.method.size() + 2 * url.host.size() + url.path.size() +
                     url.raw_path.size() + url.raw_query.size() + url.opaque.size() +
                     options.proxy_authorization.size();
  for (const auto& [name, values] : request.header) {
    for (const std::string_view value : values) size += name.size() + value.size() + 4;
  }
  if (url.user) size += 4 * (url.user->username.size() + url.user->password.size()) / 3 + 32;
  if (request.body) size += request.body->size();
  out.reserve(out.size() + size);

  AppendWithoutLineBreaks(out, request.method);
  out += ' ';
  if (options.absolute_form) {
    AppendWithoutLineBreaks(out, url.scheme);
    out += "://";
    AppendHostWithoutZone(out, url.host);
  }
  url.AppendRequestUri(out);  // its blanks and controls percent-encoded
  out += " HTTP/1.1\r\n";
  if (options.host_lines.empty()) {
    AppendHostLines(out, url.host);
  } else {
    out += options.host_lines;
  }
  if (request.body) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, request.body->size());
    AppendField(out, "Content-Length", std::string_view(digits, written.ptr));
  }
  ForEachRequestField(
      request, options.proxy_authorization,
      [&](std::string_view name, std::string_view value) { AppendField(out, name, value); });
  AppendField(out, "Accept-Encoding", "gzip");
  out.append("\r\n");
}

}  // namespace http
