/*
 * Serializes an ErrorRecord into the JSON the host receives and derives type names from type_info:
 * the demangled text first, then UnqualifiedName cuts it down to what follows its last top-level
 * "::".
 */
#include "lambda/error_record.h"

#include "demangle.h"
#include "json/json.h"

namespace lambda {

std::string WriteErrorRecord(const ErrorRecord& record) {
  std::string out = "{\"errorMessage\":";
  json::AppendString(out, record.message);
  out += ",\"errorType\":";
  json::AppendString(out, record.type);
  // An empty trace leaves out the stackTrace key entirely instead of writing an empty list.
  if (!record.stack_trace.empty()) {
    out += ",\"stackTrace\":[";
    for (std::size_t i = 0; i < record.stack_trace.size(); ++i) {
      const StackFrame& frame = record.stack_trace[i];
      if (i) out += ',';
      out += "{\"path\":";
      json::AppendString(out, frame.path);
      out += ",\"line\":" + std::to_string(frame.line) + ",\"label\":";
      json::AppendString(out, frame.label);
      out += '}';
    }
    out += ']';
  }
  if (record.should_exit) out += ",\"shouldExit\":true";
  out += '}';
  return out;
}

std::string DemangledName(const std::type_info& type) { return DemangledText(type.name()); }

std::string UnqualifiedName(std::string_view demangled) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < demangled.size(); ++i) {
    const char c = demangled[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    if (c == '>' || c == ')' || c == ']') --depth;
    // Depth counts open brackets, so a "::" inside template arguments, parameters or array bounds
    // is skipped: in "ns::Box<ns::Item>" only the first one counts, leaving "Box<ns::Item>".
    if (depth == 0 && c == ':' && i + 1 < demangled.size() && demangled[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  // With no top-level "::", start stays 0 and the whole name is returned.
  return std::string(demangled.substr(start));
}

std::string KindName(const std::type_info& type) { return UnqualifiedName(DemangledName(type)); }

}  // namespace lambda
