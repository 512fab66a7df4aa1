/*
 * Checks textform::Quote against a table of inputs and expected outputs, then checks QuoteList on
 * lists of zero, one and several items. The expected outputs show how Quote works. It wraps text
 * in double quotes and escapes quote and backslash. It uses the C named escapes and writes other
 * ASCII controls as lowercase \x pairs. Printable UTF-8 passes through as raw bytes.
 */
#include "textform/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// name becomes the test's suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P, so it must
// be unique and a valid identifier.
struct QuoteCase {
  const char* name;
  std::string input;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, WritesExpectedForm) {
  EXPECT_EQ(textform::Quote(GetParam().input), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(QuoteCase{"Empty", "", R"("")"}, QuoteCase{"PlainAscii", "http", R"("http")"},
                    QuoteCase{"BlankAndPunctuation", "a b~!", R"("a b~!")"},
                    QuoteCase{"QuoteAndBackslash", R"(say "a\b")", R"("say \"a\\b\"")"},
                    QuoteCase{"NamedEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"OtherControlsAsLowerHex", std::string("\x00\x1b\x7f", 3),
                              R"("\x00\x1b\x7f")"},
                    QuoteCase{"TwoByteLetter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
                    QuoteCase{"ThreeByteSymbol", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
                    QuoteCase{"FourByteEmoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                    QuoteCase{"LineSeparator", "a\xe2\x80\xa8z", R"("a\u2028z")"},
                    QuoteCase{"ParagraphSeparator", "\xe2\x80\xa9", R"("\u2029")"},
                    QuoteCase{"C1Control", "\xc2\x85", R"("\u0085")"},
                    QuoteCase{"SoftHyphen", "\xc2\xad", R"("\u00ad")"},
                    QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
                    QuoteCase{"BidiOverride", "\xe2\x80\xae", R"("\u202e")"},
                    QuoteCase{"ZeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
                    QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
                    QuoteCase{"Noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
                    QuoteCase{"PrivateUseAbovePlaneZero", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
                    QuoteCase{"TagCharacter", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
                    QuoteCase{"LoneContinuation", "a\x80z", R"("a\x80z")"},
                    QuoteCase{"TruncatedSequence", "\xe2\x82", R"("\xe2\x82")"},
                    QuoteCase{"TruncatedBeforeAscii", "\xe2\x82z", R"("\xe2\x82z")"},
                    QuoteCase{"OverlongSlash", "\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteCase{"OverlongThreeByte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
                    QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"AboveUnicodeRange", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"InvalidLeadByte", "\xff\xfe", R"("\xff\xfe")"},
                    QuoteCase{"ValidAfterInvalid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

// Each item is quoted like Quote does and items are separated by single blanks. An empty string
// item still shows as "".
TEST(QuoteListTest, QuotesEachItemBetweenBrackets) {
  EXPECT_EQ(textform::QuoteList({}), "[]");
  const std::vector<std::string> one = {"gzip"};
  EXPECT_EQ(textform::QuoteList(one), R"(["gzip"])");
  const std::vector<std::string> several = {"a", "", "b\"c"};
  EXPECT_EQ(textform::QuoteList(several), R"(["a" "" "b\"c"])");
}

}  // namespace
