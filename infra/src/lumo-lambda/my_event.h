// The invocation's event: one text field, whose JSON key is "name". The
// handler does not read it; the runtime fills it from the event payload.
#pragma once

#include <array>
#include <string>

#include "json/json.h"

struct MyEvent {
  std::string Name;
};

// The event's JSON fields, for the runtime's decoder.
inline std::array<json::TextField, 1> DescribeFields(MyEvent& event) {
  return {{{"name", &event.Name}}};
}
