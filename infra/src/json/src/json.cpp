#include "json/json.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "ascii/ascii.h"
#include "textform/utf8.h"

namespace json {

namespace utf8 = textform::utf8;
namespace {

Error Syntax(std::string message) { return {"SyntaxError", std::move(message)}; }

Error EndOfInput() { return Syntax("unexpected end of JSON input"); }

std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
}

Error InvalidChar(unsigned char c, std::string_view context) {
  return Syntax("invalid character " + QuoteChar(c) + " " + std::string(context));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one document. Containers nested deeper than build_depth are checked
// but kept empty, so a caller that needs only the top level does not pay for
// a tree of everything below it.
class Reader {
 public:
  Reader(std::string_view text, std::size_t build_depth) : text_(text), build_depth_(build_depth) {}

  std::expected<Value, Error> Document() {
    std::vector<Frame> stack;
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (AtEnd()) return std::unexpected(EndOfInput());
      const char c = Peek();
      std::optional<Value> done;
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) {
          return std::unexpected(
              Syntax("nesting exceeds " + std::to_string(kMaxDepth) + " levels"));
        }
        ++pos_;
        Frame frame;
        frame.keep = stack.size() < build_depth_;
        frame.container = c == '{' ? Value(Object{}) : Value(Array{});
        SkipSpace();
        if (AtEnd()) return std::unexpected(EndOfInput());
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          done = std::move(frame.container);
        } else {
          if (c == '{') {
            if (auto key = MemberKey(frame.keep ? &frame.key : nullptr); !key) {
              return std::unexpected(key.error());
            }
          }
          stack.push_back(std::move(frame));
          continue;
        }
      } else {
        auto scalar = Scalar(stack.empty() || stack.back().keep);
        if (!scalar) return std::unexpected(scalar.error());
        done = std::move(*scalar);
      }
      // Hand finished values up until one container wants another value.
      for (;;) {
        if (stack.empty()) {
          SkipSpace();
          if (!AtEnd()) return std::unexpected(InvalidChar(Peek(), "after top-level value"));
          return std::move(*done);
        }
        Frame& top = stack.back();
        Object* object = std::get_if<Object>(&top.container.data);
        if (top.keep) {
          if (object) {
            object->emplace_back(std::move(top.key), std::move(*done));
            top.key.clear();
          } else {
            std::get<Array>(top.container.data).push_back(std::move(*done));
          }
        }
        SkipSpace();
        if (AtEnd()) return std::unexpected(EndOfInput());
        const char next = Peek();
        ++pos_;
        if (next == ',') {
          if (object) {
            if (auto key = MemberKey(top.keep ? &top.key : nullptr); !key) {
              return std::unexpected(key.error());
            }
          }
          break;
        }
        if (next == (object ? '}' : ']')) {
          done = std::move(top.container);
          stack.pop_back();
          continue;
        }
        return std::unexpected(
            InvalidChar(next, object ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // A document that is one object of scalar members, read without building
  // it: visit(key, text, kind) for each member, with its decoded text for a
  // string (text is null otherwise) and its kind's name. False when the
  // document is anything else or malformed, which Document then reports.
  template <class Visit>
  bool FlatObject(Visit&& visit) {
    SkipSpace();
    if (AtEnd() || Peek() != '{') return false;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return false;
    if (Peek() == '}') {
      ++pos_;
    } else {
      std::string key;
      std::string text;
      for (;;) {
        key.clear();
        if (!MemberKey(&key)) return false;
        SkipSpace();
        if (AtEnd()) return false;
        const char c = Peek();
        if (c == '{' || c == '[') return false;
        if (c == '"') {
          text.clear();
          if (!String(&text)) return false;
          visit(key, &text, "string");
        } else {
          const std::string_view kind = c == 'n'                 ? "null"
                                        : (c == 't' || c == 'f') ? "bool"
                                                                 : "number";
          if (!Scalar(false)) return false;
          visit(key, nullptr, kind);
        }
        SkipSpace();
        if (AtEnd()) return false;
        const char next = Peek();
        ++pos_;
        if (next == '}') break;
        if (next != ',') return false;
      }
    }
    SkipSpace();
    return AtEnd();
  }

 private:
  struct Frame {
    Value container;
    std::string key;  // of the member whose value is being read
    bool keep = true;
  };

  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }

  // A member's key and the colon after it; positioned before the key.
  std::expected<void, Error> MemberKey(std::string* key) {
    SkipSpace();
    if (AtEnd()) return std::unexpected(EndOfInput());
    if (Peek() != '"') {
      return std::unexpected(InvalidChar(Peek(), "looking for beginning of object key string"));
    }
    std::string scratch;
    if (auto s = String(key ? key : &scratch); !s) return s;
    SkipSpace();
    if (AtEnd()) return std::unexpected(EndOfInput());
    if (Peek() != ':') return std::unexpected(InvalidChar(Peek(), "after object key"));
    ++pos_;
    return {};
  }

  std::expected<Value, Error> Scalar(bool keep) {
    const char c = Peek();
    if (c == '"') {
      std::string s;
      if (auto r = String(&s); !r) return std::unexpected(r.error());
      return keep ? Value(std::move(s)) : Value(std::string());
    }
    if (c == '-' || ascii::IsDigit(c)) {
      const std::size_t start = pos_;
      if (auto r = NumberText(); !r) return std::unexpected(r.error());
      return Value(Number{std::string(text_.substr(start, pos_ - start))});
    }
    if (c == 't') return Literal("true", Value(true));
    if (c == 'f') return Literal("false", Value(false));
    if (c == 'n') return Literal("null", Value(nullptr));
    return std::unexpected(InvalidChar(Peek(), "looking for beginning of value"));
  }

  std::expected<Value, Error> Literal(std::string_view word, Value value) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return std::unexpected(EndOfInput());
      if (text_[pos_] != word[i]) {
        return std::unexpected(InvalidChar(
            Peek(), "in literal " + std::string(word) + " (expecting '" + word[i] + "')"));
      }
    }
    return value;
  }

