#include "http/http1.h"

#include <openssl/evp.h>

#include <array>

namespace http {
namespace {

// Fields the head writer produces itself; a caller's copy would duplicate or
// contradict them (framing above all), so it is left out.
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
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// "[fe80::1%eth0]:80" -> "[fe80::1]:80": a zone names a local interface and
// means nothing to the server.
std::string RemoveZone(std::string_view host) {
  if (!host.starts_with('[')) return std::string(host);
  std::size_t close = host.rfind(']');
  if (close == std::string_view::npos) return std::string(host);
  std::size_t zone = host.substr(0, close).rfind('%');
  if (zone == std::string_view::npos) return std::string(host);
  return std::string(host.substr(0, zone)) + std::string(host.substr(close));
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
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string BasicCredentials(const UserInfo& user) {
  return "Basic " + Base64(user.username + ":" + user.password);
}

Header RequestFields(const Request& request) {
  Header fields;
  for (const auto& [name, values] : request.header) {
    if (IsWriterOwned(name) || !IsHeaderName(name)) continue;
    for (const std::string& value : values) {
      if (IsSafeFieldValue(value)) fields[name].push_back(value);
    }
  }
  if (request.url.user && !fields.contains("Authorization")) {
    fields["Authorization"] = {BasicCredentials(*request.url.user)};
  }
  return fields;
}

std::string WriteRequestHead(const Request& request, const RequestHeadOptions& options) {
  const Url& url = request.url;
  const std::string host = WithoutLineBreaks(RemoveZone(url.host));
  std::string target = url.RequestUri();
  if (options.absolute_form) target = url.scheme + "://" + host + target;

  Header fields = RequestFields(request);
  if (!options.proxy_authorization.empty()) {
    if (IsSafeFieldValue(options.proxy_authorization)) {
      fields["Proxy-Authorization"] = {options.proxy_authorization};
    } else {
      fields.erase("Proxy-Authorization");
    }
  }

  std::string out;
  out.append(WithoutLineBreaks(request.method))
      .append(" ")
      .append(WithoutLineBreaks(target))
      .append(" HTTP/1.1\r\n");
  AppendField(out, "Host", host);
  AppendField(out, "User-Agent", kUserAgent);
  if (request.body) AppendField(out, "Content-Length", std::to_string(request.body->size()));
  for (const auto& [name, values] : fields) {
    for (const std::string& value : values) AppendField(out, name, value);
  }
  AppendField(out, "Accept-Encoding", "gzip");
  out.append("\r\n");
  return out;
}

}  // namespace http
