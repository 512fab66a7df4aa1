// Header fields as the client keeps them: names, each with its values in the
// order they came, iterated name by name in byte order, as the text form needs.
// All names and values live in one buffer and the fields in one list sorted by
// name, so a head of any number of fields costs two allocations, not several
// per field. A received head is built by the codec's HeaderBuilder
// (src/header_builder.h), which hands over a finished Header.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii/ascii.h"

namespace http {

class Header {
  struct Entry {
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint32_t value_at = 0;  // kNoValue: the name alone, without values
    std::uint32_t value_size = 0;
  };
  static constexpr std::uint32_t kNoValue = 0xffffffff;

  // The sorted fields: the first few in place, so that a request's own header
  // (a Content-Type, say) needs no list of its own; more go to the heap. A
  // plain std::vector costs three allocations more per plain-http invocation
  // and four per HTTP/2 one (measured with callgrind: 20 and 46 instead of 17
  // and 42). A moved-from list is empty.
  class Entries {
   public:
    Entries() = default;
    Entries(Entries&& other) noexcept
        : few_(other.few_),
          few_size_(std::exchange(other.few_size_, 0)),
          on_heap_(std::exchange(other.on_heap_, false)),
          heap_(std::move(other.heap_)) {}
    Entries& operator=(Entries&& other) noexcept {
      few_ = other.few_;
      few_size_ = std::exchange(other.few_size_, 0);
      on_heap_ = std::exchange(other.on_heap_, false);
      heap_ = std::move(other.heap_);
      other.heap_.clear();
      return *this;
    }
    Entries(const Entries&) = default;
    Entries& operator=(const Entries&) = default;
    const Entry* begin() const { return on_heap_ ? heap_.data() : few_.data(); }
    Entry* data() { return on_heap_ ? heap_.data() : few_.data(); }
    const Entry* end() const { return begin() + size(); }
    Entry& operator[](std::size_t i) { return data()[i]; }
    const Entry& operator[](std::size_t i) const { return begin()[i]; }
    std::size_t size() const { return on_heap_ ? heap_.size() : few_size_; }
    bool empty() const { return size() == 0; }
    void Reserve(std::size_t count) {
      if (count > few_.size()) ToHeap(count);
    }
    void Insert(std::size_t at, const Entry& entry) {
      if (!on_heap_ && few_size_ == few_.size()) ToHeap(2 * few_.size());
      if (on_heap_) {
        heap_.insert(heap_.begin() + static_cast<long>(at), entry);
        return;
      }
      std::copy_backward(few_.begin() + at, few_.begin() + few_size_, few_.begin() + few_size_ + 1);
      few_[at] = entry;
      ++few_size_;
    }
    void Erase(std::size_t first, std::size_t last) {
      if (on_heap_) {
        heap_.erase(heap_.begin() + static_cast<long>(first),
                    heap_.begin() + static_cast<long>(last));
        return;
      }
      std::copy(few_.begin() + last, few_.begin() + few_size_, few_.begin() + first);
      few_size_ -= last - first;
    }

   private:
    void ToHeap(std::size_t capacity) {
      heap_.reserve(std::max(capacity, size()));
      if (!on_heap_) heap_.assign(few_.begin(), few_.begin() + few_size_);
      on_heap_ = true;
    }
    std::array<Entry, 4> few_{};
    std::size_t few_size_ = 0;
    bool on_heap_ = false;
    std::vector<Entry> heap_;
  };

 public:
  // The values of one name, as views into the header; valid until it changes.
  class Values {
   public:
    class iterator {
     public:
      using iterator_category = std::random_access_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = std::string_view;
      iterator() = default;
      std::string_view operator*() const { return {bytes_ + at_->value_at, at_->value_size}; }
      std::string_view operator[](difference_type n) const { return *(*this + n); }
      iterator& operator++() { return ++at_, *this; }
      iterator operator++(int) { return iterator(bytes_, at_++); }
      iterator& operator--() { return --at_, *this; }
      iterator operator--(int) { return iterator(bytes_, at_--); }
      iterator& operator+=(difference_type n) { return at_ += n, *this; }
      iterator& operator-=(difference_type n) { return at_ -= n, *this; }
      friend iterator operator+(iterator it, difference_type n) { return it += n; }
      friend iterator operator+(difference_type n, iterator it) { return it += n; }
      friend iterator operator-(iterator it, difference_type n) { return it -= n; }
      friend difference_type operator-(iterator a, iterator b) { return a.at_ - b.at_; }
      friend bool operator==(iterator a, iterator b) { return a.at_ == b.at_; }
      friend auto operator<=>(iterator a, iterator b) { return a.at_ <=> b.at_; }

     private:
      friend class Values;
      iterator(const char* bytes, const Entry* at) : bytes_(bytes), at_(at) {}
      const char* bytes_ = nullptr;
      const Entry* at_ = nullptr;
    };

    Values() = default;
    std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }
    bool empty() const { return first_ == last_; }
    std::string_view operator[](std::size_t i) const { return begin()[static_cast<long>(i)]; }
    std::string_view front() const { return *begin(); }
    iterator begin() const { return iterator(bytes_, first_); }
    iterator end() const { return iterator(bytes_, last_); }
    // A copy, for the rare caller that keeps them past a change.
    std::vector<std::string> ToVector() const { return {begin(), end()}; }
    friend bool operator==(const Values& a, const Values& b);

