// The lines Lambda writes around each invocation, made for the local host's
// standard error (fields of REPORT separated by tabs, as Lambda's are):
//   START RequestId: ID Version: $LATEST
//   END RequestId: ID
//   REPORT RequestId: ID  Duration: 2.54 ms  Billed Duration: 143 ms
//     Memory Size: 128 MB  Max Memory Used: 9 MB  Init Duration: 140.87 ms
//     [Status: timeout | Status: error  Error Type: Runtime.ExitError]
// Billed Duration is the whole milliseconds, rounded up, of Duration and (on a
// custom runtime, where the start-up is billed too) Init Duration.
#pragma once

#include <string>
#include <string_view>

#include "runtime_host.h"

namespace localhost {

std::string StartLine(std::string_view request_id);
std::string EndLine(std::string_view request_id);
std::string ReportLine(const Outcome& outcome, int memory_size_mb);

}  // namespace localhost
