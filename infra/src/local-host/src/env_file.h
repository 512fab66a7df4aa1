// Environment files for the function, in the two forms users bring from other
// tools:
// - JSON: an object of objects; "Parameters" applies to every function (as does
//   "Variables", so the file given to aws lambda --environment works too), and
//   an object under the function's name applies to it alone and wins. Values
//   are strings, numbers (their text) or truth values ("true"/"false").
// - dotenv: NAME=value lines, with an optional "export ", blank lines and
//   # comments; 'single-quoted' values are literal, "double-quoted" ones know
//   \n \r \t \" \\ \$ and may span lines; bare values end at " #" and lose
//   surrounding blanks.
// A JSON file that has objects only for other functions applies nothing; the
// result names those entries, so the caller can say why nothing was set.
// A file whose first non-blank byte is '{' is JSON. Values are taken as
// written, nothing is expanded; a later name wins. Messages name a line or a
// variable, never a value: these files hold keys.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace localhost {

inline constexpr std::size_t kMaxEnvFileBytes = 1024 * 1024;

using Variables = std::vector<std::pair<std::string, std::string>>;

struct EnvFile {
  Variables variables;
  // JSON: the entries for other functions, when the file has nothing for this
  // one (no "Parameters", no "Variables", no object under its name).
  std::vector<std::string> other_functions;
};

std::expected<EnvFile, std::string> ParseEnvFile(std::string_view content,
                                                 std::string_view function_name);

// Reads and parses path; errors begin with the path.
std::expected<EnvFile, std::string> ReadEnvFile(const std::string& path,
                                                std::string_view function_name);

// Sets name=value in environment ("NAME=value" entries), replacing any entry of name.
void SetVariable(std::vector<std::string>& environment, const std::string& name,
                 const std::string& value);
// The value of name in environment (the last entry winning), or nullopt.
std::optional<std::string> FindVariable(const std::vector<std::string>& environment,
                                        std::string_view name);

}  // namespace localhost