   private:
    friend class Header;
    Values(const char* bytes, const Entry* first, const Entry* last)
        : bytes_(bytes), first_(first), last_(last) {}
    const char* bytes_ = nullptr;
    const Entry* first_ = nullptr;
    const Entry* last_ = nullptr;
  };

  // One name and its values, as iteration yields them.
  struct Field {
    std::string_view name;
    Values values;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;
    const_iterator() = default;
    Field operator*() const { return header_->FieldAt(at_); }
    const_iterator& operator++() { return at_ = header_->RunEnd(at_), *this; }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class Header;
    const_iterator(const Header* header, std::size_t at) : header_(header), at_(at) {}
    const Header* header_ = nullptr;
    std::size_t at_ = 0;
  };

  Header() = default;
  // {{"Content-Type", {"text/plain"}}, {"Expires", {}}}: names in any order;
  // a name given no values is kept as a name alone.
  Header(std::initializer_list<std::pair<std::string_view, std::initializer_list<std::string_view>>>
             fields);

  bool empty() const { return entries_.empty(); }
  // The number of names.
  std::size_t size() const;
  // Most lookups are of names a header lacks, told inline by the filter.
  bool contains(std::string_view name) const {
    return MayHave(name) && Find(name) < entries_.size();
  }
  // The values of name; none when it is absent.
  Values Get(std::string_view name) const { return MayHave(name) ? Present(name) : Values(); }

  // Adds a value under name, after the values it already has.
  void Add(std::string_view name, std::string_view value);
  // Adds name without values, unless it is there already.
  void AddName(std::string_view name);
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Removes name and its values.
  void Erase(std::string_view name);

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, entries_.size()); }

  friend bool operator==(const Header& a, const Header& b);

 private:
  friend class HeaderBuilder;

  std::string_view NameOf(const Entry& entry) const {
    return {bytes_.data() + entry.name_at, entry.name_size};
  }
  // The first entry of name, or where it would go.
  std::size_t LowerBound(std::string_view name) const;
  // The first entry of name, or entries_.size() when it is absent. A head's
  // few fields are looked through, their lengths compared first: cheaper
  // than a binary search, which compares bytes at every step.
  std::size_t Find(std::string_view name) const {
    if (entries_.size() > 8) return FindSorted(name);
    const Entry* entries = entries_.begin();
    for (std::size_t at = 0; at < entries_.size(); ++at) {
      if (NameOf(entries[at]) == name) return at;
    }
    return entries_.size();
  }
  std::size_t FindSorted(std::string_view name) const;
  // Get past the filter.
  Values Present(std::string_view name) const;
  // Just past the entries of the name at `at`. Inline, as every lookup and
  // step of an iteration ends with it; a repeated name is rare.
  std::size_t RunEnd(std::size_t at) const {
    const Entry* entries = entries_.begin();
    const Entry& first = entries[at];
    std::size_t end = at + 1;
    for (; end < entries_.size(); ++end) {
      const Entry& next = entries[end];
      if (next.name_size != first.name_size) break;
      if (next.name_at != first.name_at && NameOf(next) != NameOf(first)) break;
    }
    return end;
  }
  Field FieldAt(std::size_t at) const {
    const Entry* first = entries_.begin() + at;
    const Entry* last = first + (first->value_at == kNoValue ? 0 : RunEnd(at) - at);
    return Field{NameOf(*first), Values(bytes_.data(), first, last)};
  }
  std::uint32_t Append(std::string_view bytes);
  // Appends the canonical form of name (name itself when it holds a non-token
  // byte); returns where it starts.
  std::uint32_t AppendCanonicalName(std::string_view name);
  // One bit per name held, chosen by its length and last byte: a lookup of a
  // name whose bit is clear needs no search. Most lookups (Connection,
  // Transfer-Encoding, Pragma...) are of names an answer does not have.
  static std::uint64_t NameBit(std::string_view name) {
    const std::size_t last = name.empty() ? 0 : static_cast<unsigned char>(name.back());
    return std::uint64_t{1} << ((name.size() * 5 + last) & 63);
  }
  bool MayHave(std::string_view name) const { return (names_ & NameBit(name)) != 0; }
  // Inserts a value under the name at name_at, after the run starting at `at`.
  void Insert(std::size_t at, std::uint32_t name_at, std::uint32_t name_size,
              std::string_view value);

  // The filter anew from the names held, after some were erased.
  std::uint64_t NameBits() const;
  void Reserve(std::size_t fields, std::size_t bytes);

  std::string bytes_;
  Entries entries_;
  std::uint64_t names_ = 0;  // the NameBit of every name held; Erase drops those none needs
};

// For test failures: {Name: [value value] ...}.
void PrintTo(const Header& header, std::ostream* out);

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether name is a non-empty run of token characters, as a field name must be.
bool IsHeaderName(std::string_view name);

// The first value of name, or empty.
inline std::string_view HeaderValue(const Header& header, std::string_view name) {
  const Header::Values values = header.Get(name);
  return values.empty() ? std::string_view() : values.front();
}

// Whether any comma-separated element of the values equals token, ignoring
// ASCII case and surrounding blanks.
template <class Values>
bool HeaderValuesContainToken(const Values& values, std::string_view token) {
  for (const std::string_view value : values) {
    if (ascii::ListHasToken(value, token)) return true;
  }
  return false;
}

}  // namespace http
