// The default one-line text form of values: texts verbatim, integers in
// decimal, truth values as true/false, maps as map[k:v ...] sorted by key,
// lists as [a b], records as {a b} (&{...} for the outermost one held by
// reference) and references as 0x-prefixed lower-case hexadecimal addresses or
// <nil>. The writer places the single blanks between the items of an open
// record, list or map itself, so callers only name the items in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace textform {

class Writer {
 public:
  Writer& Text(std::string_view text);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  // An address, or <nil> for null.
  Writer& Reference(const void* object);
  Writer& List(std::span<const std::string> items);

  // A map from text to list of texts, whose keys it yields in byte order (as
  // std::map does): anything iterated as (key, values) pairs.
  template <class Map>
  Writer& ListMap(const Map& map) {
    Put(Separator(), "map[");
    std::string_view blank;  // before every field but the first
    for (const auto& [key, values] : map) {
      Put(blank, key, ":[");
      blank = " ";
      std::string_view value_blank;
      for (const auto& value : values) {
        Put(value_blank, value);
        value_blank = " ";
      }
      Put("]");
    }
    Put("]");
    return *this;
  }

  // Records: items between Begin and End are separated by one blank.
  Writer& BeginRecord();          // "{"
  Writer& BeginReferredRecord();  // "&{"
  Writer& EndRecord();            // "}"

  // Room for a text of size bytes, so that writing it allocates once.
  Writer& Reserve(std::size_t size) {
    out_.reserve(size);
    return *this;
  }

  const std::string& text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  // The blank due before the next item of an open record, which it takes.
  std::string_view Separator() {
    const bool due = open_ > 0 && !fresh_;
    fresh_ = false;
    return due ? std::string_view(" ", 1) : std::string_view();
  }
  // Appends the pieces in one write.
  template <class... Pieces>
  void Put(const Pieces&... pieces) {
    const std::size_t at = out_.size();
    const std::size_t total = at + (std::string_view(pieces).size() + ...);
    // total, not the operation's argument: GCC 12's library passes the grown
    // capacity there.
    out_.resize_and_overwrite(total, [&](char* data, std::size_t) {
      char* next = data + at;
      ((next = std::string_view(pieces).copy(next, std::string_view::npos) + next), ...);
      return total;
    });
  }

  std::string out_;
  // Open records, and whether the innermost has no item yet; every other open
  // record holds at least the one inside it.
  std::size_t open_ = 0;
  bool fresh_ = false;
};

}  // namespace textform
