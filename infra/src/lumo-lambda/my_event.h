// The invocation's event: one text field, whose JSON key is "name". The
// handler does not read it; the runtime fills it from the event payload.
#pragma once

#include <string>

struct MyEvent {
  std::string Name;
};
