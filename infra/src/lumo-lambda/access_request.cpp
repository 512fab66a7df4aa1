#include "access_request.h"

std::string AccessRequestBody(std::string_view api_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string body = "{\"ApiKey\": \"";
  body.reserve(14 + api_key.size());
  for (const char c : api_key) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': body += "\\\""; break;
      case '\\': body += "\\\\"; break;
      case '\n': body += "\\n"; break;
      case '\r': body += "\\r"; break;
      case '\t': body += "\\t"; break;
      default:
        if (byte < 0x20) {
          body += "\\u00";
          body += kHex[byte >> 4];
          body += kHex[byte & 15];
        } else {
          body += c;
        }
    }
  }
  body += "\"}";
  return body;
}
