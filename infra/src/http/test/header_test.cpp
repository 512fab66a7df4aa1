#include "http/header.h"

#include <gtest/gtest.h>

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
  header.Add("X-B", "2");
  header.Add("Content-Type", "text/plain");
  header.Add("X-B", "1");
  header.AddName("Expires");
  header.AddName("Content-Type");  // there already: no change
  header.Add("A", "");
  header.Add("Z", std::string_view());  // a view of nothing at all: no bytes to copy
  EXPECT_EQ(Shown(header), "{A: [] Content-Type: [text/plain] Expires: [] X-B: [2 1] Z: []}");
  EXPECT_EQ(header.size(), 5u);
  EXPECT_TRUE(header.contains("Expires"));
  EXPECT_TRUE(header.Get("Expires").empty());
  EXPECT_EQ(header.Get("A").size(), 1u) << "an empty value is a value";
  EXPECT_EQ(HeaderValue(header, "X-B"), "2");
  EXPECT_EQ(HeaderValue(header, "x-b"), "") << "names are matched exactly";
  EXPECT_FALSE(header.contains("X"));

  header.Add("Expires", "0");  // the name gains its first value
  header.Set("X-B", "3");
  header.Erase("A");
  header.Erase("Z");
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
  header.Erase("Lambda-Runtime-Aws-Request-Id");
  EXPECT_FALSE(header.contains("Lambda-Runtime-Aws-Request-Id"));
  EXPECT_EQ(HeaderValue(header, "Lambda-Runtime-Deadline-Ms"), "1")
      << "erasing one name keeps the filter's bit that another needs";
}

// A header moved from is empty and can be filled again; the one moved to
// holds every field, whether its list was in place or on the heap.
TEST(Header, MovedFromIsEmptyAndReusable) {
  for (const int fields : {2, 9}) {
    Header from;
    for (int i = 0; i < fields; ++i) from.Add("F" + std::to_string(i), std::to_string(i));
    const Header copy = from;
    Header to = std::move(from);
    EXPECT_EQ(to, copy);
    EXPECT_TRUE(from.empty()) << fields;  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(from.begin(), from.end()) << fields;
    from.Add("X", "1");
    EXPECT_EQ(Shown(from), "{X: [1]}") << fields;
    Header assigned{{"Old", {"o"}}};
    assigned = std::move(to);
    EXPECT_EQ(assigned, copy);
    EXPECT_TRUE(to.empty()) << fields;  // NOLINT(bugprone-use-after-move)
  }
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
