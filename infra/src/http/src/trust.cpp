// Trust-store discovery and the lazily read store. The binary is linked
// statically and may run on any distribution, so the locations are our own
// list, never the library's compiled-in defaults.
//
// A bundle is read once and its certificates indexed by a key of their subject
// names, computed from the first bytes of each block without decoding the
// certificate: decoding one costs the library about a million instructions,
// and a system bundle holds some 150 roots of which a chain needs one. Even
// that key is kept cheap, as every start reads every root's first lines: the
// usual layout of the base64 is decoded a line at a time, and the key is only
// a coarse one (TextEnds); the full key of a name (NameMatchKey) is worked out
// for the few certificates that share the coarse key of a name asked for. The
// store's issuer look-ups go through callbacks that first decode and add the
// indexed certificates whose subject may match the name asked for, then let
// the library look as it always does (its cache, then the hashed directories).
#include "trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace http {
namespace {

namespace fs = std::filesystem;

// Bundles, in order of preference: Debian/Ubuntu, Fedora/RHEL, RHEL's
// extracted store, openSUSE, Alpine, and an older RHEL location.
constexpr std::array<std::string_view, 6> kBundles = {
    "etc/ssl/certs/ca-certificates.crt",
    "etc/pki/tls/certs/ca-bundle.crt",
    "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "etc/ssl/ca-bundle.pem",
    "etc/ssl/cert.pem",
    "etc/pki/tls/cacert.pem",
};

constexpr std::array<std::string_view, 3> kDirs = {
    "etc/ssl/certs",
    "etc/pki/tls/certs",
    "system/etc/security/cacerts",
};

// A real bundle is a few hundred kilobytes; anything far larger is not one.
constexpr off_t kMaxFileBytes = 16 << 20;
constexpr std::size_t kMaxFilesPerDir = 8192;

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto part = list.substr(0, colon);
    if (!part.empty()) parts.emplace_back(part);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return parts;
}

// Whether dir holds at least one file named like "1a2b3c4d.0", as the hashed
// lookup expects; a directory without any can supply no root that way.
bool HasHashedNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (std::size_t files = 0; !ec && it != end && files < kMaxFilesPerDir;
       it.increment(ec), ++files) {
    const auto name = it->path().filename().string();
    if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
        name.find_first_not_of("0123456789", 9) == std::string::npos) {
      return true;
    }
  }
  return false;
}

