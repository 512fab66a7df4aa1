#include "options.h"

#include <charconv>

namespace localhost {
namespace {

std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

std::optional<std::chrono::seconds> ParseSeconds(std::string_view text) {
  auto seconds = ParseCount(text, kMaxTimeoutSeconds);
  if (!seconds || *seconds == 0) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

enum class Only { kBoth, kServe, kInvoke };

struct Flag {
  std::string_view name;
  bool takes_value;
  Only only;
};

constexpr Flag kFlags[] = {
    {"--port", true, Only::kServe},
    {"--host", true, Only::kServe},
    {"--watch", false, Only::kServe},
    {"--event", true, Only::kInvoke},
    {"--data", true, Only::kInvoke},
    {"--client-context", true, Only::kInvoke},
    {"--cognito-identity", true, Only::kInvoke},
    {"--env-file", true, Only::kBoth},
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
    options.port = static_cast<std::uint16_t>(*port);
  } else if (name == "--host") {
    if (value.empty()) return std::unexpected("--host wants an address");
    options.host = value;
  } else if (name == "--watch") {
    options.watch = true;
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
  } else if (name == "--demo") {
    options.demo = true;
  } else if (name == "--quiet") {
    options.quiet = true;
  } else if (name == "--function-name") {
    if (value.empty()) return std::unexpected("--function-name wants a name");
    options.function_name = value;
  } else if (name == "--timeout") {
    options.timeout = ParseSeconds(value);
    if (!options.timeout) {
      return std::unexpected("--timeout wants whole seconds from 1 to " +
                             std::to_string(kMaxTimeoutSeconds) + ", not " + value);
    }
  }
  return {};
}

}  // namespace

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::size_t i = 0;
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
    if (arg == "--") {
      options.function.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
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
      if (!flag->takes_value) return std::unexpected(name + " takes no value");
      value = arg.substr(equals + 1);
    } else if (flag->takes_value) {
      if (i + 1 >= args.size() || args[i + 1] == "--") {
        return std::unexpected("missing value for " + name);
      }
      value = args[++i];
    }
    if ((flag->only == Only::kServe && options.mode != Mode::kServe) ||
        (flag->only == Only::kInvoke && options.mode != Mode::kInvoke)) {
      return std::unexpected(ModeHint(*flag));
    }
    if (auto applied = Apply(options, name, value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (options.event && options.data) {
    return std::unexpected("--event and --data both give the event: use one");
  }
  if (options.function.empty()) {
    return std::unexpected("no function given: put its command line after --");
  }
  return options;
}

std::expected<std::chrono::milliseconds, std::string> ResolveTimeout(
    std::optional<std::chrono::seconds> flag, std::optional<std::string_view> variable) {
  if (flag) return *flag;
  if (!variable) return kDefaultTimeout;
  auto seconds = ParseSeconds(*variable);
  if (!seconds) {
    return std::unexpected("AWS_LAMBDA_FUNCTION_TIMEOUT wants whole seconds from 1 to " +
                           std::to_string(kMaxTimeoutSeconds) + ", not " + std::string(*variable));
  }
  return *seconds;
}

}  // namespace localhost
