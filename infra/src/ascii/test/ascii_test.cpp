/*
 * Checks the ASCII helpers of ascii.h against definitions written out here: each byte classifier
 * and case mapping over all 256 byte values, then IsDigits, Lower, EqualFold, TrimBlanks,
 * ForEachListItem and ListHasToken on short cases. These cases include empty text, bytes outside
 * ASCII and neighbours of the letter ranges.
 */
#include "ascii/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Every byte against each class, so a range off by one shows at its edge.
TEST(AsciiClasses, EveryByte) {
  // These marks, with letters and digits, are the bytes IsTokenChar must accept; any other byte
  // must be refused.
  const std::string_view token_marks = "!#$%&'*+-.^_`|~";
  for (int i = 0; i < 256; ++i) {
    // Where char is signed, bytes from 128 up arrive as negative chars, so each helper is checked
    // on that form too.
    const char c = static_cast<char>(i);
    const bool digit = i >= '0' && i <= '9';
    const bool upper = i >= 'A' && i <= 'Z';
    const bool lower = i >= 'a' && i <= 'z';
    EXPECT_EQ(ascii::IsDigit(c), digit) << i;
    EXPECT_EQ(ascii::IsUpper(c), upper) << i;
    EXPECT_EQ(ascii::IsLower(c), lower) << i;
    EXPECT_EQ(ascii::IsAlpha(c), upper || lower) << i;
    EXPECT_EQ(ascii::IsAlnum(c), digit || upper || lower) << i;
    EXPECT_EQ(ascii::IsBlank(c), i == ' ' || i == '\t') << i;
    EXPECT_EQ(ascii::IsTokenChar(c),
              digit || upper || lower || token_marks.find(c) != std::string_view::npos)
        << i;
    // Only an upper-case letter moves, by 32: 'A' (65) becomes 'a' (97). Every other byte,
    // including those above 127, comes back unchanged.
    EXPECT_EQ(ascii::ToLower(c), upper ? static_cast<char>(i + 32) : c) << i;
    EXPECT_EQ(ascii::ToUpper(c), lower ? static_cast<char>(i - 32) : c) << i;
    // Stays -1 for a byte that is no hex digit: 'g' gives -1, while 'F' gives 15.
    int hex = -1;
    if (digit) hex = i - '0';
    if (i >= 'a' && i <= 'f') hex = i - 'a' + 10;
    if (i >= 'A' && i <= 'F') hex = i - 'A' + 10;
    EXPECT_EQ(ascii::HexValue(c), hex) << i;
  }
}

TEST(AsciiIsDigits, NonEmptyRunsOfDigitsOnly) {
  EXPECT_TRUE(ascii::IsDigits("0"));
  EXPECT_TRUE(ascii::IsDigits("0123456789"));
  EXPECT_FALSE(ascii::IsDigits(""));
  EXPECT_FALSE(ascii::IsDigits("12a"));
  EXPECT_FALSE(ascii::IsDigits("-1"));
  EXPECT_FALSE(ascii::IsDigits(" 1"));
  EXPECT_FALSE(ascii::IsDigits("\xd9\xa1"));  // ARABIC-INDIC DIGIT ONE is no ASCII digit
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  // '@', '[', '`' and '{' sit just outside the letter ranges and must come back unchanged.
  EXPECT_EQ(ascii::Lower("Content-TYPE 1@[`{"), "content-type 1@[`{");
  EXPECT_EQ(ascii::Lower("\xc3\x8f"), "\xc3\x8f");
  EXPECT_EQ(ascii::Lower(""), "");
}

TEST(AsciiEqualFold, OnlyAsciiLettersFold) {
  EXPECT_TRUE(ascii::EqualFold("GZip", "gzip"));
  EXPECT_TRUE(ascii::EqualFold("", ""));
  EXPECT_FALSE(ascii::EqualFold("gzip ", "gzip"));
  EXPECT_FALSE(ascii::EqualFold("[", "{"));  // 0x5b and 0x7b differ by the case bit only
  EXPECT_FALSE(ascii::EqualFold("@", "`"));
  EXPECT_FALSE(ascii::EqualFold("\xc3\xaf", "\xc3\x8f"));
}

TEST(AsciiTrimBlanks, BlanksAndTabsOnly) {
  EXPECT_EQ(ascii::TrimBlanks(" \t a b \t "), "a b");
  // Carriage return and line feed are not blanks, so they stay at either end.
  EXPECT_EQ(ascii::TrimBlanks("\r\na\r"), "\r\na\r");
  EXPECT_EQ(ascii::TrimBlanks("   "), "");
  EXPECT_EQ(ascii::TrimBlanks(""), "");
}

TEST(AsciiForEachListItem, ItemsTrimmedEmptyOnesKept) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  };
  // A list with n commas gives n+1 items, so the empty list still gives one empty item.
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {" a , b\t,c ", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {"a b, c", {"a b", "c"}},
      {"\"x,y\"", {"\"x", "y\""}},  // quotes do not protect a comma
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    ascii::ForEachListItem(c.list, [&](std::string_view item) { got.emplace_back(item); });
    EXPECT_EQ(got, c.want) << "[" << c.list << "]";
  }
}

TEST(AsciiListHasToken, WholeItemsCaseIgnored) {
  struct Case {
    std::string_view list;
    std::string_view token;
    bool want;
  };
  // Only a whole trimmed item counts, so "closed" and "enclose" do not match, and empty items
  // between commas are passed over.
  const Case cases[] = {
      {"close", "close", true},       {"keep-alive, CLOSE", "close", true},
      {" \tclose\t ", "close", true}, {"a,,close,", "close", true},
      {"closed", "close", false},     {"enclose", "close", false},
      {"clo se", "close", false},     {"", "close", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::ListHasToken(c.list, c.token), c.want) << "[" << c.list << "] " << c.token;
  }
}

}  // namespace