// An open descriptor, closed on destruction.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What identifies a file's content: a changed or replaced file is not read
// from any more.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// Opens a non-empty regular file of at most kMaxFileBytes; never blocks on a
// FIFO or a device.
std::optional<FileIdentity> OpenSmallFile(const std::string& path,
                                          std::optional<FileDescriptor>& fd) {
  fd.emplace(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (fd->get() < 0 || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size <= 0 || info.st_size > kMaxFileBytes) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// Reads up to size bytes at offset; fewer at the end of the file.
std::string ReadAt(int fd, off_t offset, std::size_t size) {
  std::string out;
  // Bounded by size, not by the operation's argument: GCC 12's library
  // passes the grown capacity there.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  return out;
}

// ---- Keys of names ---------------------------------------------------------

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t Finalize(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

std::uint64_t Feed(std::uint64_t h, std::uint32_t value) { return (h ^ value) * kFnvPrime; }

// A DER element's header: its tag and where its content lies.
struct Element {
  unsigned char tag = 0;
  std::size_t header = 0;
  std::size_t length = 0;
  std::size_t Size() const { return header + length; }
};

// The header at the start of bytes: single-byte tags and definite lengths of
// up to four bytes only.
[[gnu::always_inline]] inline std::optional<Element> ReadElement(
    std::span<const unsigned char> bytes) {
  if (bytes.size() < 2 || (bytes[0] & 0x1f) == 0x1f) return std::nullopt;
  Element element{bytes[0], 2, bytes[1]};
  if (bytes[1] & 0x80) {
    const std::size_t count = bytes[1] & 0x7f;
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    element.length = 0;
    for (std::size_t i = 0; i < count; ++i) element.length = element.length << 8 | bytes[2 + i];
    element.header += count;
  }
  return element;
}

// The string types whose values the library compares in a canonical form
// (converted to UTF-8, outer spaces dropped, inner runs of spaces made one,
// ASCII letters folded), and how many bytes one character takes (0: UTF-8).
// Times are read as text too: keying more types this way than the library
// folds only joins keys, never splits names the library takes as equal.
[[gnu::always_inline]] inline std::optional<int> CharacterWidth(unsigned char tag) {
  switch (tag) {
    case 0x0c:  // UTF8String
      return 0;
    case 0x12:  // NumericString
    case 0x13:  // PrintableString
    case 0x14:  // T61String
    case 0x16:  // IA5String
    case 0x17:  // UTCTime
    case 0x18:  // GeneralizedTime
    case 0x1a:  // VisibleString
      return 1;
    case 0x1e:  // BMPString
      return 2;
    case 0x1c:  // UniversalString
      return 4;
    default:
      return std::nullopt;
  }
}

bool IsSurrogate(std::uint32_t c) { return c >= 0xd800 && c <= 0xdfff; }

// One byte of text as the key sees it: -1 for ASCII spaces, the byte with
// ASCII letters folded otherwise.
constexpr std::array<short, 256> kFolded = [] {
  std::array<short, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<short>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const int space : {' ', '\t', '\n', '\v', '\f', '\r'}) table[space] = -1;
  return table;
}();

// The key of a string value's characters as the library compares them:
// spaces at either end dropped, each run of them inside made one, ASCII
// letters folded.
class TextKey {
 public:
  // Text of one byte a character (kFolded holds every byte), all of the value.
  void Bytes(std::span<const unsigned char> value) {
    const unsigned char* at = value.data();
    const unsigned char* const end = at + value.size();
    std::uint64_t key = key_;
    while (at < end && kFolded[*at] < 0) ++at;
    while (at < end) {
      const int folded = kFolded[*at++];
      if (folded >= 0) {
        key = Feed(key, static_cast<std::uint32_t>(folded));
        continue;
      }
      while (at < end && kFolded[*at] < 0) ++at;
      if (at < end) key = Feed(key, ' ');
    }
    key_ = key;
  }

  // The next character of the value.
  void Char(std::uint32_t c) {
    if (c < 0x80) {
      const int folded = kFolded[c];
      if (folded < 0) {
        space_ = started_;
        return;
      }
      c = static_cast<std::uint32_t>(folded);
    }
    if (space_) {
      key_ = Feed(key_, ' ');
      space_ = false;
    }
    started_ = true;
    key_ = Feed(key_, c);
  }

  std::uint64_t Key() const { return key_; }

 private:
  std::uint64_t key_ = kFnvBasis;
  bool started_ = false, space_ = false;  // space_: one is due before the next character
};

// The first and the last character of a string value as the library compares
// it (spaces dropped, ASCII letters folded): a coarser key than TextKey's,
// shared by any two values that share that, found without reading between.
class TextEnds {
 public:
  void Bytes(std::span<const unsigned char> value) {
    const auto first = std::ranges::find_if(value, [](unsigned char c) { return kFolded[c] >= 0; });
    if (first == value.end()) return;
    auto last = value.end() - 1;
    while (kFolded[*last] < 0) --last;
    first_ = static_cast<std::uint32_t>(kFolded[*first]);
    last_ = static_cast<std::uint32_t>(kFolded[*last]);
  }

  void Char(std::uint32_t c) {
    if (c < 0x80) {
      if (kFolded[c] < 0) return;
      c = static_cast<std::uint32_t>(kFolded[c]);
    }
    if (first_ == kNone) first_ = c;
    last_ = c;
  }

  std::uint64_t Key() const { return Feed(Feed(kFnvBasis, first_), last_); }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};  // no character at all
  std::uint32_t first_ = kNone, last_ = kNone;
};

// Hands the characters of a string value to text (a TextKey or TextEnds):
// all at once when each byte is one, else one by one. False for an encoding
// that does not decode.
template <class Text>
bool ReadText(Text& text, int width, std::span<const unsigned char> value) {
  // Most values are ASCII: text of one byte a character, however typed.
  if (width == 1 ||
      (width == 0 && std::ranges::all_of(value, [](unsigned char c) { return c < 0x80; }))) {
    text.Bytes(value);
    return true;
  }
  if (width == 2 || width == 4) {
    if (value.size() % static_cast<std::size_t>(width) != 0) return false;
    for (std::size_t i = 0; i < value.size(); i += static_cast<std::size_t>(width)) {
      std::uint32_t c = 0;
      for (int b = 0; b < width; ++b) c = c << 8 | value[i + static_cast<std::size_t>(b)];
      if (IsSurrogate(c) || c > 0x10ffff) return false;
      text.Char(c);
    }
    return true;
  }
  for (std::size_t i = 0; i < value.size();) {
    const unsigned char lead = value[i];
    if (lead < 0x80) {
      text.Char(lead);
      ++i;
      continue;
    }
    std::size_t count = 0;
    std::uint32_t c = 0, least = 0;
    if ((lead & 0xe0) == 0xc0) {
      count = 1, c = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      count = 2, c = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      count = 3, c = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + count >= value.size()) return false;
    for (std::size_t k = 1; k <= count; ++k) {
      const unsigned char next = value[i + k];
      if ((next & 0xc0) != 0x80) return false;
      c = c << 6 | (next & 0x3f);
    }
    if (c < least || IsSurrogate(c) || c > 0x10ffff) return false;
    text.Char(c);
    i += count + 1;
  }
  return true;
}

// Splits the element at `at` (read by ReadElement's rules) off the bytes up to end:
// its tag and its content, and `at` moved past it. False if it is not whole.
[[gnu::always_inline]] inline bool Split(const unsigned char*& at, const unsigned char* end,
                                         unsigned char& tag,
                                         std::span<const unsigned char>& content) {
  const auto size = static_cast<std::size_t>(end - at);
  if (size < 2 || (at[0] & 0x1f) == 0x1f) return false;
  tag = at[0];
  std::size_t header = 2, length = at[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || size < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | at[2 + i];
    header += count;
  }
  if (length > size - header) return false;
  content = {at + header, length};
  at += header + length;
  return true;
}

// The key of one attribute: its type and its value, text keyed by Text.
template <class Text>
[[gnu::always_inline]] inline std::optional<std::uint64_t> AttributeKey(
    std::span<const unsigned char> attribute) {
  const unsigned char* at = attribute.data();
  const unsigned char* const end = at + attribute.size();
  unsigned char type_tag = 0, tag = 0;
  std::span<const unsigned char> type, content;
  if (!Split(at, end, type_tag, type) || type_tag != 0x06) return std::nullopt;
  if (!Split(at, end, tag, content) || at != end) return std::nullopt;
  // A constructed string is read by the library as the string it makes up.
  if (tag & 0x20) return std::nullopt;
  std::uint64_t h = kFnvBasis;
  for (const unsigned char c : type) h = Feed(h, c);
  std::uint64_t v = kFnvBasis;
  if (const auto width = CharacterWidth(tag)) {
    Text text;
    if (!ReadText(text, *width, content)) return std::nullopt;
    v = text.Key();
  } else {
    v = Feed(v, 0x100u + tag);
    for (const unsigned char c : content) v = Feed(v, c);
  }
  return Finalize(Finalize(h) ^ (v + 0x9e3779b97f4a7c15ull));
}

// A key of a DER Name, its text keyed by Text (NameMatchKey's with TextKey).
template <class Text>
std::optional<std::uint64_t> NameKey(std::span<const unsigned char> der) {
  const unsigned char* at = der.data();
  const unsigned char* const end = at + der.size();
  unsigned char tag = 0;
  std::span<const unsigned char> rdns;
  if (!Split(at, end, tag, rdns) || tag != 0x30 || at != end) return std::nullopt;
  std::uint64_t key = kFnvBasis;
  for (const unsigned char *rdn_at = rdns.data(), *rdns_end = rdn_at + rdns.size();
       rdn_at != rdns_end;) {
    std::span<const unsigned char> attributes;
    // The library drops an empty relative name from its comparison.
    if (!Split(rdn_at, rdns_end, tag, attributes) || tag != 0x31 || attributes.empty()) {
      return std::nullopt;
    }
    std::uint64_t sum = 0;  // the attributes of one relative name in any order
    for (const unsigned char *attribute_at = attributes.data(),
                             *attributes_end = attribute_at + attributes.size();
         attribute_at != attributes_end;) {
      std::span<const unsigned char> attribute;
      if (!Split(attribute_at, attributes_end, tag, attribute) || tag != 0x30) {
        return std::nullopt;
      }
      const auto attribute_key = AttributeKey<Text>(attribute);
      if (!attribute_key) return std::nullopt;
      sum += *attribute_key;
    }
    key = Finalize(key ^ sum) * kFnvPrime;
  }
  return Finalize(key);
}

// ---- Reading a subject from the first bytes of a PEM block -----------------

// Base64 value of each byte; -1 for bytes PEM lines may hold between them, -2
// for anything else.
constexpr std::array<signed char, 256> kBase64 = [] {
  std::array<signed char, 256> table{};
  table.fill(-2);
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  for (const unsigned char space : {' ', '\t', '\r', '\n'}) table[space] = -1;
  return table;
}();

// Decodes a PEM body from its start, only as far as asked, keeping a window
// of the bytes: what lies before the parts read is passed over, checked as
// base64 but not kept. Offsets are into the whole decoded body.
class Base64Prefix {
 public:
  explicit Base64Prefix(std::string_view body)
      : in_(body.data()), stop_(body.data() + body.size()) {}

  // Whether the bytes up to offset n are decoded (false past the data, at
  // padding or a header line, or past the window).
  bool Need(std::size_t n) {
    if (failed_ || n < base_ || n - base_ + 2 > bytes_.size()) return false;
    unsigned char* out = bytes_.data() + size_;
    unsigned char* const want = bytes_.data() + (n - base_);
    while (out < want) {
      std::uint32_t quad = 0;
      if (!NextQuad(quad)) return false;
      out[0] = static_cast<unsigned char>(quad >> 16);
      out[1] = static_cast<unsigned char>(quad >> 8);
      out[2] = static_cast<unsigned char>(quad);
      out += 3;
      size_ += 3;
    }
    return true;
  }

  // Passes over the whole quads before offset n; the window starts after them.
  void SkipTo(std::size_t n) {
    const std::size_t end = base_ + size_;
    if (n <= end) return;
    std::uint32_t quad = 0;
    for (std::size_t skip = (n - end) / 3; skip > 0; --skip) {
      if (!NextQuad(quad)) return;
    }
    base_ = end + (n - end) / 3 * 3;
    size_ = 0;
  }

  // The header of the element at offset, decoding as far as it reaches.
  std::optional<Element> ElementAt(std::size_t offset) {
    if (!Need(offset + 2)) return std::nullopt;
    const unsigned char first = bytes_[offset - base_ + 1];
    if (!Need(offset + 2 + ((first & 0x80) ? (first & 0x7fu) : 0u))) return std::nullopt;
    return ReadElement(Bytes(offset, base_ + size_ - offset));
  }

  std::span<const unsigned char> Bytes(std::size_t offset, std::size_t size) const {
    return {bytes_.data() + (offset - base_), size};
  }

 private:
  // The next four base64 characters as 24 bits; false (for good) at anything
  // that is not base64 or a line break between them.
  bool NextQuad(std::uint32_t& quad) {
    for (;;) {
      // Most of a body is whole lines of base64: four characters at a time.
      if (stop_ - in_ >= 4) {
        const int a = kBase64[static_cast<unsigned char>(in_[0])];
        const int b = kBase64[static_cast<unsigned char>(in_[1])];
        const int c = kBase64[static_cast<unsigned char>(in_[2])];
        const int d = kBase64[static_cast<unsigned char>(in_[3])];
        if ((a | b | c | d) >= 0) {
          quad = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
          in_ += 4;
          return true;
        }
        if (*in_ == '\n') {  // the end of a line between whole quads
          ++in_;
          continue;
        }
      }
      break;
    }
    quad = 0;
    for (int got = 0; got < 4;) {
      if (in_ >= stop_) return Fail();
      const signed char v = kBase64[static_cast<unsigned char>(*in_++)];
      if (v == -1) continue;
      if (v < 0) return Fail();
      quad = quad << 6 | static_cast<std::uint32_t>(v);
      ++got;
    }
    return true;
  }

  bool Fail() {
    failed_ = true;
    return false;
  }

  const char* in_;
  const char* const stop_;
  bool failed_ = false;
  std::size_t base_ = 0;  // the offset of bytes_[0]
  std::size_t size_ = 0;
  std::array<unsigned char, 4096> bytes_;  // far more than any certificate's names take
};

// The three bytes a quad of base64 characters decodes to, as a word whose
// first three bytes in memory they are; its fourth byte is zero.
constexpr std::uint32_t InMemoryOrder(std::uint32_t bits) {
  return std::endian::native == std::endian::little ? __builtin_bswap32(bits << 8) : bits << 8;
}

// The value of each byte as the character at each place of a quad of base64
// characters, as the bits it gives the quad's bytes (InMemoryOrder); all bits
// set for a byte that is not base64.
constexpr auto kBase64Places = [] {
  std::array<std::array<std::uint32_t, 256>, 4> table{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      const int value = kBase64[c];
      table[place][c] = value < 0
                            ? ~std::uint32_t{0}
                            : InMemoryOrder(static_cast<std::uint32_t>(value) << (18 - 6 * place));
    }
  }
  return table;
}();

