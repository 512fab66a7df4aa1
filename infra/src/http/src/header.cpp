// Header fields kept sorted in one buffer, and HeaderBuilder, which fills one
// from a received head: both share the casing of names to canonical form.
#include "http/header.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <ostream>

#include "ascii/debug_check.h"
#include "header_builder.h"

namespace http {
namespace {

// Each token byte in upper case (the first row) and in lower case (the
// second); 0 for a byte that is not a token character.
constexpr auto kCased = [] {
  std::array<std::array<char, 256>, 2> cased{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<char>(b);
    if (!ascii::IsTokenChar(c)) continue;
    cased[0][static_cast<std::size_t>(b)] = ascii::ToUpper(c);
    cased[1][static_cast<std::size_t>(b)] = ascii::ToLower(c);
  }
  return cased;
}();

// Eight bytes of a name at once, when they are all letters, digits or
// hyphens, as in nearly every field name: false otherwise. Letters are made
// lower case with one OR (digits and the hyphen have that bit already), and
// the first byte (when upper_first) and each byte after a hyphen upper case
// again if it is a letter. Bytes are in memory order, the first the lowest.
bool CanonicalWord(std::uint64_t word, bool upper_first, std::uint64_t& out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  if ((word & kHigh) != 0) return false;
  // 0x80 in each byte within [low, high]; no carry crosses a byte below 0x80.
  const auto within = [](std::uint64_t x, unsigned low, unsigned high) {
    return (x + kOnes * (0x80 - low)) & ~(x + kOnes * (0x7f - high)) & kHigh;
  };
  const std::uint64_t lower = word | kOnes * 0x20;
  const std::uint64_t letters = within(lower, 'a', 'z');
  const std::uint64_t hyphens = within(word, '-', '-');
  if ((letters | hyphens | within(word, '0', '9')) != kHigh) return false;
  const std::uint64_t starts = hyphens << 8 | (upper_first ? 0x80 : 0);
  out = lower & ~((starts & letters) >> 2);
  return true;
}

// The word way for names of 8 to 64 bytes: the last word may overlap the one
// before, which is harmless as a byte's case depends only on it and the byte
// before. Nothing is written unless every word qualifies.
bool WriteCanonicalWords(std::string_view name, char* out) {
  if constexpr (std::endian::native != std::endian::little) return false;
  constexpr std::size_t kMaxWords = 8;
  const std::size_t size = name.size();
  if (size < 8 || size > 8 * kMaxWords) return false;
  std::array<std::uint64_t, kMaxWords> words;
  const std::size_t count = (size + 7) / 8;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = std::min(8 * i, size - 8);
    std::uint64_t word;
    std::memcpy(&word, name.data() + at, 8);
    if (!CanonicalWord(word, at == 0 || name[at - 1] == '-', words[i])) return false;
  }
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(out + std::min(8 * i, size - 8), &words[i], 8);
  return true;
}

// Names nearly every head carries, canonical. Servers send them so, and one
// that came so needs no casing; it is found among the few of its length.
constexpr std::string_view kCommonNames[] = {
    "Accept-Ranges",
    "Age",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Type",
    "Date",
    "Etag",
    "Expires",
    "Keep-Alive",
    "Lambda-Runtime-Aws-Request-Id",
    "Lambda-Runtime-Client-Context",
    "Lambda-Runtime-Cognito-Identity",
    "Lambda-Runtime-Deadline-Ms",
    "Lambda-Runtime-Invoked-Function-Arn",
    "Lambda-Runtime-Trace-Id",
    "Last-Modified",
    "Location",
    "Server",
    "Set-Cookie",
    "Strict-Transport-Security",
    "Trailer",
    "Transfer-Encoding",
    "Vary",
    "Via",
    "X-Amzn-Requestid",
    "X-Amzn-Trace-Id",
    "X-Content-Type-Options",
    "X-Request-Id",
};
constexpr bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (const char c : name) {
    if (!ascii::IsTokenChar(c) || c != (upper ? ascii::ToUpper(c) : ascii::ToLower(c)))
      return false;
    upper = c == '-';
  }
  return true;
}
static_assert(std::ranges::all_of(kCommonNames, IsCanonical));
constexpr std::size_t kLongestCommonName = 35;
constexpr std::size_t kMostOfOneLength = 4;
constexpr auto kCommonNamesBySize = [] {
  std::array<std::array<std::string_view, kMostOfOneLength>, kLongestCommonName + 1> table{};
  for (const std::string_view name : kCommonNames) {
    for (std::string_view& slot : table[name.size()]) {
      if (slot.empty()) {
        slot = name;
        break;
      }
    }
  }
  return table;
}();
static_assert(std::ranges::all_of(kCommonNames,
                                  [](std::string_view name) {
                                    return name.size() <= kLongestCommonName &&
                                           std::ranges::find(kCommonNamesBySize[name.size()],
                                                             name) !=
                                               kCommonNamesBySize[name.size()].end();
                                  }),
              "every common name has its slot");

