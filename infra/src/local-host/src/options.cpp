#include "options.h"

#include <charconv>

namespace localhost {
namespace {

std::optional<std::uint64_t> ParseCount(const std::string& text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::size_t i = 0;
  if (i < args.size() && (args[i] == "serve" || args[i] == "invoke")) {
    options.mode = args[i] == "serve" ? Mode::kServe : Mode::kInvoke;
    ++i;
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      options.function.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (i + 1 >= args.size()) return std::unexpected("unknown option or missing value: " + arg);
    const std::string& value = args[i + 1];
    if (arg == "--port") {
      auto port = ParseCount(value, 65535);
      if (!port) return std::unexpected("--port wants a number from 0 to 65535, not " + value);
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--event") {
      options.event = value;
    } else if (arg == "--client-context") {
      options.client_context = value;
    } else if (arg == "--cognito-identity") {
      options.cognito_identity = value;
    } else if (arg == "--function-name") {
      if (value.empty()) return std::unexpected("--function-name wants a name");
      options.function_name = value;
    } else if (arg == "--timeout") {
      // Whole seconds, as the host's own setting; a day is far beyond any use.
      auto seconds = ParseCount(value, 86'400);
      if (!seconds || *seconds == 0) {
        return std::unexpected("--timeout wants whole seconds from 1 to 86400, not " + value);
      }
      options.timeout = std::chrono::seconds(*seconds);
    } else {
      return std::unexpected("unknown option: " + arg);
    }
    ++i;
  }
  if (options.function.empty()) {
    return std::unexpected("no function given: put its command line after --");
  }
  if (options.mode == Mode::kServe && options.event) {
    return std::unexpected("--event is for invoke; serve takes events over HTTP");
  }
  return options;
}

}  // namespace localhost
