/*
 * Builds one line of text from chained calls, with each method returning the writer so calls can
 * be strung together. Each value method passes the text from Separator() and its own pieces to
 * Put. BeginRecord, BeginReferredRecord and EndRecord track nesting depth in open_ and set fresh_.
 * The tests show that fresh_ leaves out the blank before a record's first item.
 */
#include "textform/writer.h"

#include <charconv>

namespace textform {

Writer& Writer::Text(std::string_view text) {
  Put(Separator(), text);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  // 24 bytes hold any int64 in decimal (at most 20 characters with the sign), so to_chars always
  // has room; -1 becomes "-1".
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  Put(Separator(), std::string_view(digits, end));
  return *this;
}

Writer& Writer::Bool(bool value) {
  using namespace std::string_view_literals;
  return Text(value ? "true"sv : "false"sv);
}

Writer& Writer::Reference(const void* object) {
  if (object == nullptr) return Text("<nil>");
  char digits[20];
  // Base 16 gives lowercase digits with no leading zeros, and a 64-bit address needs at most 16 of
  // the 20 bytes.
  const auto end =
      std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(object), 16)
          .ptr;
  Put(Separator(), "0x", std::string_view(digits, end));
  return *this;
}

Writer& Writer::List(std::span<const std::string> items) {
  Put(Separator(), "[");
  std::string_view blank;  // before every item but the first
  for (const std::string& item : items) {
    Put(blank, item);
    blank = " ";
  }
  // The closing bracket gets no separator and items are written unquoted, so {"a=1", "b 2"} gives
  // "[a=1 b 2]" and an empty span gives "[]".
  Put("]");
  return *this;
}

Writer& Writer::BeginRecord() {
  Put(Separator(), "{");
  ++open_;
  fresh_ = true;
  return *this;
}

Writer& Writer::BeginReferredRecord() {
  Put(Separator(), "&{");
  ++open_;
  fresh_ = true;
  return *this;
}

Writer& Writer::EndRecord() {
  Put("}");
  // The guard keeps open_ from wrapping below zero when EndRecord comes without a matching begin.
  if (open_ > 0) --open_;
  fresh_ = false;  // the record it closes is an item of the one around it
  return *this;
}

}  // namespace textform
