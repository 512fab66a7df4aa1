#include "ascii/scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A byte the rule lets pass, to fill the lanes around the one looked at.
template <class Rule>
unsigned char PassingByte() {
  for (int c = 0; c < 256; ++c) {
    if (!Rule::Byte(static_cast<unsigned char>(c))) return static_cast<unsigned char>(c);
  }
  return 0;
}

// The vector form of a rule marks a lane exactly where the byte form stops
// that byte: every byte, in every one of the sixteen lanes, among bytes that
// pass. The table the byte loops use is the byte form.
template <class Rule>
void BlockAgreesWithByteRule(const char* name) {
  const unsigned char filler = PassingByte<Rule>();
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    ASSERT_EQ(ascii::kStops<Rule>[byte], Rule::Byte(byte)) << name << " byte " << c;
    for (int lane = 0; lane < 16; ++lane) {
      ascii::Bytes16 block;
      std::memset(&block, filler, sizeof block);
      block[lane] = byte;
      const auto marked = Rule::Block(block);
      for (int other = 0; other < 16; ++other) {
        const bool want = other == lane && Rule::Byte(byte);
        ASSERT_EQ(marked[other] != 0, want) << name << " byte " << c << " in lane " << lane;
        ASSERT_TRUE(marked[other] == 0 || marked[other] == -1) << name;
      }
    }
  }
}

TEST(Scan, EveryRuleAgreesWithItsByteFormForEveryByteInEveryLane) {
  BlockAgreesWithByteRule<ascii::JsonStringStops>("JsonStringStops");
  BlockAgreesWithByteRule<ascii::FieldValueStops>("FieldValueStops");
  BlockAgreesWithByteRule<ascii::PathStops>("PathStops");
}

// The run ends at the first byte the rule stops at, wherever it lies: in a
// whole block, in the overlapping last block, or in the bytes after.
template <class Rule>
void RunEndsAtFirstStop(unsigned char stop, const char* name) {
  const char filler = static_cast<char>(PassingByte<Rule>());
  for (std::size_t size = 0; size <= 50; ++size) {
    const std::string plain(size, filler);
    ASSERT_EQ(ascii::PassingRun<Rule>(plain), size) << name << " size " << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = plain;
      text[at] = static_cast<char>(stop);
      if (at + 1 < size) text[size - 1] = static_cast<char>(stop);  // a later one changes nothing
      ASSERT_EQ(ascii::PassingRun<Rule>(text), at) << name << " size " << size << " at " << at;
    }
  }
}

TEST(Scan, PassingRunEndsAtTheFirstStoppingByte) {
  RunEndsAtFirstStop<ascii::JsonStringStops>('"', "JsonStringStops");
  RunEndsAtFirstStop<ascii::JsonStringStops>(0xc3, "JsonStringStops");
  RunEndsAtFirstStop<ascii::FieldValueStops>('\n', "FieldValueStops");
  RunEndsAtFirstStop<ascii::FieldValueStops>(0x7f, "FieldValueStops");
  RunEndsAtFirstStop<ascii::PathStops>('?', "PathStops");
  RunEndsAtFirstStop<ascii::PathStops>(' ', "PathStops");
}

}  // namespace
