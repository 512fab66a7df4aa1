/*
 * Turns the host's command-line words into an Options value, or an error message, without printing
 * or exiting. ParseOptions takes an optional leading command word and then walks the flags. It
 * looks each flag up in kFlags to learn whether it takes a value and which mode owns it, then
 * passes the name and value to Apply, which checks and stores them. The mode check uses
 * options.mode as it stands, so the command word must come first; without one, serve flags work
 * and invoke flags are refused with a hint. ResolveTimeout later picks the time limit under the
 * same ParseTimeout rules.
 */
#include "options.h"

#include <charconv>

namespace localhost {
namespace {

// from_chars on an unsigned type takes no sign, space or "+". "12ab" fails on ptr, and overflow
// fails on ec; "65536" with max 65535 is refused.
std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

// A time limit named by where it came from (--timeout, the variable): whole
// seconds from 1 to Lambda's maximum, or a message saying which rule it broke.
std::expected<std::chrono::seconds, std::string> ParseTimeout(std::string_view text,
                                                              std::string_view source) {
  const std::string limit = std::to_string(kMaxTimeoutSeconds);
  // The number is parsed unbounded so that an over-limit value gets its own message. "1000" gets
  // the limit message, while "0", "1.5", "abc" and a number too big for 64 bits get the range
  // message.
  auto seconds = ParseCount(text, UINT64_MAX);
  if (seconds && *seconds > static_cast<std::uint64_t>(kMaxTimeoutSeconds)) {
    return std::unexpected(std::string(source) + " " + std::string(text) +
                           " is over Lambda's limit of " + limit +
                           " seconds (15 minutes) for one invocation");
  }
  if (!seconds || *seconds == 0) {
    return std::unexpected(std::string(source) + " wants whole seconds from 1 to " + limit +
                           ", not " + std::string(text));
  }
  return std::chrono::seconds(*seconds);
}

enum class Only { kBoth, kServe, kInvoke };

struct Flag {
  std::string_view name;
  bool takes_value;
  Only only;
};

// Apply has no branch for an unknown name and returns success, so each entry here needs its own
// branch there.
constexpr Flag kFlags[] = {
    {"--port", true, Only::kServe},
    {"--host", true, Only::kServe},
    {"--watch", false, Only::kServe},
    {"--concurrency", true, Only::kServe},
    {"--event", true, Only::kInvoke},
    {"--data", true, Only::kInvoke},
    {"--client-context", true, Only::kInvoke},
    {"--cognito-identity", true, Only::kInvoke},
    {"--env-file", true, Only::kBoth},
    {"--env", true, Only::kBoth},
    {"--clean-env", false, Only::kBoth},
    {"--demo", false, Only::kBoth},
    {"--quiet", false, Only::kBoth},
    {"--function-name", true, Only::kBoth},
    {"--timeout", true, Only::kBoth},
};

const Flag* FindFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Called only for single-mode flags; anything not kServe is treated as invoke-only.
std::string ModeHint(const Flag& flag) {
  if (flag.only == Only::kServe) return std::string(flag.name) + " is for serve";
  if (flag.name == "--client-context") {
    return "--client-context is for invoke; serve takes it in X-Amz-Client-Context";
  }
  return std::string(flag.name) + " is for invoke; serve takes events over HTTP";
}

// Sets what one flag says; an error names the flag.
std::expected<void, std::string> Apply(Options& options, std::string_view name,
                                       const std::string& value) {
  if (name == "--port") {
    auto port = ParseCount(value, 65535);
    if (!port) return std::unexpected("--port wants a number from 0 to 65535, not " + value);
    // Port 0 passes, and 65535 is the ParseCount bound, so the cast cannot cut it.
    options.port = static_cast<std::uint16_t>(*port);
  } else if (name == "--host") {
    if (value.empty()) return std::unexpected("--host wants an address");
    options.host = value;
  } else if (name == "--watch") {
    options.watch = true;
  } else if (name == "--concurrency") {
    auto count = ParseCount(value, kMaxConcurrency);
    // Zero parses but is refused here, so the message states the range from 1.
    if (!count || *count == 0) {
      return std::unexpected("--concurrency wants a number from 1 to " +
                             std::to_string(kMaxConcurrency) + ", not " + value);
    }
    options.concurrency = static_cast<unsigned>(*count);
  } else if (name == "--event") {
    options.event = value;
  } else if (name == "--data") {
    options.data = value;
  } else if (name == "--client-context") {
    options.client_context = value;
  } else if (name == "--cognito-identity") {
    options.cognito_identity = value;
  } else if (name == "--env-file") {
    if (value.empty()) return std::unexpected("--env-file wants a file");
    options.env_file = value;
  } else if (name == "--env") {
    // The value is never quoted back: it may be a key.
    const std::size_t equals = value.find('=');
    // Without '=' the whole value is taken. "A=b=c" gives A with "b=c", and "A=" an empty value.
    // "=x" and "A" get the message without a name, and an embedded NUL is refused. Repeats are
    // kept in order.
    const std::string variable = value.substr(0, equals);
    if (equals == std::string::npos || variable.empty() || value.find('\0') != std::string::npos) {
      return std::unexpected("--env wants NAME=VALUE" +
                             (variable.empty() || equals == std::string::npos
                                  ? std::string()
                                  : std::string(" (the variable ") + variable + ")"));
    }
    options.env.emplace_back(variable, value.substr(equals + 1));
  } else if (name == "--clean-env") {
    options.clean_env = true;
  } else if (name == "--demo") {
    options.demo = true;
  } else if (name == "--quiet") {
    options.quiet = true;
  } else if (name == "--function-name") {
    if (value.empty()) return std::unexpected("--function-name wants a name");
    options.function_name = value;
  } else if (name == "--timeout") {
    auto timeout = ParseTimeout(value, "--timeout");
    if (!timeout) return std::unexpected(timeout.error());
    options.timeout = *timeout;
  }
  return {};
}

}  // namespace

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::size_t i = 0;
  // A command word counts only as the very first argument; a later bare word is an error.
  if (i < args.size() && !args[i].starts_with("-")) {
    if (args[i] != "serve" && args[i] != "invoke") {
      return std::unexpected("unknown command: " + args[i] +
                             " (the commands are serve and invoke)");
    }
    options.mode = args[i] == "serve" ? Mode::kServe : Mode::kInvoke;
    ++i;
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is the function's command line, even words that start with "-".
    if (arg == "--") {
      options.function.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Help and version answer at once; later arguments are not checked.
    if (arg == "-h" || arg == "--help") {
      options.action = Action::kHelp;
      return options;
    }
    if (arg == "--version") {
      options.action = Action::kVersion;
      return options;
    }
    if (!arg.starts_with("-")) {
      return std::unexpected("unexpected argument " + arg +
                             ": the function's command line goes after --");
    }
    // --name=value is the same as --name value.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const Flag* flag = FindFlag(name);
    if (!flag) return std::unexpected("unknown option: " + name);
    std::string value;
    if (equals != std::string::npos) {
      // "--watch=1" is refused, while "--port=8080" equals "--port 8080".
      if (!flag->takes_value) return std::unexpected(name + " takes no value");
      value = arg.substr(equals + 1);
    } else if (flag->takes_value) {
      // A value may start with "-" ("--data -1" gives "-1") but may not be "--".
      if (i + 1 >= args.size() || args[i + 1] == "--") {
        return std::unexpected("missing value for " + name);
      }
      value = args[++i];
    }
    // A repeated flag is applied again, so the last value wins for single settings.
    if ((flag->only == Only::kServe && options.mode != Mode::kServe) ||
        (flag->only == Only::kInvoke && options.mode != Mode::kInvoke)) {
      return std::unexpected(ModeHint(*flag));
    }
    if (auto applied = Apply(options, name, value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // These whole-line rules are checked only after every flag is read. An empty function means no
  // "--" or nothing after it.
  if (options.event && options.data) {
    return std::unexpected("--event and --data both give the event: use one");
  }
  if (options.function.empty()) {
    return std::unexpected("no function given: put its command line after --");
  }
  return options;
}

// The flag was already checked when parsed; only the variable is checked here. Seconds widen to
// milliseconds, so 60 s becomes 60000 ms.
std::expected<std::chrono::milliseconds, std::string> ResolveTimeout(
    std::optional<std::chrono::seconds> flag, std::optional<std::string_view> variable) {
  if (flag) return *flag;
  if (!variable) return kDefaultTimeout;
  auto seconds = ParseTimeout(*variable, "AWS_LAMBDA_FUNCTION_TIMEOUT");
  if (!seconds) return std::unexpected(seconds.error());
  return *seconds;
}

}  // namespace localhost
