/*
 * Formats the START, END and REPORT log lines of one invocation. ReportLine adds fields from the
 * Outcome's usage only when they are known, and rounds billed time and memory up.
 */
#include "invocation_log.h"

#include <cstdio>

namespace localhost {
namespace {

std::string Milliseconds(std::chrono::microseconds duration) {
  char text[32];
  // Microseconds become milliseconds with two decimals: 1234567 µs gives "1234.57".
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

}  // namespace

std::string StartLine(std::string_view request_id) {
  return "START RequestId: " + std::string(request_id) + " Version: $LATEST";
}

std::string EndLine(std::string_view request_id) {
  return "END RequestId: " + std::string(request_id);
}

std::string ReportLine(const Outcome& outcome, int memory_size_mb) {
  const Usage& usage = outcome.usage;
  // The billed time includes init when present, rounded up to whole milliseconds: 1500 µs gives 2
  // ms.
  const auto billed_us =
      usage.duration.count() + (usage.init_duration ? usage.init_duration->count() : 0);
  const long long billed_ms = (billed_us + 999) / 1000;
  std::string line = "REPORT RequestId: " + outcome.request_id + "\t";
  line += "Duration: " + Milliseconds(usage.duration) + " ms\t";
  line += "Billed Duration: " + std::to_string(billed_ms) + " ms\t";
  line += "Memory Size: " + std::to_string(memory_size_mb) + " MB\t";
  if (usage.max_memory_kib) {
    // KiB is rounded up to whole MB, so 1025 KiB reports 2 MB.
    line += "Max Memory Used: " + std::to_string((*usage.max_memory_kib + 1023) / 1024) + " MB\t";
  }
  if (usage.init_duration) line += "Init Duration: " + Milliseconds(*usage.init_duration) + " ms\t";
  // A status is appended only for outcomes without an answer; the "Sandbox.Timedout" error type
  // reads as a timeout.
  if (outcome.kind == Outcome::Kind::kNoAnswer) {
    if (outcome.error_type == "Sandbox.Timedout") {
      line += "Status: timeout";
    } else {
      line += "Status: error\tError Type: " + outcome.error_type;
    }
  }
  return line;
}

}  // namespace localhost