// Decodes a line of 64 base64 characters into 48 bytes, and writes one more;
// false when one of them is not base64.
bool DecodeLine(const unsigned char* in, unsigned char* out) {
  std::uint32_t bad = 0;
#pragma GCC unroll 16
  for (std::size_t q = 0; q < 16; ++q) {
    const unsigned char* const c = in + 4 * q;
    const std::uint32_t bytes = kBase64Places[0][c[0]] | kBase64Places[1][c[1]] |
                                kBase64Places[2][c[2]] | kBase64Places[3][c[3]];
    bad |= bytes;
    // Four bytes written, the quad's three first: the next quad's overwrite the fourth.
    std::memcpy(out + 3 * q, &bytes, sizeof bytes);
  }
  return (bad & ~InMemoryOrder(0xffffffu)) == 0;  // every fourth byte zero
}

// Decodes a PEM body laid out as bundles write it, whole lines of 64 base64
// characters each ended by LF or CRLF, a line at a time and only as far as
// asked. At anything else (a shorter or longer line, a space or padding inside
// a line, more bytes than its buffer holds) it gives up, and Base64Prefix
// decodes the body instead: where it does not give up, it has decoded exactly
// the bytes Base64Prefix would, so the subject and its key are the same.
class Base64Lines {
 public:
  explicit Base64Lines(std::string_view body) : body_(body) {
    if (body.size() > kLine && body[kLine] == '\n') {
      stride_ = kLine + 1;
    } else if (body.size() > kLine + 1 && body[kLine] == '\r' && body[kLine + 1] == '\n') {
      stride_ = kLine + 2;
    } else {
      gave_up_ = true;
    }
  }

