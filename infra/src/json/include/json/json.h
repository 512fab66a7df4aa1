// JSON (RFC 8259) as the runtime needs it, free of I/O:
// - Parse reads exactly one value (white space around it allowed) into a
//   Value tree; nesting is capped at kMaxDepth.
// - DecodeTextFields fills a record of text fields from a payload: keys match
//   exactly, else by ASCII case-insensitive equality of the same length; the
//   last match wins; a match must hold a string or null (null keeps the
//   field). Syntax is checked for the whole payload before a field is set.
// - AppendString writes text as a JSON string safe to embed in HTML: <, >, &,
//   U+2028 and U+2029 escaped, bytes that are not UTF-8 written as \ufffd.
// Strings read are valid UTF-8: each invalid byte and each lone surrogate
// escape becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

inline constexpr std::size_t kMaxDepth = 10000;

// A failure of the reader. kind is "SyntaxError" for malformed input and
// "UnmarshalTypeError" for a well-formed value of the wrong type.
struct Error {
  std::string kind;
  std::string message;
};

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in document order

// A number keeps its text as written, so integers of any size survive a round trip.
struct Number {
  std::string text;
  double AsDouble() const;
  friend bool operator==(const Number&, const Number&) = default;
};

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(Number n) : data(std::move(n)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}
  static Value Integer(std::int64_t n) { return Value(Number{std::to_string(n)}); }

  // Destruction takes nested values apart one level at a time, so a tree as
  // deep as kMaxDepth does not recurse through the stack.
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(data); }
  const std::string* AsString() const { return std::get_if<std::string>(&data); }
  const Object* AsObject() const { return std::get_if<Object>(&data); }
  const Array* AsArray() const { return std::get_if<Array>(&data); }
  // The first member named key of an object, or null.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// The kind of a value as messages name it: "null", "bool", "number",
// "string", "array", "object".
std::string_view KindName(const Value& value);

std::expected<Value, Error> Parse(std::string_view text);

// Compact text of value; strings written by AppendString. Recurses per level.
std::string Write(const Value& value);
void AppendValue(std::string& out, const Value& value);

// Appends text as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);

// One text field of a record: its JSON key and where its value goes.
struct TextField {
  std::string_view name;
  std::string* target;
};

// Decodes payload into fields. record_name names the record in messages
// ("cannot unmarshal number into field MyEvent.name of type string").
std::expected<void, Error> DecodeTextFields(std::string_view payload,
                                            std::span<const TextField> fields,
                                            std::string_view record_name);

}  // namespace json
