/*
 * Builds the JSON body by scanning the key once and copying unescaped stretches whole, appending
 * an escape only at a quote, backslash or byte below 0x20.
 */
#include "access_request.h"

std::string AccessRequestBody(std::string_view api_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string body = "{\"ApiKey\": \"";
  // 14 is the 12-character prefix plus the closing two characters.
  body.reserve(14 + api_key.size());
  std::size_t run = 0;  // the first byte of api_key not yet in body
  for (std::size_t at = 0; at < api_key.size(); ++at) {
    const char c = api_key[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '"' && c != '\\') continue;  // copied with its run
    // Flushes the unescaped stretch before this byte; run then skips past it.
    body.append(api_key, run, at - run);
    run = at + 1;
    switch (c) {
      case '"':
        body += "\\\"";
        break;
      case '\\':
        body += "\\\\";
        break;
      case '\n':
        body += "\\n";
        break;
      case '\r':
        body += "\\r";
        break;
      case '\t':
        body += "\\t";
        break;
      default:
        body += "\\u00";
        body += kHex[byte >> 4];
        body += kHex[byte & 15];
    }
  }
  // Copies the stretch left after the last escape, or the whole key if none.
  body.append(api_key, run);
  body += "\"}";
  return body;
}