  bool GaveUp() const { return gave_up_; }

  // Whether the bytes up to offset n are decoded.
  bool Need(std::size_t n) {
    if (gave_up_) return false;
    if (n <= size_) return true;
    if (n + 2 > bytes_.size()) return GiveUp();
    while (size_ < n) {
      const std::size_t at = lines_ * stride_;
      if (body_.size() < at + stride_ || body_[at + stride_ - 1] != '\n' ||
          (stride_ != kLine + 1 && body_[at + kLine] != '\r')) {
        return GiveUp();
      }
      if (!DecodeLine(reinterpret_cast<const unsigned char*>(body_.data() + at),
                      bytes_.data() + size_)) {
        return GiveUp();
      }
      size_ += kLine / 4 * 3;
      ++lines_;
    }
    return true;
  }

  // Everything is kept: nothing to pass over.
  void SkipTo(std::size_t) {}

  std::optional<Element> ElementAt(std::size_t offset) {
    if (!Need(offset + 2)) return std::nullopt;
    const unsigned char first = bytes_[offset + 1];
    if ((first & 0x80) && !Need(offset + 2 + (first & 0x7fu))) return std::nullopt;
    return ReadElement(Bytes(offset, size_ - offset));
  }

  std::span<const unsigned char> Bytes(std::size_t offset, std::size_t size) const {
    return {bytes_.data() + offset, size};
  }

