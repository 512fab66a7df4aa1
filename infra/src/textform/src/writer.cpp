#include "textform/writer.h"

#include <charconv>

namespace textform {

void Writer::Separate() {
  if (open_ == 0) return;
  if (!fresh_) out_ += ' ';
  fresh_ = false;
}

void Writer::AppendList(std::span<const std::string> items) {
  out_ += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out_ += ' ';
    out_ += items[i];
  }
  out_ += ']';
}

Writer& Writer::Text(std::string_view text) {
  Separate();
  out_ += text;
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  Separate();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}

Writer& Writer::Bool(bool value) { return Text(value ? "true" : "false"); }

Writer& Writer::Reference(const void* object) {
  if (object == nullptr) return Text("<nil>");
  Separate();
  char digits[20];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(object), 16)
          .ptr;
  out_ += "0x";
  out_.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}

Writer& Writer::List(std::span<const std::string> items) {
  Separate();
  AppendList(items);
  return *this;
}

Writer& Writer::BeginRecord() {
  Separate();
  out_ += '{';
  ++open_;
  fresh_ = true;
  return *this;
}

Writer& Writer::BeginReferredRecord() {
  Separate();
  out_ += "&{";
  ++open_;
  fresh_ = true;
  return *this;
}

Writer& Writer::EndRecord() {
  out_ += '}';
  if (open_ > 0) --open_;
  fresh_ = false;  // the record it closes is an item of the one around it
  return *this;
}

}  // namespace textform