  std::expected<void, Error> Digits(std::string_view context) {
    if (AtEnd()) return std::unexpected(EndOfInput());
    if (!ascii::IsDigit(text_[pos_])) return std::unexpected(InvalidChar(Peek(), context));
    while (!AtEnd() && ascii::IsDigit(text_[pos_])) ++pos_;
    return {};
  }

  std::expected<void, Error> NumberText() {
    if (text_[pos_] == '-') ++pos_;
    if (AtEnd()) return std::unexpected(EndOfInput());
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (auto r = Digits("in numeric literal"); !r) {
      return r;
    }
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      if (auto r = Digits("after decimal point in numeric literal"); !r) return r;
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (auto r = Digits("in exponent of numeric literal"); !r) return r;
    }
    return {};
  }

  // Four hex digits after "\u", or a syntax error.
  std::expected<char32_t, Error> Hex4() {
    char32_t code = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return std::unexpected(EndOfInput());
      const int digit = ascii::HexValue(text_[pos_]);
      if (digit < 0)
        return std::unexpected(InvalidChar(Peek(), "in \\u hexadecimal character escape"));
      code = code * 16 + static_cast<char32_t>(digit);
    }
    return code;
  }

  // A string literal, positioned at its opening quote; decoded into out.
  std::expected<void, Error> String(std::string* out) {
    ++pos_;
    for (;;) {
      AppendPlainRun(*out);
      if (AtEnd()) return std::unexpected(EndOfInput());
      const unsigned char c = Peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return std::unexpected(InvalidChar(c, "in string literal"));
      if (c >= 0x80) {
        AppendUtf8(*out);
      } else if (auto escape = Escape(*out); !escape) {
        return escape;
      }
    }
  }

  // The bytes that stand for themselves, up to a quote, a reverse solidus, a
  // control byte or one outside ASCII.
  void AppendPlainRun(std::string& out) {
    const std::size_t run = pos_;
    while (!AtEnd()) {
      const unsigned char c = Peek();
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
  }

  // One UTF-8 sequence as it came; an invalid one as U+FFFD.
  void AppendUtf8(std::string& out) {
    const utf8::Rune rune = utf8::Decode(text_.substr(pos_));
    if (rune.valid) {
      out.append(text_.substr(pos_, rune.size));
    } else {
      utf8::Append(out, utf8::kReplacement);
    }
    pos_ += rune.size;
  }

  // An escape sequence, positioned at its reverse solidus.
  std::expected<void, Error> Escape(std::string& out) {
    ++pos_;
    if (AtEnd()) return std::unexpected(EndOfInput());
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'u': {
        auto rune = UnicodeEscape();
        if (!rune) return std::unexpected(rune.error());
        utf8::Append(out, *rune);
        return {};
      }
      default:
        --pos_;
        return std::unexpected(InvalidChar(Peek(), "in string escape code"));
    }
  }

  // The code point of a \u escape, positioned after the "\u". Only a low
  // surrogate escape right after a high one completes the pair; anything else
  // is read on its own, and a lone surrogate stands as U+FFFD.
  std::expected<char32_t, Error> UnicodeEscape() {
    auto code = Hex4();
    if (!code) return code;
    if (*code >= 0xDC00 && *code <= 0xDFFF) return utf8::kReplacement;
    if (*code < 0xD800 || *code > 0xDBFF) return code;
    if (text_.substr(pos_, 2) != "\\u" || pos_ + 6 > text_.size()) return utf8::kReplacement;
    const std::size_t save = pos_;
    pos_ += 2;
    auto low = Hex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
      pos_ = save;
      return utf8::kReplacement;
    }
    return 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
  }

  std::string_view text_;
  std::size_t build_depth_;
  std::size_t pos_ = 0;
};