 private:
  static constexpr std::size_t kLine = 64;

  bool GiveUp() {
    gave_up_ = true;
    return false;
  }

  std::string_view body_;
  std::size_t stride_ = 0;  // a line and its end
  bool gave_up_ = false;
  std::size_t lines_ = 0;
  std::size_t size_ = 0;
  // A root's subject ends in the first ten lines; DecodeLine writes a byte past a line.
  std::array<unsigned char, 32 * kLine / 4 * 3 + 1> bytes_;
};

// The key of the subject of the certificate whose DER der decodes, reading
// only as far as the subject's end.
// Certificate ::= SEQUENCE { TBSCertificate ::= SEQUENCE { [0] version
// OPTIONAL, serial, signature algorithm, issuer, validity, subject, ... } }
template <class Text, class Der>
std::optional<std::uint64_t> SubjectKeyOf(Der& der) {
  const auto certificate = der.ElementAt(0);
  if (!certificate || certificate->tag != 0x30) return std::nullopt;
  const auto tbs = der.ElementAt(certificate->header);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  std::size_t at = certificate->header + tbs->header;
  auto element = der.ElementAt(at);
  const auto next = [&] {
    at += element->Size();
    der.SkipTo(at);
    element = der.ElementAt(at);
  };
  if (element && element->tag == 0xa0) next();
  for (const unsigned char tag : {0x02, 0x30, 0x30, 0x30}) {  // serial, algorithm, issuer, validity
    if (!element || element->tag != tag) return std::nullopt;
    next();
  }
  if (!element || element->tag != 0x30 || !der.Need(at + element->Size())) return std::nullopt;
  return NameKey<Text>(der.Bytes(at, element->Size()));
}

