#include "header_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {
namespace {

// The header as PrintTo shows it.
std::string Shown(const Header& header) { return ::testing::PrintToString(header); }

// Fields appended as they came, canonical names, one sort: the result is the
// header Add would have built, and reads and changes like it.
TEST(HeaderBuilder, AppendedFieldsSortedOnceReadLikeAddedOnes) {
  Header parsed;
  HeaderBuilder fields(parsed, 6, 128);
  fields.Append("set-cookie", "b=2");
  fields.Append("CONTENT-TYPE", "text/plain");
  fields.Append("Set-Cookie", "a=1");
  fields.Append("x-b", "");
  fields.Append("bad name", "kept as sent");
  fields.Append("set-COOKIE", "c=3");
  std::move(fields).Finish();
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

// Views into the adopted head are used where their copy lies, the names cased
// there; the head itself is left as it was. A value made elsewhere (a folded
// one) and a name from elsewhere are copied. Many fields take the sort for
// large heads, which keeps the values of a name in the order they came.
TEST(HeaderBuilder, FieldsInTheHeadUsedInPlaceOthersCopied) {
  for (const int extra : {0, 40}) {
    std::string head = "content-type: text/plain\nX-ONE: 1\nx-one: 2\n";
    for (int i = 0; i < extra; ++i) head += "z" + std::to_string(extra - i) + ": v\n";
    const std::string before = head;
    const std::string_view in(head);
    const std::string folded = "a b";
    Header header;
    HeaderBuilder fields(header, in, 2);
    for (std::size_t line = 0; line < in.size();) {
      const std::size_t colon = in.find(':', line);
      const std::size_t end = in.find('\n', line);
      fields.Append(in.substr(line, colon - line), in.substr(colon + 2, end - colon - 2));
      if (line == 0) fields.Append("x-elsewhere", folded);
      line = end + 1;
    }
    EXPECT_EQ(&std::move(fields).Finish(), &header);
    EXPECT_EQ(head, before);
    EXPECT_EQ(HeaderValue(header, "Content-Type"), "text/plain");
    EXPECT_EQ(header.Get("X-One").ToVector(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(HeaderValue(header, "X-Elsewhere"), "a b");
    EXPECT_EQ(header.size(), 3u + static_cast<std::size_t>(extra));
    if (extra > 0) {
      EXPECT_EQ(HeaderValue(header, "Z1"), "v");
      EXPECT_EQ((*header.begin()).name, "Content-Type");
    }
  }
}

// Names are cased several bytes at a time; the result must be the byte rule
// for every length and for the bytes at the edges of the letter, digit and
// hyphen ranges, whether the name is copied (CanonicalHeaderKey) or cased
// where it lies in a received head.
TEST(HeaderBuilder, CasingAgreesWithTheByteRuleForAnyNameAndLength) {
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
    HeaderBuilder fields(parsed, head, 1);
    fields.Append(std::string_view(head).substr(0, name.size()),
                  std::string_view(head).substr(name.size() + 2));
    ASSERT_EQ(Shown(std::move(fields).Finish()), "{" + want + ": [v]}") << name;
  }
}

// Views of nothing at all (no bytes, not even an address) are empty values,
// whether the head is adopted or not.
TEST(HeaderBuilder, ViewsOfNothingAreEmptyValues) {
  Header apart;
  HeaderBuilder fields(apart, 1, 0);
  fields.Append("x-none", std::string_view());
  std::move(fields).Finish();
  EXPECT_EQ(Shown(apart), "{X-None: []}");
  Header adopted;
  HeaderBuilder in_head(adopted, std::string_view(), 1);
  in_head.Append("x-none", std::string_view());
  std::move(in_head).Finish();
  EXPECT_EQ(Shown(adopted), "{X-None: []}");
}

// A builder dropped before Finish (the head was malformed) leaves its header
// empty, not half built and out of order.
TEST(HeaderBuilder, DroppedUnfinishedLeavesTheHeaderEmpty) {
  Header header;
  {
    HeaderBuilder fields(header, 2, 16);
    fields.Append("b", "2");
    fields.Append("a", "1");
  }
  EXPECT_TRUE(header.empty());
  EXPECT_EQ(header.begin(), header.end());
  header.Add("C", "3");
  EXPECT_EQ(Shown(header), "{C: [3]}");
}

#ifndef NDEBUG
// A finished builder is used up: appending to it, or finishing it again, is
// a fault a debug build stops at; so is building on a header already filled.
TEST(HeaderBuilderDeathTest, UsedUpOnceFinishedAndMadeOnAnEmptyHeader) {
  EXPECT_DEATH(
      {
        Header header;
        HeaderBuilder fields(header, 1, 8);
        std::move(fields).Finish();
        fields.Append("b", "2");
      },
      "debug check failed: !finished_");
  EXPECT_DEATH(
      {
        Header header;
        HeaderBuilder fields(header, 1, 8);
        std::move(fields).Finish();
        std::move(fields).Finish();
      },
      "debug check failed: !finished_");
  EXPECT_DEATH(
      {
        Header header;
        header.Add("A", "1");
        HeaderBuilder fields(header, "b: 2", 1);
      },
      "debug check failed: out.empty");
}
#endif

}  // namespace
}  // namespace http