const TextField* MatchField(std::span<const TextField> fields, std::string_view key) {
  for (const TextField& field : fields) {
    if (field.name == key) return &field;
  }
  for (const TextField& field : fields) {
    if (ascii::EqualFold(field.name, key)) return &field;
  }
  return nullptr;
}

}  // namespace

std::string_view KindName(const Value& value) {
  static constexpr std::string_view kNames[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  return kNames[value.data.index()];
}

Value::~Value() {
  // Only children with children of their own can nest deep; the others (a
  // flat event's strings and numbers, say) are simply destroyed with their
  // container, which then takes no list of pending values.
  const auto nests = [](Value& value) {
    if (Array* array = std::get_if<Array>(&value.data)) return !array->empty();
    if (Object* object = std::get_if<Object>(&value.data)) return !object->empty();
    return false;
  };
  std::vector<Value> pending;
  const auto detach_children = [&](Value& value) {
    if (Array* array = std::get_if<Array>(&value.data)) {
      for (Value& child : *array) {
        if (nests(child)) pending.push_back(std::move(child));
      }
      array->clear();
    } else if (Object* object = std::get_if<Object>(&value.data)) {
      for (auto& member : *object) {
        if (nests(member.second)) pending.push_back(std::move(member.second));
      }
      object->clear();
    }
  };
  detach_children(*this);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    detach_children(next);
  }
}

const Value* Value::Find(std::string_view key) const {
  if (const Object* object = AsObject()) {
    for (const auto& [name, member] : *object) {
      if (name == key) return &member;
    }
  }
  return nullptr;
}

double Number::AsDouble() const {
  double value = 0;
#if defined(__cpp_lib_to_chars)
  std::from_chars(text.data(), text.data() + text.size(), value);
#else
  // A standard library without floating-point from_chars (libc++ 16, which
  // the fuzzing build uses): strtod reads a number's text alike in the "C"
  // locale the process keeps, and a value out of range stays 0 as above.
  errno = 0;
  const double parsed = std::strtod(text.c_str(), nullptr);
  if (errno != ERANGE) value = parsed;
#endif
  return value;
}

std::expected<Value, Error> Parse(std::string_view text) {
  return Reader(text, kMaxDepth).Document();
}

namespace {

Error FieldTypeError(std::string_view kind, std::string_view record_name, const TextField& field) {
  return Error{"UnmarshalTypeError", "cannot unmarshal " + std::string(kind) + " into field " +
                                         std::string(record_name) + "." + std::string(field.name) +
                                         " of type string"};
}

}  // namespace

std::expected<void, Error> DecodeTextFields(std::string_view payload,
                                            std::span<const TextField> fields,
                                            std::string_view record_name) {
  // An event is nearly always one flat object: its texts are gathered while
  // it is read, and set once all of it proved well formed.
  constexpr std::size_t kFlatFields = 8;
  if (fields.size() <= kFlatFields) {
    std::array<std::string, kFlatFields> texts;
    std::array<bool, kFlatFields> read{};
    std::optional<Error> first_failure;
    const bool flat =
        Reader(payload, 0)
            .FlatObject([&](const std::string& key, std::string* text, std::string_view kind) {
              const TextField* field = MatchField(fields, key);
              if (!field) return;
              const auto at = static_cast<std::size_t>(field - fields.data());
              if (text) {
                texts[at].swap(*text);
                read[at] = true;
              } else if (kind != "null" && !first_failure) {
                first_failure = FieldTypeError(kind, record_name, *field);
              }
            });
    if (flat) {
      for (std::size_t at = 0; at < fields.size(); ++at) {
        if (read[at]) fields[at].target->swap(texts[at]);
      }
      if (first_failure) return std::unexpected(std::move(*first_failure));
      return {};
    }
  }
  auto document = Reader(payload, 1).Document();
  if (!document) return std::unexpected(document.error());
  if (document->IsNull()) return {};
  const Object* object = document->AsObject();
  if (!object) {
    return std::unexpected(
        Error{"UnmarshalTypeError", "cannot unmarshal " + std::string(KindName(*document)) +
                                        " into value of type " + std::string(record_name)});
  }
  std::optional<Error> first_failure;
  for (const auto& [key, value] : *object) {
    const TextField* field = MatchField(fields, key);
    if (!field) continue;
    if (const std::string* text = value.AsString()) {
      *field->target = *text;
    } else if (!value.IsNull() && !first_failure) {
      first_failure = FieldTypeError(KindName(value), record_name, *field);
    }
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace json
