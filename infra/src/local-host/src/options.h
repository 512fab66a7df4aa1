// The local host's command line:
//   lumo-local-host [serve|invoke] [options] -- /path/to/bootstrap [args]
// Parsing is pure; a bad command line is a message for the user, never an exit
// from inside the parser. -h/--help and --version are answers of their own,
// wherever they stand before the function's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace localhost {

enum class Mode { kServe, kInvoke };
enum class Action { kRun, kHelp, kVersion };

// The function's time limit when neither --timeout nor AWS_LAMBDA_FUNCTION_TIMEOUT
// says otherwise: the Timeout of infra/template.yaml.
inline constexpr std::chrono::seconds kDefaultTimeout{60};
// Lambda's limits: a function's timeout is at most 15 minutes, and an
// execution environment runs at most this many invocations at once.
inline constexpr std::int64_t kMaxTimeoutSeconds = 900;
inline constexpr unsigned kMaxConcurrency = 64;

struct Options {
  Action action = Action::kRun;
  Mode mode = Mode::kServe;
  std::string host = "127.0.0.1";               // serve: the address invocations are taken on
  std::uint16_t port = 9000;                    // serve: where invocations are taken; 0 picks one
  bool watch = false;                           // serve: restart the function when it changes
  unsigned concurrency = 1;                     // serve: invocations the function runs at once
  std::optional<std::string> event;             // invoke: a file, or "-" for standard input
  std::optional<std::string> data;              // invoke: the event itself
  std::optional<std::string> client_context;    // invoke: JSON handed to the function
  std::optional<std::string> cognito_identity;  // invoke: JSON handed to the function
  std::optional<std::string> env_file;          // variables for the function
  std::vector<std::pair<std::string, std::string>> env;  // --env NAME=VALUE, in order
  bool clean_env = false;  // the function gets Lambda's environment, not the host's
  bool demo = false;       // serve the demo access endpoint as RBAC_URL
  bool quiet = false;      // no START/END/REPORT lines
  std::string function_name = "function";
  std::optional<std::chrono::seconds> timeout;  // --timeout; see ResolveTimeout
  std::vector<std::string> function;            // the function's command line
};

inline constexpr std::string_view kUsageLines =
    "usage: lumo-local-host [serve|invoke] [options] -- /path/to/bootstrap [args]\n"
    "       lumo-local-host --help | --version\n";

inline constexpr std::string_view kUsage =
    "usage: lumo-local-host [serve|invoke] [options] -- /path/to/bootstrap [args]\n"
    "       lumo-local-host --help | --version\n"
    "commands:\n"
    "  serve   (the default) take invocations on\n"
    "          POST http://HOST:PORT/2015-03-31/functions/function/invocations\n"
    "  invoke  invoke once; print the result (exit 0) or the error record (exit 1)\n"
    "          on standard output; when the function gives no answer, print its\n"
    "          record if there is one and say why on standard error (exit 2)\n"
    "options for both:\n"
    "  --env-file FILE        the function's variables: NAME=value lines, or JSON\n"
    "                         {\"Parameters\":{...}} with an object per function name\n"
    "  --env NAME=VALUE       a variable for the function, over the env file's\n"
    "                         (may be repeated)\n"
    "  --clean-env            give the function only what Lambda gives it (the host's\n"
    "                         reserved variables, PATH, LANG, TZ, LD_LIBRARY_PATH,\n"
    "                         LAMBDA_TASK_ROOT, LAMBDA_RUNTIME_DIR), the env file and\n"
    "                         --env, none of this shell's variables\n"
    "  --demo                 serve a demo access endpoint and give it as RBAC_URL\n"
    "  --function-name NAME   the function's name (default function)\n"
    "  --timeout SECONDS      time limit of one invocation, at most 900 as on Lambda\n"
    "                         (default AWS_LAMBDA_FUNCTION_TIMEOUT, else 60)\n"
    "  --quiet                no START, END and REPORT lines on standard error\n"
    "options for serve:\n"
    "  --host ADDRESS         listen on ADDRESS (default 127.0.0.1; e.g. 0.0.0.0, ::1)\n"
    "  --port N               listen on port N (default 9000; 0 picks a free one)\n"
    "  --watch                restart the function when a file of its command line\n"
    "                         changes (the executable, and a wrapper's arguments)\n"
    "  --concurrency N        run up to N invocations at once (default 1, at most 64);\n"
    "                         the function is told so in AWS_LAMBDA_MAX_CONCURRENCY\n"
    "  X-Amz-Log-Type: Tail on an invocation returns its last 4 KB of log lines,\n"
    "  base64, in X-Amz-Log-Result\n"
    "options for invoke:\n"
    "  --event FILE|-         the event in FILE or on standard input (default {})\n"
    "  --data JSON            the event itself\n"
    "  --client-context JSON  the client context handed to the function\n"
    "  --cognito-identity JSON the caller identity handed to the function\n"
    "The function's own output goes to standard error; standard output carries\n"
    "results only. Ctrl-C stops the function and the host (exit 130).\n";

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

// The time limit of one invocation: --timeout, else AWS_LAMBDA_FUNCTION_TIMEOUT
// (when set), else kDefaultTimeout. A variable that is not whole seconds from 1
// to kMaxTimeoutSeconds is an error, not ignored (so is --timeout, when parsed).
std::expected<std::chrono::milliseconds, std::string> ResolveTimeout(
    std::optional<std::chrono::seconds> flag, std::optional<std::string_view> variable);

}  // namespace localhost