// The key of the subject of the certificate in a PEM block, its text keyed by
// Text (PemSubjectKey's with TextKey).
template <class Text>
std::optional<std::uint64_t> PemKey(std::string_view block) {
  const std::size_t line_end = block.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view body = block.substr(line_end + 1);
  Base64Lines lines(body);
  const auto key = SubjectKeyOf<Text>(lines);
  if (!lines.GaveUp()) return key;
  Base64Prefix der(body);
  return SubjectKeyOf<Text>(der);
}

// ---- The index ---------------------------------------------------------

// Adds the certificate of a PEM block to store, decoded in library; whether
// it decoded.
bool AddPemToStore(X509_STORE* store, OSSL_LIB_CTX* library, std::string_view pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  // Decoded into a certificate made in library, whose key is decoded there too.
  X509* made = X509_new_ex(library, nullptr);
  if (!made) return false;
  X509* read = PEM_read_bio_X509_AUX(bio.get(), &made, nullptr, nullptr);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(read ? read : made, &X509_free);
  // A certificate already in the store (bundle and directory overlap) is no error.
  return read && X509_STORE_add_cert(store, cert.get()) == 1;
}

// The PEM certificates of the store's files, by where they lie in them and a
// coarse key of their subject (the ends of its values: TextEnds), which takes
// no more than the bytes of the subject's headers and its values' ends. A
// file is read once, a piece at a time, to index it; a certificate is read
// again when a chain asks for a name with its coarse key, and decoded when its
// subject's key (NameMatchKey) is that name's. A file that has changed since
// is not read from again.
class BundleIndex {
 public:
  explicit BundleIndex(OSSL_LIB_CTX* library) : library_(library) {}

