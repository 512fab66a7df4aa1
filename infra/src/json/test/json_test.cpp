/*
 * Tests the JSON library in three ways. A field decoder is driven by tables of payloads that fix
 * which value a field ends with and the exact error text of each failure. Parse and Write are
 * checked to reproduce documents. AppendString is checked byte by byte for escaping and for
 * reading back. Failures are compared as "kind: message" strings built by Describe, so any change
 * to an error's wording must be matched here. Limits such as the nesting cap and the result on
 * truncated input are pinned as well.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One text field is enough to exercise key matching, null handling and type errors.
struct Event {
  std::string name;
};

struct DecodeCase {
  std::string payload;
  bool ok;
  std::string name;   // the field after a successful decode
  std::string error;  // "kind: message" of a failure
};

// Joins kind and message so a failure compares as a single string in the tables.
std::string Describe(const json::Error& e) { return e.kind + ": " + e.message; }

// initial seeds the field so a test can see whether decoding left it untouched. The field table
// points into the local event, which lives until the call returns.
std::expected<Event, json::Error> DecodeEvent(std::string_view payload, std::string initial = "") {
  Event event{std::move(initial)};
  const json::TextField fields[] = {{"name", &event.name}};
  // MyEvent is the type name that appears in UnmarshalTypeError messages, as in kBadNumber.
  auto result = json::DecodeTextFields(payload, fields, "MyEvent");
  if (!result) return std::unexpected(result.error());
  return event;
}

TEST(DecodeTextFields, Payloads) {
  const std::string kBadNumber =
      "UnmarshalTypeError: cannot unmarshal number into field MyEvent.name of type string";
  // The rows fix the key rules. An exact key and a case-folded key both assign, and a later match
  // overwrites an earlier one. A null value assigns nothing, escaped keys are unescaped before
  // matching, and nested objects are never searched for the field.
  const std::vector<DecodeCase> cases = {
      {R"({"name":"x"})", true, "x", ""},
      {"{}", true, "", ""},
      {"null", true, "", ""},
      {R"({"NAME":"y","other":[1,2]})", true, "y", ""},
      {" \t\r\n{ \"name\" : \"x\" } \n", true, "x", ""},
      {R"({"Name":"a","name":"b"})", true, "b", ""},
      {R"({"name":"b","Name":"a"})", true, "a", ""},
      {R"({"name":"a","name":null})", true, "a", ""},
      {R"({"name":null})", true, "", ""},
      {R"({"nAmE":"z"})", true, "z", ""},
      {R"({"names":"z","nam":"q"})", true, "", ""},
      {R"({"n\u0061me":"esc"})", true, "esc", ""},
      {R"({"N\u0041ME":"esc"})", true, "esc", ""},
      {R"({"other":{"name":5},"x":[{"name":[]}]})", true, "", ""},
      {R"({"other":5,"deep":{"a":{"b":[true,false,null,-1.5e+3]}}})", true, "", ""},
      // The Kelvin sign is not an ASCII k, nor is a long s an s.
      {"{\"\xE2\x84\xAA"
       "ey\":\"no\"}",
       true, "", ""},
      {"", false, "", "SyntaxError: unexpected end of JSON input"},
      {"   ", false, "", "SyntaxError: unexpected end of JSON input"},
      {"[1]", false, "", "UnmarshalTypeError: cannot unmarshal array into value of type MyEvent"},
      {"\"x\"", false, "",
       "UnmarshalTypeError: cannot unmarshal string into value of type MyEvent"},
      {"1", false, "", "UnmarshalTypeError: cannot unmarshal number into value of type MyEvent"},
      {"true", false, "", "UnmarshalTypeError: cannot unmarshal bool into value of type MyEvent"},
      {R"({"name":5})", false, "", kBadNumber},
      {R"({"name":true})", false, "",
       "UnmarshalTypeError: cannot unmarshal bool into field MyEvent.name of type string"},
      {R"({"name":{}})", false, "",
       "UnmarshalTypeError: cannot unmarshal object into field MyEvent.name of type string"},
      // The first type failure is reported, after the whole object was read.
      {R"({"name":5,"NAME":[1]})", false, "", kBadNumber},
      {R"({"name":5,"other":"x","name":"late"})", false, "", kBadNumber},
      // Syntax is checked before any type failure.
      {R"({"name":5,})", false, "",
       "SyntaxError: invalid character '}' looking for beginning of object key string"},
      {R"({"name":5} x)", false, "", "SyntaxError: invalid character 'x' after top-level value"},
      {R"({"name":"x"}{})", false, "", "SyntaxError: invalid character '{' after top-level value"},
      {R"({"name":"x")", false, "", "SyntaxError: unexpected end of JSON input"},
      {R"({"name" "x"})", false, "", "SyntaxError: invalid character '\"' after object key"},
      {R"({"name":"x" "y":1})", false, "",
       "SyntaxError: invalid character '\"' after object key:value pair"},
      {R"({name:"x"})", false, "",
       "SyntaxError: invalid character 'n' looking for beginning of object key string"},
      {R"({'name':"x"})", false, "",
       "SyntaxError: invalid character '\\'' looking for beginning of object key string"},
      {"nul", false, "", "SyntaxError: unexpected end of JSON input"},
      {"nulL", false, "", "SyntaxError: invalid character 'L' in literal null (expecting 'l')"},
      {R"({"a":[1 2]})", false, "", "SyntaxError: invalid character '2' after array element"},
      {R"({"a":01})", false, "", "SyntaxError: invalid character '1' after object key:value pair"},
      {R"({"a":-})", false, "", "SyntaxError: invalid character '}' in numeric literal"},
      {R"({"a":1.})", false, "",
       "SyntaxError: invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", false, "",
       "SyntaxError: invalid character '}' in exponent of numeric literal"},
      {R"({"a":+1})", false, "",
       "SyntaxError: invalid character '+' looking for beginning of value"},
      {R"({"a":NaN})", false, "",
       "SyntaxError: invalid character 'N' looking for beginning of value"},
      {"{\"name\":\"a\nb\"}", false, "", "SyntaxError: invalid character '\\n' in string literal"},
      {"{\"name\":\"a\x01\"}", false, "",
       "SyntaxError: invalid character '\\x01' in string literal"},
      {R"({"name":"\x"})", false, "", "SyntaxError: invalid character 'x' in string escape code"},
      {R"({"name":"\u12G4"})", false, "",
       "SyntaxError: invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"name":"\ud800\u12"})", false, "",
       "SyntaxError: invalid character '\"' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", false, "",
       "SyntaxError: invalid character '\\xef' looking for beginning of value"},
      {"{\"a\":[1,\xFF]}", false, "",
       "SyntaxError: invalid character '\\xff' looking for beginning of value"},
  };
  // ASSERT ends a row on a wrong ok flag and prints the error, so an unexpected failure is
  // readable. The name is checked only on success and the error only on failure.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.payload);
    auto event = DecodeEvent(c.payload);
    ASSERT_EQ(event.has_value(), c.ok) << (event ? "" : Describe(event.error()));
    if (c.ok) {
      EXPECT_EQ(event->name, c.name);
    } else {
      EXPECT_EQ(Describe(event.error()), c.error);
    }
  }
}

// Null, whether at top level or as the field's value, assigns nothing, so the seeded value
// survives. Text trailing a valid object makes the decode fail, and the field is then left as it
// was.
TEST(DecodeTextFields, NullKeepsTheFieldAndSyntaxFailureSetsNothing) {
  EXPECT_EQ(DecodeEvent(R"({"name":null})", "kept")->name, "kept");
  EXPECT_EQ(DecodeEvent("null", "kept")->name, "kept");

  Event event{"kept"};
  const json::TextField fields[] = {{"name", &event.name}};
  EXPECT_FALSE(json::DecodeTextFields(R"({"name":"new"} trailing)", fields, "MyEvent"));
  EXPECT_EQ(event.name, "kept");
}

// With two fields differing only in case, each exact key goes to its own field, and payload order
// decides the folded key.
TEST(DecodeTextFields, ExactMatchBeatsCaseInsensitiveMatch) {
  std::string lower, upper;
  const json::TextField fields[] = {{"name", &lower}, {"NAME", &upper}};
  ASSERT_TRUE(json::DecodeTextFields(R"({"NAME":"u","name":"l","Name":"x"})", fields, "R"));
  EXPECT_EQ(lower, "x");  // "Name" matches nothing exactly; the first folded match is "name"
  EXPECT_EQ(upper, "u");
}

// Each literal is read twice, as a decoded field and by Parse, so both string readers must agree.
// A lone or mismatched surrogate escape yields U+FFFD (EF BF BD), and a valid pair that follows
// still decodes.
TEST(DecodeStrings, EscapesAndInvalidUtf8) {
  struct Case {
    std::string literal;  // the JSON string, quotes included
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\"\x80\"", "\xEF\xBF\xBD"},
      {"\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    // Wrapping the literal in an object routes it through DecodeTextFields rather than Parse.
    auto event = DecodeEvent("{\"name\":" + c.literal + "}");
    ASSERT_TRUE(event) << Describe(event.error());
    EXPECT_EQ(event->name, c.decoded);
    auto value = json::Parse(c.literal);
    ASSERT_TRUE(value);
    ASSERT_NE(value->AsString(), nullptr);
    EXPECT_EQ(*value->AsString(), c.decoded);
  }
}

// Each case appends after a prefix, which checks that AppendString adds to out instead of
// replacing it.
TEST(AppendString, Escaping) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"/'\x7f", "\"/'\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"&{200 OK 200 HTTP/1.1 1 1 map[] {} 0 [] false false map[] <nil> <nil>}",
       R"("\u0026{200 OK 200 HTTP/1.1 1 1 map[] {} 0 [] false false map[] \u003cnil\u003e \u003cnil\u003e}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "prefix:";
    json::AppendString(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.encoded);
  }
}

// Plain text is looked at several bytes at a time: a byte that needs escaping
// must be seen wherever it stands in a long run.
TEST(AppendString, EveryByteIsSeenWhereverItStands) {
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  // For each byte, its escaped form alone must appear unchanged at every position of the 24-letter
  // run. at goes from 0 to 24, so both ends are covered.
  for (int b = 0; b < 256; ++b) {
    std::string alone;
    json::AppendString(alone, std::string(1, static_cast<char>(b)));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, 1, static_cast<char>(b));
      std::string out;
      json::AppendString(out, text);
      ASSERT_EQ(out, "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"")
          << "byte " << b << " at " << at;
    }
  }
}

TEST(AppendString, RoundTripsThroughTheReader) {
  std::string all_bytes;
  // Holds all 256 byte values. The first 128 are ASCII and must read back exactly.
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  const std::vector<std::string> texts = {
      "<script>&amp;</script>",        "line\nbreak\ttab\rreturn",  "\xE2\x80\xA8\xE2\x80\xA9",
      "quote \" backslash \\ slash /", "\xF0\x9F\x98\x80 \xC3\xA9", all_bytes.substr(0, 128),
  };
  for (const std::string& text : texts) {
    std::string encoded;
    json::AppendString(encoded, text);
    auto decoded = json::Parse(encoded);
    ASSERT_TRUE(decoded) << Describe(decoded.error());
    EXPECT_EQ(*decoded->AsString(), text);
  }
  // Invalid bytes come back as U+FFFD, one per byte.
  std::string encoded;
  // In ascending order every lead byte is followed by another lead byte, never a continuation
  // byte, so none of these 128 bytes decodes and expected is 128 replacement characters.
  json::AppendString(encoded, all_bytes.substr(128));
  auto decoded = json::Parse(encoded);
  ASSERT_TRUE(decoded);
  std::string expected;
  for (int i = 0; i < 128; ++i) expected += "\xEF\xBF\xBD";
  EXPECT_EQ(*decoded->AsString(), expected);
}

// Each document is already in the writer's compact form, so Parse then Write must give it back
// byte for byte. This shows that numbers keep their text and that a duplicate key such as "a" is
// kept, in order.
TEST(Parse, ValuesAndWriteRoundTrip) {
  const std::vector<std::string> documents = {
      "null",
      "true",
      "false",
      "0",
      "-0.5e-7",
      "12345678901234567890123",
      R"("s")",
      "[]",
      "{}",
      R"([1,"two",[3],{"four":4}])",
      R"({"a":{"b":{"c":[null,true,false]}},"a":"dup"})",
      R"({"custom":{"k":"v"},"env":{"locale":"en"},"client":{"app_title":"t"}})",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    auto value = json::Parse(text);
    ASSERT_TRUE(value) << Describe(value.error());
    EXPECT_EQ(json::Write(*value), text);
  }
  auto spaced = json::Parse(" { \"a\" : [ 1 , 2 ] , \"b\" : { } } ");
  ASSERT_TRUE(spaced);
  // Whitespace between tokens is dropped on output.
  EXPECT_EQ(json::Write(*spaced), R"({"a":[1,2],"b":{}})");
  EXPECT_EQ(spaced->Find("a")->AsArray()->size(), 2u);
  EXPECT_EQ(spaced->Find("missing"), nullptr);
}

TEST(Parse, WriterBuildsRecords) {
  // Value::Integer(42) is written as 42. Plain string literals and true become Values in the
  // initializer lists.
  json::Object frame = {{"path", "/src/a.cpp"}, {"line", json::Value::Integer(42)}};
  json::Value record(json::Object{{"errorMessage", "bad <thing>"},
                                  {"stackTrace", json::Array{json::Value(std::move(frame))}},
                                  {"shouldExit", true}});
  EXPECT_EQ(
      json::Write(record),
      R"({"errorMessage":"bad \u003cthing\u003e","stackTrace":[{"path":"/src/a.cpp","line":42}],"shouldExit":true})");
  EXPECT_EQ(json::Parse(json::Write(record)).value(), record);
}

// Depth counts open brackets: kMaxDepth nested arrays parse, and one more fails as a SyntaxError.
TEST(Parse, NestingIsCapped) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth)));
  auto deep = json::Parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, "SyntaxError");
  EXPECT_EQ(deep.error().message, "nesting exceeds 10000 levels");
  // Below the top level the event decoder keeps nothing but still checks depth.
  auto event = DecodeEvent("{\"x\":" + nested(json::kMaxDepth) + "}");
  // Under the object the arrays start one level down, so kMaxDepth of them reach kMaxDepth + 1 and
  // fail, while kMaxDepth - 1 of them pass.
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message, "nesting exceeds 10000 levels");
  EXPECT_TRUE(DecodeEvent("{\"x\":" + nested(json::kMaxDepth - 1) + "}"));
}

TEST(Parse, TruncatedDocumentsFailAtEveryCut) {
  const std::string document = R"({"a":[1,-2.5e3,true,false,null,"s\u00e9\n"],"b":{"c":"d"}})";
  // Every proper prefix, from empty to one byte short, must fail with the end-of-input message
  // rather than another syntax error. The whole document is checked separately after the loop.
  for (std::size_t cut = 0; cut < document.size(); ++cut) {
    SCOPED_TRACE(document.substr(0, cut));
    auto value = json::Parse(document.substr(0, cut));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, "unexpected end of JSON input");
  }
  EXPECT_TRUE(json::Parse(document));
}

}  // namespace
