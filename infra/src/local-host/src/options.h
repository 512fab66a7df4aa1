// The local host's command line:
//   lumo-local-host [serve|invoke] [options] -- /path/to/bootstrap [args]
// Parsing is pure; a bad command line is a message for the user, never an exit
// from inside the parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace localhost {

enum class Mode { kServe, kInvoke };

struct Options {
  Mode mode = Mode::kServe;
  std::uint16_t port = 9000;                    // serve: where invocations are taken; 0 picks one
  std::optional<std::string> event;             // invoke: a file, or "-" for standard input
  std::optional<std::string> client_context;    // invoke: JSON handed to the function
  std::optional<std::string> cognito_identity;  // invoke: JSON handed to the function
  std::string function_name = "function";
  std::chrono::milliseconds timeout{30'000};  // per invocation, from queueing to answer
  std::vector<std::string> function;          // the function's command line
};

inline constexpr std::string_view kUsage =
    "usage: lumo-local-host [serve|invoke] [options] -- /path/to/bootstrap [args]\n"
    "  serve   take invocations on POST http://127.0.0.1:PORT"
    "/2015-03-31/functions/function/invocations\n"
    "  invoke  invoke once and print the result (exit 0), the error record (exit 1),\n"
    "          or say why the function gave no answer (exit 2)\n"
    "options:\n"
    "  --port N               serve on port N (default 9000; 0 picks a free one)\n"
    "  --event FILE|-         invoke with the event in FILE or on standard input (default {})\n"
    "  --client-context JSON  invoke with this client context\n"
    "  --cognito-identity JSON invoke with this caller identity\n"
    "  --function-name NAME   the function's name (default function)\n"
    "  --timeout SECONDS      time limit of one invocation (default 30)\n";

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

}  // namespace localhost