  // Indexes the certificates of the file at path, once per file however it
  // is named. What no key can be read from is decoded into store at once: it
  // is a candidate for every name anyway. Returns how many certificates the
  // file added.
  std::size_t Add(X509_STORE* store, const std::string& path) {
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr std::string_view kBegin = "-----BEGIN ";
    std::optional<FileDescriptor> fd;
    const auto identity = OpenSmallFile(path, fd);
    if (!identity) return 0;
    for (const File& file : files_) {
      if (file.identity.device == identity->device && file.identity.inode == identity->inode) {
        return 0;
      }
    }
    const auto number = static_cast<std::uint32_t>(files_.size());
    std::size_t added = 0;
    std::string text;      // the file from offset `start` on, as far as read
    text.reserve(kPiece);  // kept under the allocator's threshold for fresh pages
    off_t start = 0;
    for (;;) {
      const std::size_t before = text.size();
      const std::size_t room = std::max(text.capacity() - before, kPiece / 16);
      const std::size_t size = before + room;  // not the operation's argument (see ReadAt)
      text.resize_and_overwrite(size, [&](char* data, std::size_t) {
        std::size_t got = before;
        while (got < size) {
          const off_t at = start + static_cast<off_t>(got);
          const ssize_t n = ::pread(fd->get(), data + got, size - got, at);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        return got;
      });
      const bool last = text.size() < before + room;  // the end of the file
      std::size_t consumed = 0;
      for (const PemBlock& block : FindPemCertificates(text)) {
        const std::string_view pem =
            std::string_view(text).substr(block.begin, block.end - block.begin);
        if (const auto ends = PemKey<TextEnds>(pem)) {
          entries_.push_back({*ends, number, start + static_cast<off_t>(block.begin), pem.size(),
                              false, std::nullopt});
          ++added;
        } else if (AddPemToStore(store, library_, pem)) {
          ++added;
        }
        consumed = block.end;
      }
      if (last) break;
      // Keep what may start a block that the next piece completes.
      std::size_t keep = text.find(kBegin, consumed);
      if (keep == std::string::npos) {
        keep = std::max(consumed, text.size() - std::min(text.size(), kBegin.size()));
      }
      text.erase(0, keep);
      start += static_cast<off_t>(keep);
    }
    ERR_clear_error();
    files_.push_back({path, *identity});
    return added;
  }

  // Adds to store, once, every certificate whose subject may be name: whose
  // subject's key is name's (among those that share its coarse key), or every
  // one for a name no key is read from.
  void LoadCandidates(X509_STORE* store, const X509_NAME* name) {
    const unsigned char* der = nullptr;
    std::size_t size = 0;
    std::optional<std::uint64_t> key, ends;
    if (X509_NAME_get0_der(name, &der, &size) == 1) {
      key = NameMatchKey({der, size});
      ends = NameKey<TextEnds>({der, size});  // there exactly when key is
    }
    const std::lock_guard lock(mutex_);
    ERR_set_mark();  // a certificate that does not decode says nothing to the handshake
    for (Entry& entry : entries_) {
      if (entry.loaded) continue;
      if (key && (entry.ends != *ends || (entry.key && *entry.key != *key))) continue;
      Load(store, entry, key);
    }
    ERR_pop_to_mark();
  }

 private:
  struct File {
    std::string path;
    FileIdentity identity;
  };
  struct Entry {
    std::uint64_t ends;  // the subject's coarse key
    std::uint32_t file;
    off_t offset;
    std::size_t size;
    bool loaded;                       // read again for good: decoded, or not to be
    std::optional<std::uint64_t> key;  // the subject's key, once read again
  };

  // Reads entry's block again, from the file as it was indexed, and decodes
  // it when its subject's key is key (whatever it is when key is nullopt).
  void Load(X509_STORE* store, Entry& entry, std::optional<std::uint64_t> key) {
    const File& file = files_[entry.file];
    std::optional<FileDescriptor> fd;
    const auto identity = OpenSmallFile(file.path, fd);
    if (!identity || !(*identity == file.identity)) {
      entry.loaded = true;
      return;
    }
    const std::string pem = ReadAt(fd->get(), entry.offset, entry.size);
    entry.key = PemSubjectKey(pem);
    if (key && entry.key && *entry.key != *key) return;  // another name, the same ends
    entry.loaded = true;
    if (entry.key) AddPemToStore(store, library_, pem);
  }

  OSSL_LIB_CTX* library_;
  std::vector<File> files_;
  std::vector<Entry> entries_;
  std::mutex mutex_;
};

void FreeIndex(void*, void* index, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<BundleIndex*>(index);
}

int IndexSlot() {
  static const int slot = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeIndex);
  return slot;
}

void LoadCandidates(X509_STORE_CTX* ctx, const X509_NAME* name) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (!store || !name) return;
  if (auto* index = static_cast<BundleIndex*>(X509_STORE_get_ex_data(store, IndexSlot()))) {
    index->LoadCandidates(store, name);
  }
}

// The store's two ways of asking for certificates by subject: the issuer of a
// certificate while a chain is built, and all certificates of a name.
int GetIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  LoadCandidates(ctx, X509_get_issuer_name(cert));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

