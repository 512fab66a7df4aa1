// The event decoder, on an event with the fields "name" and "NAME". It agrees
// with a reading of the whole document: the same syntax errors; null leaves
// the event as it is; another kind than an object is a type error; keys match
// exactly, else by ASCII case to the first field of the same letters; the last
// match wins, a null keeps the field, and the first match of another kind is
// the type error reported after the whole object. Decoded texts are UTF-8, and
// decode -> encode -> decode gives the same event.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "json/json.h"
#include "lambda/runtime.h"

namespace {

constexpr std::string_view kUnset = "(unset)";

struct Event {
  std::string name{kUnset};
  std::string upper{kUnset};
};

std::array<json::TextField, 2> DescribeFields(Event& e) {
  return {{{"name", &e.name}, {"NAME", &e.upper}}};
}

bool Folds(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Outcome {
  Event event;
  std::optional<json::Error> error;
};

// What the decoder must make of payload, worked out from the full reading.
Outcome Expected(std::string_view payload, const std::string& record) {
  Outcome out;
  const auto document = json::Parse(payload);
  if (!document) {
    out.error = document.error();
    return out;
  }
  if (document->IsNull()) return out;
  const json::Object* object = document->AsObject();
  if (!object) {
    out.error = json::Error{"UnmarshalTypeError", "cannot unmarshal " +
                                                      std::string(json::KindName(*document)) +
                                                      " into value of type " + record};
    return out;
  }
  for (const auto& [key, value] : *object) {
    std::string* target = nullptr;
    std::string_view field;
    if (key == "name" || key == "NAME") {
      field = key;
    } else if (Folds(key, "name")) {
      field = "name";
    } else {
      continue;
    }
    target = field == "name" ? &out.event.name : &out.event.upper;
    if (const std::string* text = value.AsString()) {
      *target = *text;
    } else if (!value.IsNull() && !out.error) {
      out.error =
          json::Error{"UnmarshalTypeError",
                      "cannot unmarshal " + std::string(json::KindName(value)) + " into field " +
                          record + "." + std::string(field) + " of type string"};
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::Bytes(data, size);
  const std::string record = lambda::KindName(typeid(Event));
  Event event;
  const auto decoded = lambda::detail::DecodeEvent(payload, event);
  const Outcome want = Expected(payload, record);
  const std::string shown =
      fuzz::Show(payload) + " decoded name=" + fuzz::Show(event.name) +
      " NAME=" + fuzz::Show(event.upper) +
      (decoded ? std::string() : " error " + decoded.error().kind + ": " + decoded.error().message);
  if (decoded.has_value() == want.error.has_value() ||
      (!decoded && (decoded.error().kind != want.error->kind ||
                    decoded.error().message != want.error->message))) {
    fuzz::Fail("the decoder fails as the full reading says",
               shown + (want.error ? "\nwant " + want.error->kind + ": " + want.error->message
                                   : std::string("\nwant success")));
  }
  if (!decoded) return 0;
  if (event.name != want.event.name || event.upper != want.event.upper) {
    fuzz::Fail("the last match wins", shown + "\nwant name=" + fuzz::Show(want.event.name) +
                                          " NAME=" + fuzz::Show(want.event.upper));
  }
  if (!fuzz::IsUtf8(event.name) || !fuzz::IsUtf8(event.upper)) {
    fuzz::Fail("decoded texts are UTF-8", shown);
  }

  std::string encoded = "{\"name\":";
  json::AppendString(encoded, event.name);
  encoded += ",\"NAME\":";
  json::AppendString(encoded, event.upper);
  encoded += "}";
  Event again;
  const auto redecoded = lambda::detail::DecodeEvent(encoded, again);
  if (!redecoded || again.name != event.name || again.upper != event.upper) {
    fuzz::Fail("decode -> encode -> decode gives the same event",
               shown + "\nencoded " + fuzz::Show(encoded));
  }
  return 0;
}
