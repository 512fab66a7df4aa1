// What the host receives for a failed invocation, and the names it carries.
// The record's JSON keeps the order message, type, stack trace, end flag;
// the last two appear only when present.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace lambda {

struct StackFrame {
  std::string path;
  std::int32_t line = 0;
  std::string label;
};

struct ErrorRecord {
  std::string message;
  std::string type;
  std::vector<StackFrame> stack_trace;
  bool should_exit = false;
};

std::string WriteErrorRecord(const ErrorRecord& record);

// The demangled name of a type with its namespaces and enclosing classes
// removed: "http::Error" -> "Error", "ns::Box<ns::Item>" -> "Box<ns::Item>".
std::string KindName(const std::type_info& type);

// Drops the qualification of a demangled name, as KindName does.
std::string UnqualifiedName(std::string_view demangled);

// The demangled name, qualification kept.
std::string DemangledName(const std::type_info& type);

}  // namespace lambda
