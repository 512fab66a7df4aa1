#include "http/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace http {
namespace {

std::string Shown(const Header& header) {
  std::ostringstream out;
  PrintTo(header, &out);
  return out.str();
}

// Names iterate in byte order, each with its values in the order added; a
// name can stand without values; Set, Erase and a name given again act on
// the one name only.
TEST(Header, KeepsNamesInOrderAndValuesAsAdded) {
  Header header;
  header.AddCanonical("x-b", "2");
  header.Add("Content-Type", "text/plain");
  header.AddCanonical("X-B", "1");
  header.AddName("Expires");
  header.AddName("Content-Type");  // there already: no change
  header.Add("A", "");
  EXPECT_EQ(Shown(header), "{A: [] Content-Type: [text/plain] Expires: [] X-B: [2 1]}");
  EXPECT_EQ(header.size(), 4u);
  EXPECT_TRUE(header.contains("Expires"));
  EXPECT_TRUE(header.Get("Expires").empty());
  EXPECT_EQ(header.Get("A").size(), 1u) << "an empty value is a value";
  EXPECT_EQ(HeaderValue(header, "X-B"), "2");
  EXPECT_EQ(HeaderValue(header, "x-b"), "") << "names are matched exactly";
  EXPECT_FALSE(header.contains("X"));

  header.Add("Expires", "0");  // the name gains its first value
  header.Set("X-B", "3");
  header.Erase("A");
  header.Erase("Nothing");
  EXPECT_EQ(Shown(header), "{Content-Type: [text/plain] Expires: [0] X-B: [3]}");
  EXPECT_EQ(header, (Header{{"X-B", {"3"}}, {"Expires", {"0"}}, {"Content-Type", {"text/plain"}}}));
  EXPECT_NE(header,
            (Header{{"X-B", {"3", "4"}}, {"Expires", {"0"}}, {"Content-Type", {"text/plain"}}}));
  EXPECT_NE(header, (Header{{"Expires", {"0"}}, {"Content-Type", {"text/plain"}}}));
  EXPECT_EQ((Header{{"Trailer", {}}}), (Header{{"Trailer", {}}}));
  EXPECT_NE((Header{{"Trailer", {}}}), (Header{{"Trailer", {""}}}));

  // The first two fields are kept in place, the rest on the heap; the order
  // holds across the move.
  Header few{{"B", {"2"}}, {"A", {"1"}}};
  few.Erase("A");
  few.Add("C", "3");
  EXPECT_EQ(Shown(few), "{B: [2] C: [3]}");
  few.Add("A", "0");
  few.Add("B", "4");
  EXPECT_EQ(Shown(few), "{A: [0] B: [2 4] C: [3]}");
  few.Erase("B");
  EXPECT_EQ(Shown(few), "{A: [0] C: [3]}");
}

// A parsed head: fields appended as they came, canonical names, one sort.
// The result is the header Add would have built, and reads and changes like it.
TEST(Header, AppendedFieldsSortedOnceReadLikeAddedOnes) {
  Header parsed;
  parsed.Reserve(6, 128);
  parsed.AppendCanonical("set-cookie", "b=2");
  parsed.AppendCanonical("CONTENT-TYPE", "text/plain");
  parsed.AppendCanonical("Set-Cookie", "a=1");
  parsed.AppendCanonical("x-b", "");
  parsed.AppendCanonical("bad name", "kept as sent");
  parsed.AppendCanonical("set-COOKIE", "c=3");
  parsed.SortAppended();
  EXPECT_EQ(Shown(parsed),
            "{Content-Type: [text/plain] Set-Cookie: [b=2 a=1 c=3] X-B: [] bad name: [kept as "
            "sent]}");
  EXPECT_EQ(parsed, (Header{{"Set-Cookie", {"b=2", "a=1", "c=3"}},
                            {"Content-Type", {"text/plain"}},
                            {"X-B", {""}},
                            {"bad name", {"kept as sent"}}}));
  parsed.Add("Set-Cookie", "d=4");
  parsed.Erase("Content-Type");
  EXPECT_EQ(Shown(parsed), "{Set-Cookie: [b=2 a=1 c=3 d=4] X-B: [] bad name: [kept as sent]}");
  EXPECT_TRUE(parsed.Get("Content-Type").empty()) << "erased, though its name was seen";
}

// Names are found by a quick filter first: names it cannot tell apart
// (these two share a filter slot) are still told apart by the search.
TEST(Header, NamesSharingTheLookupFilterStayDistinct) {
  Header header;
  header.Add("Lambda-Runtime-Aws-Request-Id", "id");
  EXPECT_TRUE(header.Get("Lambda-Runtime-Deadline-Ms").empty());
  EXPECT_FALSE(header.contains("Lambda-Runtime-Deadline-Ms"));
  header.Erase("Lambda-Runtime-Deadline-Ms");
  EXPECT_EQ(HeaderValue(header, "Lambda-Runtime-Aws-Request-Id"), "id");
  header.Add("Lambda-Runtime-Deadline-Ms", "1");
  EXPECT_EQ(HeaderValue(header, "Lambda-Runtime-Deadline-Ms"), "1");
}

TEST(CanonicalHeaderKey, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-request-id", "X-Request-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"-leading", "-Leading"},
      {"1st-thing", "1st-Thing"},  // a digit is not a letter: the next stays lower
      {"x_under_score", "X_under_score"},
      {"foo!#$%&'*+.^`|~bar", "Foo!#$%&'*+.^`|~bar"},
      {"", ""},
      // A byte outside the token set keeps the name as received.
      {"content type", "content type"},
      {"bad\x01name", "bad\x01name"},
      {"na\xc3\xafve-header", "na\xc3\xafve-header"},
      {"with:colon", "with:colon"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

// Names are cased several bytes at a time; the result must be the byte rule
// for every length and for the bytes at the edges of the letter, digit and
// hyphen ranges, whether the name is copied (CanonicalHeaderKey) or cased
// where it lies in a parsed head (AdoptBytes).
TEST(CanonicalHeaderKey, AgreesWithTheByteRuleForAnyNameAndLength) {
  const auto by_byte_rule = [](std::string_view name) {
    if (!std::ranges::all_of(name, ascii::IsTokenChar)) return std::string(name);
    std::string out;
    bool upper = true;
    for (const char c : name) {
      out += upper ? ascii::ToUpper(c) : ascii::ToLower(c);
      upper = c == '-';
    }
    return out;
  };
  // Names of letters at both ends of each case, digits and hyphens, some
  // with one byte replaced by any other: the fast path must fall back on
  // every byte outside those ranges (` @ [ { / : DEL and high bytes sit at
  // their edges) and still take what it can.
  const std::string_view plain = "aAzZmM09-";
  std::uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 16; };
  for (int round = 0; round < 20000; ++round) {
    std::string name(next() % 80, 'a');
    for (char& c : name) c = plain[next() % plain.size()];
    if (!name.empty() && next() % 2 == 0) name[next() % name.size()] = static_cast<char>(next());
    const std::string want = by_byte_rule(name);
    ASSERT_EQ(CanonicalHeaderKey(name), want) << name;
    const std::string head = name + ": v";
    Header parsed;
    parsed.AdoptBytes(head, 1);
    parsed.AppendCanonical(std::string_view(head).substr(0, name.size()),
                           std::string_view(head).substr(name.size() + 2));
    parsed.SortAppended();
    ASSERT_EQ(Shown(parsed), "{" + want + ": [v]}") << name;
  }
}

TEST(IsHeaderName, AcceptsOnlyTokens) {
  EXPECT_TRUE(IsHeaderName("Content-Type"));
  EXPECT_TRUE(IsHeaderName("x~y"));
  EXPECT_FALSE(IsHeaderName(""));
  EXPECT_FALSE(IsHeaderName("a b"));
  EXPECT_FALSE(IsHeaderName("a:b"));
  EXPECT_FALSE(IsHeaderName("X\r\nInjected"));
}

TEST(HeaderValue, FirstValueOrEmpty) {
  const Header header = {{"Set-Cookie", {"a=1", "b=2"}}, {"Empty", {}}};
  EXPECT_EQ(HeaderValue(header, "Set-Cookie"), "a=1");
  EXPECT_EQ(HeaderValue(header, "Empty"), "");
  EXPECT_EQ(HeaderValue(header, "Missing"), "");
  EXPECT_EQ(HeaderValue(header, "set-cookie"), "");  // names are looked up as given
}

TEST(HeaderValuesContainToken, Cases) {
  struct Case {
    std::vector<std::string> values;
    std::string token;
    bool want;
  };
  const Case cases[] = {
      {{"close"}, "close", true},
      {{"Close"}, "close", true},
      {{"keep-alive, CLOSE"}, "close", true},
      {{" \tclose\t "}, "close", true},
      {{"upgrade", "close"}, "close", true},
      {{"a,,close,"}, "close", true},
      {{"closed"}, "close", false},
      {{"enclose"}, "close", false},
      {{"clo se"}, "close", false},
      {{}, "close", false},
      {{""}, "close", false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& v : c.values) shown += "[" + v + "]";
    EXPECT_EQ(HeaderValuesContainToken(c.values, c.token), c.want) << shown << " " << c.token;
  }
}

}  // namespace
}  // namespace http