STACK_OF(X509) * LookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
  LoadCandidates(ctx, name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

std::vector<PemBlock> FindPemCertificates(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const std::size_t label = at + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label);
    if (label_end == std::string_view::npos) break;
    const std::string_view name = text.substr(label, label_end - label);
    if (name != "CERTIFICATE" && name != "X509 CERTIFICATE" && name != "TRUSTED CERTIFICATE") {
      continue;
    }
    // The END line with the same label.
    std::size_t end = label_end + kDashes.size();
    for (;;) {
      end = text.find(kEnd, end);
      if (end == std::string_view::npos) break;
      end += kEnd.size();
      if (text.substr(end, name.size()) == name && text.substr(end + name.size(), 5) == kDashes) {
        break;
      }
    }
    if (end == std::string_view::npos) break;
    std::size_t stop = end + name.size() + kDashes.size();
    const std::size_t newline = text.find('\n', stop);
    stop = newline == std::string_view::npos ? text.size() : newline + 1;
    blocks.push_back({at, stop});
    at = stop - 1;
  }
  return blocks;
}

std::optional<std::uint64_t> NameMatchKey(std::span<const unsigned char> der) {
  return NameKey<TextKey>(der);
}

std::optional<std::uint64_t> PemSubjectKey(std::string_view block) {
  return PemKey<TextKey>(block);
}

void X509StoreFree::operator()(x509_store_st* store) const { X509_STORE_free(store); }

TrustStore FindTrustStore(const TrustStoreEnv& env, const fs::path& root) {
  TrustStore found;
  if (!env.cert_file.empty()) {
    found.file = env.cert_file;
  } else {
    for (const auto bundle : kBundles) {
      const auto path = root / bundle;
      if (IsRegularFile(path)) {
        found.file = path.string();
        break;
      }
    }
  }
  if (!env.cert_dir.empty()) {
    for (auto& dir : SplitList(env.cert_dir)) {
      if (!IsDirectory(dir)) continue;
      (HasHashedNames(dir) ? found.hashed_dirs : found.dirs).push_back(std::move(dir));
    }
  } else {
    for (const auto dir : kDirs) {
      const auto path = root / dir;
      if (IsDirectory(path)) found.hashed_dirs.push_back(path.string());
    }
  }
  return found;
}

std::expected<X509StorePtr, Error> LoadTrustStore(const TrustStore& trust, OSSL_LIB_CTX* library) {
  // The index's slot is registered here, outside any handshake: a handshake
  // makes the client's library context the thread's default for a while, and
  // a slot registered there would not free the index with its store.
  const int slot = IndexSlot();
  X509StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(Error{"tls: cannot create the certificate store"});
  auto index = std::make_unique<BundleIndex>(library);
  // Directories usually hold the bundle itself and links to each certificate:
  // the index reads every file once.
  std::size_t indexed = 0;
  if (!trust.file.empty()) indexed += index->Add(store.get(), trust.file);
  for (const auto& dir : trust.dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (std::size_t files = 0; !ec && it != end && files < kMaxFilesPerDir;
         it.increment(ec), ++files) {
      indexed += index->Add(store.get(), it->path().string());
    }
  }
  std::size_t hashed = 0;
  if (!trust.hashed_dirs.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    for (const auto& dir : trust.hashed_dirs) {
      if (HasHashedNames(dir) && lookup &&
          X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1) {
        ++hashed;
      }
    }
    ERR_clear_error();
  }
  if (indexed == 0 && hashed == 0) {
    std::string tried = trust.file.empty() ? std::string("no bundle file") : trust.file;
    for (const auto& dir : trust.dirs) tried += ", " + dir;
    for (const auto& dir : trust.hashed_dirs) tried += ", " + dir;
    return std::unexpected(Error{"tls: no trusted root certificates found (looked in " + tried +
                                 "; set SSL_CERT_FILE or SSL_CERT_DIR)"});
  }
  if (indexed > 0) {
    if (slot < 0 || X509_STORE_set_ex_data(store.get(), slot, index.get()) != 1) {
      return std::unexpected(Error{"tls: cannot create the certificate store"});
    }
    index.release();  // the store frees it with itself (FreeIndex)
    X509_STORE_set_get_issuer(store.get(), GetIssuer);
    X509_STORE_set_lookup_certs(store.get(), LookupCerts);
  }
  return store;
}

}  // namespace http