bool IsCommonCanonicalName(std::string_view name) {
  if (name.size() > kLongestCommonName) return false;
  for (const std::string_view common : kCommonNamesBySize[name.size()]) {
    if (common.empty()) return false;
    if (common == name) return true;
  }
  return false;
}

// Writes the canonical form of name at out, which has room for it and may
// be name itself; false, with nothing written, when name holds a non-token
// byte.
bool WriteCanonical(std::string_view name, char* out) {
  if (WriteCanonicalWords(name, out)) return true;
  if (!std::ranges::all_of(name, ascii::IsTokenChar)) return false;
  std::size_t row = 0;  // upper case first and after each hyphen
  for (const char c : name) {
    const char cased = kCased[row][static_cast<unsigned char>(c)];
    *out++ = cased;
    row = cased == '-' ? 0 : 1;
  }
  return true;
}

}  // namespace

bool operator==(const Header::Values& a, const Header::Values& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Header::Header(
    std::initializer_list<std::pair<std::string_view, std::initializer_list<std::string_view>>>
        fields) {
  for (const auto& [name, values] : fields) {
    if (values.size() == 0) AddName(name);
    for (const std::string_view value : values) Add(name, value);
  }
}

std::size_t Header::LowerBound(std::string_view name) const {
  const Entry* it = std::partition_point(entries_.begin(), entries_.end(),
                                         [&](const Entry& entry) { return NameOf(entry) < name; });
  return static_cast<std::size_t>(it - entries_.begin());
}

std::size_t Header::size() const {
  std::size_t names = 0;
  for (std::size_t at = 0; at < entries_.size(); at = RunEnd(at)) ++names;
  return names;
}

std::size_t Header::FindSorted(std::string_view name) const {
  const std::size_t at = LowerBound(name);
  return at < entries_.size() && NameOf(entries_[at]) == name ? at : entries_.size();
}

Header::Values Header::Present(std::string_view name) const {
  const std::size_t at = Find(name);
  if (at == entries_.size()) return {};
  return FieldAt(at).values;
}

// Inline: each field a head is built from, or added with, comes through here.
[[gnu::always_inline]] inline std::uint32_t Header::Append(std::string_view bytes) {
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  const std::size_t size = at + bytes.size();
  bytes_.resize_and_overwrite(size, [&](char* data, std::size_t) {
    // An empty view may hold no address, which memcpy may not be given.
    if (!bytes.empty()) std::memcpy(data + at, bytes.data(), bytes.size());
    return size;
  });
  return at;
}

void Header::Insert(std::size_t at, std::uint32_t name_at, std::uint32_t name_size,
                    std::string_view value) {
  Entry entry{name_at, name_size, 0, static_cast<std::uint32_t>(value.size())};
  if (at < entries_.size() && NameOf(entries_[at]) == NameOf(entry)) {
    if (entries_[at].value_at == kNoValue) {
      entries_[at].value_at = Append(value);
      entries_[at].value_size = entry.value_size;
      return;
    }
    entry.name_at = entries_[at].name_at;  // the name once, however many values
    at = RunEnd(at);
  }
  entry.value_at = Append(value);
  entries_.Insert(at, entry);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (entries_.empty()) Reserve(1, name.size() + value.size());
  names_ |= NameBit(name);
  const std::size_t at = LowerBound(name);
  if (at < entries_.size() && NameOf(entries_[at]) == name) {
    Insert(at, entries_[at].name_at, entries_[at].name_size, value);
    return;
  }
  const std::uint32_t name_at = Append(name);
  Insert(at, name_at, static_cast<std::uint32_t>(name.size()), value);
}

std::uint32_t Header::AppendCanonicalName(std::string_view name) {
  const auto name_at = static_cast<std::uint32_t>(bytes_.size());
  const std::size_t size = name_at + name.size();
  // The size asked for, not the operation's argument: GCC 12's library
  // passes the grown capacity there.
  bytes_.resize_and_overwrite(size, [&](char* data, std::size_t) {
    if (!WriteCanonical(name, data + name_at)) std::copy(name.begin(), name.end(), data + name_at);
    return size;
  });
  return name_at;
}

std::uint64_t Header::NameBits() const {
  std::uint64_t bits = 0;
  for (const Entry& entry : entries_) bits |= NameBit(NameOf(entry));
  return bits;
}

HeaderBuilder::HeaderBuilder(Header& out, std::string_view head, std::size_t fields)
    : header_(out), head_(head) {
  LUMO_DCHECK(out.empty() && out.bytes_.empty());
  out.entries_.Reserve(fields);
  // The size asked for, not the operation's argument: GCC 12's library
  // passes the grown capacity there.
  out.bytes_.resize_and_overwrite(head.size(), [&](char* data, std::size_t) {
    if (!head.empty()) std::memcpy(data, head.data(), head.size());  // as in Append
    return head.size();
  });
}

HeaderBuilder::HeaderBuilder(Header& out, std::size_t fields, std::size_t bytes) : header_(out) {
  LUMO_DCHECK(out.empty() && out.bytes_.empty());
  out.Reserve(fields, bytes);
}

void HeaderBuilder::Abandon() { header_ = Header(); }

std::optional<std::uint32_t> HeaderBuilder::InHead(std::string_view bytes) const {
  // std::less orders pointers into different objects too.
  const std::less<const char*> before;
  const char* head = head_.data();
  if (head == nullptr || before(bytes.data(), head) ||
      before(head + head_.size(), bytes.data() + bytes.size())) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(bytes.data() - head);
}

void HeaderBuilder::Append(std::string_view name, std::string_view value) {
  LUMO_DCHECK(!finished_);
  // A local: the name is cased through a char pointer, after which a member
  // reference would be loaded again for every use.
  Header& header = header_;
  std::uint32_t name_at;
  if (const std::optional<std::uint32_t> in_head = InHead(name)) {
    name_at = *in_head;
    // A non-token name stays as it came.
    if (!IsCommonCanonicalName(name)) WriteCanonical(name, header.bytes_.data() + name_at);
  } else {
    name_at = header.AppendCanonicalName(name);
  }
  const std::optional<std::uint32_t> value_in_head = InHead(value);
  const Header::Entry entry{name_at, static_cast<std::uint32_t>(name.size()),
                            value_in_head ? *value_in_head : header.Append(value),
                            static_cast<std::uint32_t>(value.size())};
  header.names_ |= Header::NameBit(header.NameOf(entry));
  header.entries_.Insert(header.entries_.size(), entry);
}

Header& HeaderBuilder::Finish() && {
  LUMO_DCHECK(!finished_);
  finished_ = true;
  Header& header = header_;  // a local, as in Append
  // Stable, so that the values of a repeated name keep the order they came
  // in. A head has a handful of fields, sorted in place; a huge one (a head
  // may hold a megabyte of tiny fields) must not take quadratic time.
  const auto by_name = [&](const Header::Entry& a, const Header::Entry& b) {
    return header.NameOf(a) < header.NameOf(b);
  };
  Header::Entries& entries = header.entries_;
  Header::Entry* first = entries.data();
  if (entries.size() > 32) {
    std::stable_sort(first, first + entries.size(), by_name);
  } else {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const Header::Entry entry = first[i];
      std::size_t at = i;
      for (; at > 0 && by_name(entry, first[at - 1]); --at) first[at] = first[at - 1];
      first[at] = entry;
    }
  }
  LUMO_DCHECK(std::is_sorted(entries.begin(), entries.end(), by_name));
  LUMO_DCHECK((header.names_ & header.NameBits()) == header.NameBits());
  return header;
}

