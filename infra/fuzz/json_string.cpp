// The JSON string writer, as results and error records are written. Whatever
// the text, the writer appends one string literal that reads back as the text
// with each byte that is not UTF-8 replaced by U+FFFD; the literal is UTF-8
// with no control byte, no <, > or & and no U+2028 or U+2029, so it is safe
// inside a script element; an error record built from the text reads back as
// an object with the same message and type.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "json/json.h"
#include "lambda/error_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  const std::string want = fuzz::WithReplacements(text);

  std::string out = "[1,";
  json::AppendString(out, text);
  if (!out.starts_with("[1,")) fuzz::Fail("the writer appends");
  const std::string_view literal = std::string_view(out).substr(3);
  const std::string shown = fuzz::Show(text) + " wrote " + fuzz::Show(literal);

  if (!fuzz::IsUtf8(literal)) fuzz::Fail("the literal is UTF-8", shown);
  for (const char c : literal) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
      fuzz::Fail("the literal has no control byte, <, > or &", shown);
    }
  }
  if (literal.find("\xE2\x80\xA8") != std::string_view::npos ||
      literal.find("\xE2\x80\xA9") != std::string_view::npos) {
    fuzz::Fail("the literal has no raw U+2028 or U+2029", shown);
  }
  const auto read = json::Parse(literal);
  if (!read || read->AsString() == nullptr || *read->AsString() != want) {
    fuzz::Fail("the literal reads back as the text, invalid UTF-8 as U+FFFD",
               shown + (read && read->AsString() ? " read " + fuzz::Show(*read->AsString())
                                                 : std::string(" read no string")));
  }
  if (!json::Parse(out + "]")) fuzz::Fail("the literal ends where it ends", shown);

  const std::string record = lambda::WriteErrorRecord({std::string(text), std::string(text)});
  const auto parsed = json::Parse(record);
  const json::Value* message = parsed ? parsed->Find("errorMessage") : nullptr;
  const json::Value* type = parsed ? parsed->Find("errorType") : nullptr;
  if (!message || !type || !message->AsString() || *message->AsString() != want ||
      !type->AsString() || *type->AsString() != want) {
    fuzz::Fail("an error record reads back with its message and type", fuzz::Show(record));
  }
  return 0;
}
