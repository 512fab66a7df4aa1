#include "ascii/scan.h"
#include "json/json.h"
#include "textform/utf8.h"

namespace json {

namespace utf8 = textform::utf8;

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Reserves for the case with no escapes: the text plus two quotes. Any escape still grows the
  // string past this.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of bytes that go out as they are are copied whole.
  std::size_t i = 0;
  while (i < text.size()) {
    // The count PassingRun returns is used as the number of leading bytes that go out unescaped,
    // so plain is the index of the first byte this loop must handle itself.
    const std::size_t plain = i + ascii::PassingRun<ascii::JsonStringStops>(text.substr(i));
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const utf8::Rune rune = utf8::Decode(text.substr(i));
      if (!rune.valid) {
        out += "\\ufffd";
      } else if (rune.code == 0x2028 || rune.code == 0x2029) {
        out += rune.code == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, rune.size));
      }
      i += rune.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendValue(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    // A Number keeps its source text and is written back verbatim, so 12345678901234567890123
    // survives; an empty text is written as 0.
    void operator()(const Number& n) { out += n.text.empty() ? "0" : n.text; }
    void operator()(const std::string& s) { AppendString(out, s); }
    void operator()(const Array& a) {
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        AppendValue(out, a[i]);
      }
      out += ']';
    }
    void operator()(const Object& o) {
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        AppendString(out, o[i].first);
        out += ':';
        AppendValue(out, o[i].second);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.data);
}

std::string Write(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace json
