/*
 * Checks the text that Writer produces from chained calls. The tests cover blanks between record
 * items, sorted maps, reference formatting and nesting.
 */
#include "textform/writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

TEST(WriterTest, RecordSeparatesItemsWithSingleBlanks) {
  textform::Writer out;
  const std::vector<std::string> none;
  const std::vector<std::string> two{"a=1", "b 2"};
  // In the expected text, no blank follows "&{" or "{", an empty list is "[]", and the nested
  // empty record is "{}".
  out.BeginReferredRecord()
      .Text("200 OK")
      .Int(-1)
      .Bool(true)
      .List(none)
      .List(two)
      .BeginRecord()
      .EndRecord()
      .Reference(nullptr)
      .EndRecord();
  EXPECT_EQ(out.text(), "&{200 OK -1 true [] [a=1 b 2] {} <nil>}");
}

TEST(WriterTest, MapsAreSortedBytewiseAndEmptyMapsStayBare) {
  std::map<std::string, std::vector<std::string>> map{
      {"X-Request-Id", {"7"}}, {"Date", {"today"}}, {"Content-Type", {"a", "b"}}, {"Trailer", {}}};
  std::map<std::string, std::vector<std::string>> empty;
  textform::Writer out;
  // std::map orders string keys bytewise, which ListMap writes as key:list inside "map[...]". So
  // "Content-Type" comes before "Date", and "Trailer" with no values shows as "Trailer:[]". An
  // empty map is "map[]".
  out.BeginRecord().ListMap(map).ListMap(empty).EndRecord();
  EXPECT_EQ(out.text(), "{map[Content-Type:[a b] Date:[today] Trailer:[] X-Request-Id:[7]] map[]}");
}

TEST(WriterTest, ReferencesAreLowerCaseHexWithoutLeadingZeros) {
  int object = 0;
  textform::Writer out;
  out.Reference(&object);
  char expected[32];
  // printf's %lx also writes lowercase hex with no padding, so it matches the base-16 to_chars
  // output.
  std::snprintf(expected, sizeof expected, "0x%lx", reinterpret_cast<unsigned long>(&object));
  EXPECT_EQ(out.text(), expected);
}

TEST(WriterTest, NestedRecordHoldingAReference) {
  int object = 0;
  textform::Writer inner;
  inner.Reference(&object);
  textform::Writer out;
  out.BeginRecord().Int(1).BeginRecord().Reference(&object).EndRecord().Int(2).EndRecord();
  // The reference is written by a separate, fresh writer, so its text carries no leading blank.
  // That lets it be spliced between "{" and "}" to check that the first item of the nested record
  // also gets none.
  EXPECT_EQ(out.text(), "{1 {" + inner.text() + "} 2}");
}

}  // namespace