void Header::AddName(std::string_view name) {
  names_ |= NameBit(name);
  const std::size_t at = LowerBound(name);
  if (at < entries_.size() && NameOf(entries_[at]) == name) return;
  const std::uint32_t name_at = Append(name);
  entries_.Insert(at, Entry{name_at, static_cast<std::uint32_t>(name.size()), kNoValue, 0});
}

void Header::Set(std::string_view name, std::string_view value) {
  Erase(name);
  Add(name, value);
}

void Header::Erase(std::string_view name) {
  if (!MayHave(name)) return;
  const std::size_t at = Find(name);
  if (at == entries_.size()) return;
  // The bytes stay: a head is written once and changed a little.
  entries_.Erase(at, RunEnd(at));
  names_ = NameBits();
}

void Header::Reserve(std::size_t fields, std::size_t bytes) {
  entries_.Reserve(fields);
  bytes_.reserve(bytes);
}

bool operator==(const Header& a, const Header& b) {
  auto x = a.begin();
  auto y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y) {
    const Header::Field f = *x;
    const Header::Field g = *y;
    if (f.name != g.name || !(f.values == g.values)) return false;
  }
  return x == a.end() && y == b.end();
}

void PrintTo(const Header& header, std::ostream* out) {
  *out << '{';
  bool first = true;
  for (const auto& [name, values] : header) {
    *out << (first ? "" : " ") << name << ": [";
    first = false;
    for (std::size_t i = 0; i < values.size(); ++i) *out << (i ? " " : "") << values[i];
    *out << ']';
  }
  *out << '}';
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  if (!WriteCanonical(name, out.data())) return std::string(name);
  return out;
}

bool IsHeaderName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, ascii::IsTokenChar);
}

}  // namespace http
